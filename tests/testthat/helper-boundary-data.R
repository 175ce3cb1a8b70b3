# Data whose likelihood fits put some cells on the boundary (probability 0),
# shared by the tests and the coverage simulation in bench/.

# Ordinal ratings 1 to 3 by three raters from a latent trait, a fifth missing,
# rater 1's missing ratings read as the top category: several rating tuples
# are seen only incomplete.
boundary_ratings <- function(seed, n = 300) {
    set.seed(seed)
    z <- rnorm(n)
    x <- sapply(1:3, function(r) as.integer(pmin(3, pmax(1, round(
        2.5 + z + rnorm(n, sd = 0.6 + 0.2 * r) + 0.3 * r)))))
    x[matrix(runif(n * 3) < 0.2, n)] <- NA
    x[, 1][is.na(x[, 1])] <- 3L
    x
}

# m slots rated around a subject's latent level, a quarter left empty,
# tabulated by category: compositions with ratings far apart are seen only
# incomplete.
boundary_counts <- function(seed, n = 300, m = 4L) {
    set.seed(seed)
    z <- rnorm(n)
    t(vapply(z, function(level) {
        ratings <- pmin(3, pmax(1, round(2 + level + rnorm(m, sd = 0.7))))
        tabulate(ratings[runif(m) >= 0.25], nbins = 3L)
    }, integer(3)))
}
