# Median time of rcpp_kappa_raw called from R (R = 10, K = 5, 20% missing).
# Run after installing the package: Rscript bench/rcpp_kappa_raw.R [n], n = 1e5 by default.
args <- commandArgs(TRUE)
n <- if (length(args) > 0) as.numeric(args[1]) else 1e5
R <- 10; K <- 5
set.seed(1)
ratings <- matrix(sample.int(K, n * R, TRUE), n, R)
ratings[runif(n * R) < 0.2] <- NA
rcpp_kappa_raw <- getFromNamespace("rcpp_kappa_raw", "zentroval")
reps <- max(5, round(2e6 / n))
for (method in c("available", "ipw", "gwet")) {
    invisible(rcpp_kappa_raw(ratings, method, "quadratic", NULL, list(), NULL))
    seconds <- replicate(reps, system.time(
        rcpp_kappa_raw(ratings, method, "quadratic", NULL, list(), NULL))[["elapsed"]])
    cat(sprintf("%-9s n = %g: %.1f ms per call (median of %d)\n", method, n, 1000 * median(seconds), reps))
}
