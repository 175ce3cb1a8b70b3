fiml_names <- c("estimates", "vcov", "psi", "null_frac", "mu", "Sigma", "iterations", "converged")

test_that("complete data give the moment estimator's coefficients, covariance and influence", {
    x <- normal_example(missing = 0)
    scale <- 1:9
    fit <- quadratic_fiml(x, scale)
    moment <- rcpp_kappa_quadratic(x, scale)
    expect_named(fit, fiml_names)
    expect_equal(fit$estimates, moment$estimates, tolerance = 1e-10)
    expect_equal(fit$vcov, moment$vcov, tolerance = 1e-9)
    expect_equal(fit$psi, moment$psi, tolerance = 1e-9)
    expect_equal(fit$mu, colMeans(x), tolerance = 1e-12)
    expect_equal(fit$Sigma, cov(x) * (nrow(x) - 1) / nrow(x), tolerance = 1e-12)
    expect_identical(fit$null_frac, numeric(0))
    expect_true(is.integer(fit$iterations) && length(fit$iterations) == 1)
    expect_true(is.logical(fit$converged) && fit$converged)
})

test_that("the worked fits of two raters give the stated coefficients", {
    # Mean (0, 0), unit variances, covariance 0.5 (divisor n); scale points 0
    # and 2 make the uniform chance 2.
    p <- sqrt(1.5)
    q <- sqrt(0.5)
    x <- rbind(c(p, p), c(-p, -p), c(q, -q), c(-q, q))
    fit <- quadratic_fiml(x, c(0, 2))
    expect_equal(fit$estimates, c(0.5, 0.5, 0.5), tolerance = 1e-12)
    expect_equal(fit$Sigma, matrix(c(1, 0.5, 0.5, 1), 2), tolerance = 1e-12)
    expect_identical(fit$iterations, 2L)
    x[, 2] <- x[, 2] + 1
    expect_equal(quadratic_fiml(x, c(0, 2))$estimates, c(1 / 3, 0.2, 0), tolerance = 1e-12)
})

test_that("missing ratings go through the likelihood: psi is consistent with a refit jackknife", {
    x <- normal_example(n = 150, seed = 3)
    scale <- seq(0, 14, by = 2)
    control <- list(tol = 1e-11)
    fit <- quadratic_fiml(x, scale, control)
    expect_equal(dim(fit$psi), c(150L, 3L))
    expect_vcov_from_psi(fit)
    deleted <- t(vapply(seq_len(nrow(x)), function(i) quadratic_fiml(x[-i, ], scale, control)$estimates,
                        numeric(3)))
    pseudo <- (nrow(x) - 1) * -sweep(deleted, 2, fit$estimates)
    for (k in 1:3) {
        expect_gt(cor(pseudo[, k], fit$psi[, k]), 0.99)
        jackknife <- (nrow(x) - 1) / nrow(x) * sum((deleted[, k] - mean(deleted[, k]))^2)
        expect_equal(jackknife / fit$vcov[k, k], 1, tolerance = 0.15)
    }
})

test_that("NULL and empty scale points both ask for the range of the ratings", {
    x <- normal_example()
    by_null <- quadratic_fiml(x, NULL)
    expect_identical(quadratic_fiml(x, numeric(0)), by_null)
    # The uniform-chance kappa is 1 - observed / c, with c = range^2 / 6.
    c_range <- diff(range(x, na.rm = TRUE))^2 / 6
    by_points <- quadratic_fiml(x, c(1, 2))
    expect_equal((1 - by_null$estimates[3]) * c_range, (1 - by_points$estimates[3]) * 0.5,
                 tolerance = 1e-10)
    expect_equal(by_null$estimates[1:2], by_points$estimates[1:2])
})

