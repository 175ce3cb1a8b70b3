# CPU time and peak memory growth of the moment and delete-one routines,
# called from R (R = 10 raters, K = 5 categories, 20% missing where the
# routine takes missing ratings). A routine meets the memory target when one
# call grows the resident size by at most 1.5 times what it returns plus 16 MiB.
# Run after installing the package, pinned to one core:
#   taskset -c 3 Rscript bench/moment_routines.R [n] [library]
# n = 1e6 by default; `library` is where zentroval is installed.
args <- commandArgs(TRUE)
n <- if (length(args) > 0) as.numeric(args[1]) else 1e6
if (length(args) > 1) .libPaths(c(args[2], .libPaths()))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "bench_helpers.R"))
routine <- function(name) getFromNamespace(name, "zentroval")
# Loaded here, or the first row would count the package's own loading (some 10 MiB).
invisible(loadNamespace("zentroval"))
R <- 10; K <- 5
set.seed(1)
complete <- matrix(sample.int(K, n * R, TRUE), n, R)
ratings <- complete
ratings[runif(n * R) < 0.2] <- NA
counts <- vapply(seq_len(K), function(k) rowSums(ratings == k, na.rm = TRUE), numeric(n))
storage.mode(counts) <- "integer"
scores <- complete + rnorm(n * R)
scored <- scores
scored[is.na(ratings)] <- NA
vectors <- scored[, 1:10]

calls <- list(
    "raw available" = function() routine("rcpp_kappa_raw")(ratings, "available", "quadratic", NULL, list(), NULL),
    "raw ipw" = function() routine("rcpp_kappa_raw")(ratings, "ipw", "quadratic", NULL, list(), NULL),
    "raw gwet" = function() routine("rcpp_kappa_raw")(ratings, "gwet", "quadratic", NULL, list(), NULL),
    "counts" = function() routine("rcpp_kappa_counts")(counts, "quadratic", NULL),
    "counts_delete_one" = function() routine("rcpp_kappa_counts_delete_one")(counts, "quadratic", NULL),
    "delete_one" = function() routine("rcpp_kappa_delete_one")(complete, "quadratic", NULL, NULL),
    "continuous identity" = function() routine("rcpp_kappa_continuous")(scored, "available", "identity"),
    "continuous linear" = function() routine("rcpp_kappa_continuous")(scored, "available", "linear"),
    "continuous quadratic" = function() routine("rcpp_kappa_continuous")(scored, "available", "quadratic"),
    "continuous_delete_one identity" = function() routine("rcpp_kappa_continuous_delete_one")(scores, "identity"),
    "continuous_delete_one linear" = function() routine("rcpp_kappa_continuous_delete_one")(scores, "linear"),
    "continuous_delete_one quadratic" = function() routine("rcpp_kappa_continuous_delete_one")(scores, "quadratic"),
    "vector pairwise" = function() routine("rcpp_kappa_vector")(vectors, 2L, "pairwise", "squared", c(1, 1)),
    "vector ipw" = function() routine("rcpp_kappa_vector")(vectors, 2L, "ipw", "squared", c(1, 1)),
    "vector pairwise absolute" = function() routine("rcpp_kappa_vector")(vectors, 2L, "pairwise", "absolute", c(1, 1)),
    "vector ipw hamming" = function() routine("rcpp_kappa_vector")(vectors, 2L, "ipw", "hamming", c(1, 1))
)

reps <- max(3, round(5e6 / n))
cat(sprintf("n = %g, CPU time median of %d calls\n", n, reps))
cat(sprintf("%-30s %10s %12s %12s %8s\n", "routine", "CPU ms", "growth MiB", "returns MiB", "target"))
for (name in names(calls)) {
    memory <- peak_growth(calls[[name]])
    seconds <- cpu_seconds(calls[[name]], reps)
    cat(sprintf("%-30s %10.1f %12.1f %12.1f %8s\n", name, 1000 * seconds, memory$growth, memory$returned,
                if (memory$growth <= 1.5 * memory$returned + 16) "met" else "missed"))
}
