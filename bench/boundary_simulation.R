# Coverage of the likelihood standard errors when some cells have
# maximum-likelihood probability 0, for the categorical and the count-table
# likelihood.
#
# Categorical: samples of 300 subjects rated 1 to 3 by three raters from a
# latent normal trait, with a fifth of the ratings missing and rater 1's
# missing ratings read as category 3, so that several tuples are seen only
# incomplete ("fiml" method, identity weights).
# Counts: samples of 300 subjects with four rating slots each, rated 1 to 3
# around a subject's latent normal level, a quarter of the slots left empty,
# tabulated by category, so that compositions with ratings far apart are seen
# only incomplete (count-table likelihood, linear weights).
#
# For each coefficient it compares the standard deviation of the estimates
# over the samples with the mean standard error at the default control
# settings and at tol = 1e-12, and reports the largest ratio between the two
# standard errors of one sample. The standard deviation over B samples is
# itself uncertain by about 1 / sqrt(2 (B - 1)) relative (1.8% at 1500
# samples, 1% at 5000), shown as mc_error.
#
# Not part of the tests. Run from the package root after installing it:
#   R_LIBS=build/Rlib Rscript bench/boundary_simulation.R [samples] [first seed] [families]
# where families is "categorical", "counts" or "both" (the default).
# (5000 samples take about 15 s for each family.)

args <- commandArgs(trailingOnly = TRUE)
samples <- if (length(args) >= 1) as.integer(args[[1]]) else 5000L
first_seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
families <- if (length(args) >= 3) args[[3]] else "both"

# The generators the tests use.
source(file.path("tests", "testthat", "helper-boundary-data.R"))

studies <- list(
    categorical = list(
        draw = boundary_ratings,
        fit = function(x, control) {
            zentroval:::rcpp_kappa_raw(x, "fiml", "identity", NULL, control, 1:3)
        },
        coefficients = c("rater chance", "pooled chance", "uniform chance")),
    counts = list(
        draw = boundary_counts,
        fit = function(counts, control) {
            zentroval:::rcpp_kappa_fiml_counts(counts, "linear", NULL, 4L, control)
        },
        coefficients = c("pooled chance", "uniform chance"))
)

coverage <- function(study) {
    coefficients <- study$coefficients
    estimates <- matrix(NA_real_, samples, length(coefficients),
                        dimnames = list(NULL, coefficients))
    se_default <- estimates
    se_fine <- estimates
    started <- Sys.time()
    for (i in seq_len(samples)) {
        x <- study$draw(first_seed + i - 1L)
        default <- study$fit(x, list())
        fine <- study$fit(x, list(tol = 1e-12, max_iter = 1000000L))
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
}

for (family in if (families == "both") names(studies) else families) {
    cat(family, ": ", sep = "")
    coverage(studies[[family]])
}
