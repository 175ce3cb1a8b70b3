# Coverage of the categorical likelihood standard errors when some rating
# tuples have maximum-likelihood probability 0.
#
# Draws samples of 300 subjects rated 1 to 3 by three raters from a latent
# normal trait, with a fifth of the ratings missing and rater 1's missing
# ratings read as category 3, so that several tuples are seen only
# incomplete. For each coefficient of the "fiml" method it compares the
# standard deviation of the estimates over the samples with the mean standard
# error at the default control settings and at tol = 1e-12, and reports the
# largest ratio between the two standard errors of one sample. The standard
# deviation over B samples is itself uncertain by about 1 / sqrt(2 (B - 1))
# relative (1.8% at 1500 samples, 1% at 5000), shown as mc_error.
#
# Not part of the tests. Run from the package root after installing it:
#   R_LIBS=build/Rlib Rscript bench/boundary_simulation.R [samples] [first seed]
# (5000 samples take about 15 s.)

args <- commandArgs(trailingOnly = TRUE)
samples <- if (length(args) >= 1) as.integer(args[[1]]) else 5000L
first_seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L

boundary_sample <- function(seed, n = 300) {
    set.seed(seed)
    z <- rnorm(n)
    x <- sapply(1:3, function(r) as.integer(pmin(3, pmax(1, round(
        2.5 + z + rnorm(n, sd = 0.6 + 0.2 * r) + 0.3 * r)))))
    x[matrix(runif(n * 3) < 0.2, n)] <- NA
    x[, 1][is.na(x[, 1])] <- 3L
    x
}

fiml <- function(x, control) {
    zentroval:::rcpp_kappa_raw(x, "fiml", "identity", NULL, control, 1:3)
}

coefficients <- c("rater chance", "pooled chance", "uniform chance")
estimates <- matrix(NA_real_, samples, 3, dimnames = list(NULL, coefficients))
se_default <- estimates
se_fine <- estimates
started <- Sys.time()
for (i in seq_len(samples)) {
    x <- boundary_sample(first_seed + i - 1L)
    default <- fiml(x, list())
    fine <- fiml(x, list(tol = 1e-12, max_iter = 1000000L))
    estimates[i, ] <- default$estimates
    se_default[i, ] <- sqrt(diag(default$vcov))
    se_fine[i, ] <- sqrt(diag(fine$vcov))
}
elapsed <- as.numeric(Sys.time() - started, units = "secs")

sd_estimates <- apply(estimates, 2, sd)
summary <- data.frame(
    coefficient = coefficients,
    sd_of_estimates = sd_estimates,
    mean_se_default = colMeans(se_default),
    mean_se_tol_1e12 = colMeans(se_fine),
    default_over_sd = colMeans(se_default) / sd_estimates,
    mc_error = colMeans(se_default) / sd_estimates / sqrt(2 * (samples - 1)),
    worst_sample_default_over_tol_1e12 = apply(se_default / se_fine, 2, max),
    row.names = NULL
)
cat(sprintf("%d samples from seed %d, %.1f s\n", samples, first_seed, elapsed))
print(format(summary, digits = 4), row.names = FALSE)
