# Two raters, two categories: Cohen's kappa 0.5.
two_rater_example <- function() {
    matrix(c(0L, 1L, 0L, 0L, 0L, 1L, 1L, 0L), ncol = 2)
}

expect_vcov_from_psi <- function(fit) {
    n <- nrow(fit$psi)
    expect_equal(fit$vcov, crossprod(fit$psi) / n^2, tolerance = 1e-12)
}

# Correlated ratings of `columns` columns with a fifth of them missing; every
# subject keeps its first rating.
normal_example <- function(n = 60, columns = 3, missing = 0.2, seed = 1) {
    set.seed(seed)
    subject <- rnorm(n, sd = 2)
    x <- sapply(seq_len(columns), function(j) 5 + 0.3 * j + subject + rnorm(n, sd = 0.5 + 0.2 * j))
    x[, -1][runif(n * (columns - 1)) < missing] <- NA
    x
}
