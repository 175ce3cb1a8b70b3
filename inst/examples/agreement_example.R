# Agreement of four raters who scored 40 subjects on a four-point scale, with
# about a fifth of the ratings missing. Prints each coefficient with its
# standard error and 95% interval from the estimated covariance.

path <- system.file("extdata", "ratings.csv", package = "zentroval")
data <- read.csv(path)
ratings <- as.matrix(data[, -1])
storage.mode(ratings) <- "integer"

cat(sprintf("%d subjects, %d raters, %d of %d ratings missing\n\n",
            nrow(ratings), ncol(ratings), sum(is.na(ratings)), length(ratings)))

rcpp_kappa_raw <- getFromNamespace("rcpp_kappa_raw", "zentroval")
coefficients <- c("rater-specific chance (Conger)", "pooled chance (Fleiss)",
                  "uniform chance (Brennan-Prediger)")
methods <- c("available", "ipw", "gwet", "fiml")

for (weights in c("identity", "quadratic")) {
    for (method in methods) {
        fit <- rcpp_kappa_raw(ratings, method, weights, NULL, list(), NULL)
        se <- sqrt(diag(fit$vcov))
        cat(sprintf("method %-9s  weights %s\n", method, weights))
        cat(sprintf("  %-34s %8.4f  se %.4f  95%% CI [%7.4f, %7.4f]\n", coefficients,
                    fit$estimates, se, fit$estimates - 1.96 * se, fit$estimates + 1.96 * se),
            sep = "")
    }
}
