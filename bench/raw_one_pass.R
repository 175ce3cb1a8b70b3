# rcpp_kappa_raw's moment methods against a one-pass sum over the same cells
# (R's sum(x, na.rm = TRUE)), measured in the same run: R = 10 raters, K = 5,
# 20% missing at n (1e6 by default); then two raters at n / 10 against
# psych::cohen.kappa on the same data when psych is installed (it is no
# dependency of the package). CPU time medians. The floor of each size is what
# R takes to allocate and fill a matrix the size of psi, which every call returns. Run pinned to one core:
#   taskset -c 3 Rscript bench/raw_one_pass.R [n] [library]
args <- commandArgs(TRUE)
n <- if (length(args) > 0) as.numeric(args[1]) else 1e6
if (length(args) > 1) .libPaths(c(args[2], .libPaths()))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "bench_helpers.R"))
rcpp_kappa_raw <- getFromNamespace("rcpp_kappa_raw", "zentroval")
K <- 5
simulate <- function(n, R) {
    set.seed(1)
    x <- matrix(sample.int(K, n * R, TRUE), n, R)
    x[runif(n * R) < 0.2] <- NA
    x
}
reps <- max(5, round(2e7 / n))

ratings <- simulate(n, 10)
one_pass <- cpu_seconds(function() sum(ratings, na.rm = TRUE), reps)
cat(sprintf("R = 10, n = %g: sum(x, na.rm = TRUE) %.2f ms (median of %d)\n", n, 1000 * one_pass, reps))
output_floor <- function(subjects) {
    seconds <- cpu_seconds(function() matrix(0, subjects, 3), reps)
    cat(sprintf("  floor: matrix(0, %g, 3) %.3f ms = %.1f x the sum\n", subjects, 1000 * seconds, seconds / one_pass))
    seconds
}
invisible(output_floor(n))
for (method in c("available", "ipw", "gwet")) {
    seconds <- cpu_seconds(function() rcpp_kappa_raw(ratings, method, "quadratic", NULL, list(), NULL), reps)
    cat(sprintf("  %-9s %8.2f ms = %5.1f x the sum\n", method, 1000 * seconds, seconds / one_pass))
}

pair <- simulate(n / 10, 2)
reps <- 2 * reps
one_pass <- cpu_seconds(function() sum(pair, na.rm = TRUE), reps)
cat(sprintf("R = 2, n = %g: sum(x, na.rm = TRUE) %.3f ms (median of %d)\n", n / 10, 1000 * one_pass, reps))
floor_seconds <- output_floor(n / 10)
psych_seconds <- if (requireNamespace("psych", quietly = TRUE)) {
    cpu_seconds(function() psych::cohen.kappa(pair), reps)
}
for (method in c("available", "ipw", "gwet")) {
    seconds <- cpu_seconds(function() rcpp_kappa_raw(pair, method, "quadratic", NULL, list(), NULL), reps)
    cat(sprintf("  %-9s %8.3f ms = %5.1f x the sum", method, 1000 * seconds, seconds / one_pass))
    cat(if (is.null(psych_seconds)) "\n" else sprintf(", %.1f x faster than psych::cohen.kappa\n", psych_seconds / seconds))
}
if (is.null(psych_seconds)) {
    cat("  psych is not installed: no comparison\n")
} else {
    cat(sprintf("  psych::cohen.kappa %.3f ms; the floor alone is %.1f x faster\n",
                1000 * psych_seconds, psych_seconds / floor_seconds))
}
