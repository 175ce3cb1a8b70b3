# Two raters, two categories: Cohen's kappa 0.5.
two_rater_example <- function() {
    matrix(c(0L, 1L, 0L, 0L, 0L, 1L, 1L, 0L), ncol = 2)
}

expect_vcov_from_psi <- function(fit) {
    n <- nrow(fit$psi)
    expect_equal(fit$vcov, crossprod(fit$psi) / n^2, tolerance = 1e-12)
}
