# Time of rcpp_kappa_raw called from R at n = 1e5 (R = 10, K = 5, 20% missing).
# Run after installing the package: Rscript bench/rcpp_kappa_raw.R
set.seed(1)
n <- 1e5; R <- 10; K <- 5
ratings <- matrix(sample.int(K, n * R, TRUE), n, R)
ratings[runif(n * R) < 0.2] <- NA
rcpp_kappa_raw <- getFromNamespace("rcpp_kappa_raw", "zentroval")
for (method in c("available", "ipw", "gwet")) {
    invisible(rcpp_kappa_raw(ratings, method, "quadratic", NULL, list(), NULL))
    reps <- 20
    seconds <- system.time(for (i in seq_len(reps))
        rcpp_kappa_raw(ratings, method, "quadratic", NULL, list(), NULL))[["elapsed"]] / reps
    cat(sprintf("%-9s n = %g: %.1f ms per call\n", method, n, 1000 * seconds))
}