test_that("scale points or ranges far wider than the ratings leave the uniform coefficient at full agreement", {
    set.seed(1)
    r <- matrix(rnorm(120), 60, 2) + rnorm(60)
    gappy <- cbind(r, r[, 2] + rnorm(60))
    gappy[cbind(c(4, 9, 17, 30), c(1, 3, 2, 3))] <- NA
    # The uniform chance is near or past the largest double in the ratings'
    # unit: no disagreement is left beside it, and no influence.
    expect_full_agreement <- function(fit, reference, label) {
        expect_identical(fit$estimates[3], 1, label = label)
        expect_equal(fit$estimates[1:2], reference$estimates[1:2], tolerance = 1e-12, label = label)
        expect_true(all(abs(c(fit$psi[, 3], fit$vcov[3, ], fit$vcov[, 3])) < 1e-280), label = label)
        expect_equal(fit$psi[, 1:2], reference$psi[, 1:2], tolerance = 1e-12, label = label)
    }
    for (ratings in list(r, gappy)) {
        for (control in list(list(), list(covariance = "variance_components"))) {
            by_points <- quadratic_fiml(ratings, c(0, 1), control)
            for (points in list(c(0, 1e150), c(0, 1e160), c(1e308, 1.5e308), c(-1.6e308, 1.7e308))) {
                expect_full_agreement(quadratic_fiml(ratings, points, control), by_points,
                                      paste(ncol(ratings), control$covariance, toString(points)))
            }
            by_range <- vector_fiml(ratings, 1L, matrix(1), control, 1)
            for (range in c(1e160, 1.7e308)) {
                expect_full_agreement(vector_fiml(ratings, 1L, matrix(1), control, range), by_range,
                                      paste(ncol(ratings), control$covariance, range))
            }
            # A component without weight adds nothing to the chance, however
            # wide its range against its ratings (here with a scale near 0.1).
            two <- 0.1 * cbind(ratings[, 1:2], ratings[, 1:2] + matrix(rnorm(120), 60, 2))
            expect_identical(vector_fiml(two, 2L, diag(c(1, 0)), control, c(1, 1.7e308)),
                             vector_fiml(two, 2L, diag(c(1, 0)), control, c(1, 1)))
        }
    }
})

test_that("the control list chooses the normal model", {
    x <- normal_example(missing = 0)
    components <- quadratic_fiml(x, 1:9, list(covariance = "variance-components", mean = "equal"))
    expect_equal(components$mu, rep(mean(x), 3), tolerance = 1e-9)
    off <- components$Sigma[upper.tri(components$Sigma)]
    expect_equal(off, rep(off[1], 3), tolerance = 1e-12)
    expect_equal(diag(components$Sigma), rep(components$Sigma[1, 1], 3), tolerance = 1e-12)
    expect_identical(quadratic_fiml(x, 1:9, list(covariance = "variance_components", mean = "common")),
                     components)
    expect_vcov_from_psi(components)
})

test_that("vector ratings of one component reproduce the continuous estimator", {
    x <- normal_example()
    for (control in list(list(), list(covariance = "variance_components"))) {
        expect_equal(vector_fiml(x, 1L, matrix(1), control), quadratic_fiml(x, NULL, control),
                     tolerance = 1e-13)
    }
})

test_that("two components with a non-diagonal weight matrix follow the weighted statistics", {
    set.seed(5)
    n <- 80
    shared <- matrix(rnorm(n * 2, sd = 1.5), n, 2)
    x <- do.call(cbind, lapply(1:3, function(r) shared + matrix(rnorm(n * 2, sd = 0.4 * r), n, 2) +
                                              rep(c(0.2 * r, 3), each = n)))
    x[, 3:6][runif(n * 4) < 0.2] <- NA
    W <- matrix(c(1, 0.4, 0.4, 0.5), 2)
    fit <- vector_fiml(x, 2L, W, list(tol = 1e-11), c(6, 6))
    expect_named(fit, fiml_names)
    R <- 3
    S <- sum(kronecker(matrix(1, R, R), W) * fit$Sigma)
    T <- sum(kronecker(diag(R), W) * fit$Sigma)
    D <- drop(t(fit$mu) %*% kronecker(diag(R) - 1 / R, W) %*% fit$mu)
    O <- S - T
    c_uniform <- sum(diag(W) * c(6, 6)^2 / 6)
    expect_equal(fit$estimates,
                 c(O / ((R - 1) * T + R * D), (O - D) / ((R - 1) * (T + D)),
                   1 - 2 / (R - 1) * (T + D - S / R) / c_uniform),
                 tolerance = 1e-10)
    expect_vcov_from_psi(fit)
    expect_length(fit$mu, 6)
})

