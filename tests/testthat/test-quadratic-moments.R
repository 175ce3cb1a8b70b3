test_that("available-case moments give the three quadratic kappas", {
    # Rater 1 misses subject 4 (Inf), rater 2 misses subject 2 (NA).
    ratings <- matrix(c(1, 2, 3, Inf, 2, NA, 4, 5), ncol = 2)
    fit <- rcpp_kappa_quadratic(ratings, 1:5)
    expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
    expect_equal(fit$estimates, c(0.4, 11 / 65, 0.25), tolerance = 1e-14)
    expect_equal(fit$psi[4, 1], -13.44 / 27, tolerance = 1e-13)
    expect_equal(dim(fit$psi), c(4L, 3L))
    expect_identical(fit$null_frac, numeric(0))
    expect_vcov_from_psi(fit)
})

test_that("integer ratings are coerced, their missing values staying missing", {
    ratings <- matrix(c(1L, 2L, 3L, NA, 2L, NA, 4L, 5L), ncol = 2)
    expect_equal(rcpp_kappa_quadratic(ratings, c(1, 2, 3, 4, 5))$estimates, c(0.4, 11 / 65, 0.25),
                 tolerance = 1e-14)
})

test_that("constant equal raters leave only the uniform-chance kappa, in any unit", {
    # Down to units whose square is subnormal (1e-160) or below every double
    # (1e-250), and ratings far out on points among the subnormal doubles.
    cases <- list(list(rating = 2, points = c(1, 2, 3)), list(rating = 2e-160, points = c(1, 2, 3) * 1e-160),
                  list(rating = 2e-250, points = c(1, 2, 3) * 1e-250), list(rating = 1e300, points = c(0, 1e-310)),
                  list(rating = -3e290, points = c(0, 1e-310, 2e-310)))
    for (case in cases) {
        label <- sprintf("rating %g", case$rating)
        fit <- rcpp_kappa_quadratic(matrix(case$rating, 3, 2), case$points)
        expect_true(is.nan(fit$estimates[1]) && is.nan(fit$estimates[2]), label = label)
        expect_equal(fit$estimates[3], 1, label = label)
        expect_true(all(fit$vcov == 0) && all(fit$psi == 0), label = label)
    }
    expect_true(is.nan(rcpp_kappa_quadratic(matrix(1:6, 3, 2), 4)$estimates[3]))
})

test_that("the ratings' coefficients do not depend on the scale points, nor on where the ratings lie", {
    X <- cbind(1:5, c(2, 2, 3, 5, 4))
    reference <- rcpp_kappa_quadratic(X, 1:5)
    expect_equal(reference$estimates, c(14 / 17, 139 / 169, 0.85), tolerance = 1e-14)
    for (k in 1:8) {
        wide <- rcpp_kappa_quadratic(X, c(0, 10^k))
        expect_equal(wide$estimates[1:2], reference$estimates[1:2], tolerance = 1e-12, label = k)
        expect_equal(wide$psi[, 1:2], reference$psi[, 1:2], tolerance = 1e-12, label = k)
        # Uniform chance 10^(2k) / 2 against 4 for the points 1 to 5.
        expect_equal(wide$psi[, 3] * 10^(2 * k) / 8, reference$psi[, 3], tolerance = 1e-12, label = k)
        shifted <- rcpp_kappa_quadratic(X + 10^k, 10^k + 1:5)
        expect_equal(shifted$estimates, reference$estimates, tolerance = 1e-12, label = k)
        expect_equal(shifted$vcov, reference$vcov, tolerance = 1e-10, label = k)
    }
})

test_that("only the estimator's error codes stop the call", {
    two_raters <- matrix(c(1, 2, 3, 2, 2, 4), ncol = 2)
    cases <- list(
        list(two_raters, numeric(0), "Invalid argument."),
        list(matrix(numeric(0), 0, 2), 1:3, "Invalid argument."),
        list(matrix(1:3 + 0, ncol = 1), 1:3, "Invalid argument."),
        list(cbind(1:3, NA), 1:3, "Coefficient is not identified for this missing-data pattern."),
        list(matrix(c(1, NA, NA, 2), ncol = 2), 1:3,
             "Coefficient is not identified for this missing-data pattern.")
    )
    for (case in cases) {
        expect_error_message(rcpp_kappa_quadratic(case[[1]], case[[2]]), case[[3]])
    }
    expect_error(rcpp_kappa_quadratic(two_raters, NULL))
})
