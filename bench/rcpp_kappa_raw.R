# Median time of rcpp_kappa_raw called from R (R = 10, K = 5, 20% missing),
# and how far one call raises the resident size above where it started.
# Run after installing the package: Rscript bench/rcpp_kappa_raw.R [n], n = 1e5 by default.
args <- commandArgs(TRUE)
n <- if (length(args) > 0) as.numeric(args[1]) else 1e5
R <- 10; K <- 5
set.seed(1)
ratings <- matrix(sample.int(K, n * R, TRUE), n, R)
ratings[runif(n * R) < 0.2] <- NA
rcpp_kappa_raw <- getFromNamespace("rcpp_kappa_raw", "zentroval")

# Linux only: VmRSS and VmHWM in MiB; writing 5 to clear_refs restarts the peak.
memory_mib <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
}
peak_growth <- function(call) {
    gc()
    writeLines("5", "/proc/self/clear_refs")
    before <- memory_mib("VmRSS")
    force(call())
    memory_mib("VmHWM") - before
}

reps <- max(5, round(2e6 / n))
for (method in c("available", "ipw", "gwet")) {
    run <- function() rcpp_kappa_raw(ratings, method, "quadratic", NULL, list(), NULL)
    invisible(run())
    seconds <- replicate(reps, system.time(run())[["elapsed"]])
    cat(sprintf("%-9s n = %g: %.1f ms per call (median of %d), peak growth %.0f MiB\n",
                method, n, 1000 * median(seconds), reps, peak_growth(run)))
}