test_that("normal-FIML arguments stop with the exact messages", {
    x <- normal_example()
    v <- normal_example(columns = 6)
    cases <- list(
        list(quote(quadratic_fiml(x, 3)), "Invalid argument."),
        list(quote(quadratic_fiml(x, c(1, NA))), "Invalid argument."),
        list(quote(quadratic_fiml(x, c(5, 5))), "Invalid argument."),
        # Points far narrower than the ratings leave no chance in their unit.
        list(quote(quadratic_fiml(x, c(0, 1e-6))), "Invalid argument."),
        list(quote(quadratic_fiml(matrix(2, 3, 2))), "Invalid argument."),
        list(quote(quadratic_fiml(matrix(NA_real_, 3, 2))), "Invalid argument."),
        list(quote(quadratic_fiml(x, 1:3, list(covariance = "Saturated"))),
             "Unknown normal-FIML covariance model: Saturated"),
        list(quote(quadratic_fiml(x, 1:3, list(mean = "Common"))), "Unknown normal-FIML mean model: Common"),
        list(quote(quadratic_fiml(x, 1:3, list(mean = "100%s%n"))), "Unknown normal-FIML mean model: 100%s%n"),
        list(quote(quadratic_fiml(x, 1:3, list(mean = "common"))), "Invalid argument."),
        list(quote(quadratic_fiml(x, 1:3, list(max_iter = 0))), "Invalid argument."),
        # A standard deviation near 2e155: Sigma is past the largest double.
        list(quote(quadratic_fiml(1e155 * x)), "Numerical error."),
        list(quote(quadratic_fiml(cbind(x[, 1], NA, x[, 3]), 1:3)),
             "Coefficient is not identified for this missing-data pattern."),
        list(quote(vector_fiml(v, 4L)), "Dimension mismatch."),
        list(quote(vector_fiml(v, 6L)), "Invalid argument."),
        list(quote(vector_fiml(v, 2L, diag(3))), "Dimension mismatch."),
        list(quote(vector_fiml(v, 2L, matrix(c(1, 0.5, 0.5 + 1e-9, 1), 2))), "Invalid argument."),
        list(quote(vector_fiml(v, 2L, diag(c(1, -1e-7)))), "Invalid argument."),
        list(quote(vector_fiml(v, 2L, matrix(c(1, NA, NA, 1), 2))), "Dimension mismatch."),
        list(quote(vector_fiml(v, 2L, ranges = 6)), "Dimension mismatch."),
        list(quote(vector_fiml(v, 2L, ranges = c(6, 0))), "Invalid argument."),
        list(quote(vector_fiml(v, 2L, ranges = c(1e-7, 1e-7))), "Invalid argument."),
        list(quote(vector_fiml(1e155 * v, 2L)), "Numerical error."),
        list(quote(vector_fiml(v, 2L, matrix(0, 2, 2))), "Invalid argument."),
        list(quote(vector_fiml(v, 2L, control = list(covariance = "blocks"))),
             "Unknown normal-FIML covariance model: blocks")
    )
    for (case in cases) {
        expect_error_message(eval(case[[1]]), case[[2]])
    }
    expect_error(quadratic_fiml(x, "a"))
    expect_error(vector_fiml(v, integer(0)))
})

test_that("an EM out of iterations warns with the control's limit and still returns its list", {
    x <- normal_example()
    expect_warning(fit <- quadratic_fiml(x, 1:9, list(max_iter = 5)),
                   "^saturated EM did not converge in 5 iterations\\.$")
    expect_false(fit$converged)
    expect_identical(fit$iterations, 5L)
    v <- normal_example(columns = 6)
    expect_warning(fit <- vector_fiml(v, 2L, control = list(max_iter = 3, covariance = "variance_components")),
                   "^saturated EM did not converge in 3 iterations\\.$")
    expect_named(fit, fiml_names)
})

test_that("under warn = 2 the warning is an error that leaves nothing protected", {
    x <- normal_example()
    v <- normal_example(columns = 6)
    calls <- list(function() quadratic_fiml(x, 1:9, list(max_iter = 1)),
                  function() vector_fiml(v, 2L, control = list(max_iter = 1)))
    old <- options(warn = 2)
    on.exit(options(old))
    for (call in calls) {
        expect_error_message(call(), "(converted from warning) saturated EM did not converge in 1 iterations.")
        for (i in 1:10) try(call(), silent = TRUE)
        before <- gc()[, "used"]
        for (i in 1:300) try(call(), silent = TRUE)
        after <- gc()[, "used"]
        expect_lt(after[["Ncells"]] - before[["Ncells"]], 100)
        expect_lt(after[["Vcells"]] - before[["Vcells"]], 1000)
    }
})
