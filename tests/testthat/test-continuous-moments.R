hand_example <- function() matrix(c(1, 2, 1, 1, 2, 2), ncol = 2)

test_that("the identity loss gives the hand values under every weighting", {
    for (method in c("available", "ipw", "gwet")) {
        fit <- continuous(hand_example(), method)
        expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
        expect_equal(fit$estimates, c(0.4, 1 / 3), tolerance = 1e-14)
        expect_equal(fit$psi[, 1], c(0.48, 0.48, -0.96), tolerance = 1e-14)
        expect_equal(dim(fit$vcov), c(2L, 2L))
        expect_identical(fit$null_frac, numeric(0))
        expect_identical(fit$se_cutoff_ratio, numeric(0))
        expect_vcov_from_psi(fit)
    }
    expect_identical(continuous(hand_example(), weights = "unweighted"), continuous(hand_example()))
})

test_that("the scaled losses take their scale from the range of all finite ratings", {
    x <- matrix(c(1, 3, 2, 5, NA, 2, 4, 2, 5, Inf, 1, 3), ncol = 3)
    for (w in c("linear", "quadratic", "radical")) {
        for (method in c("available", "ipw", "gwet")) {
            expect_equal(continuous(2 * x + 3, method, w)$estimates,
                         continuous(x, method, w)$estimates, tolerance = 1e-13)
        }
    }
    expect_length(continuous(x, weights = "ratio")$estimates, 2)
})

test_that("NA, NaN and both infinities are all missing ratings", {
    x <- matrix(c(1, 3, NA, 4, 2, NaN, 3, 4, 1, 2, 3, 4), ncol = 3)
    y <- x
    y[3, 1] <- Inf
    y[2, 2] <- -Inf
    expect_identical(continuous(y, "ipw", "quadratic"), continuous(x, "ipw", "quadratic"))
})

test_that("equal finite ratings make the scaled losses the identity loss", {
    x <- matrix(c(2, 2, NA, 2, 2, 2), ncol = 2)
    identity_fit <- continuous(x)
    expect_true(all(is.nan(identity_fit$estimates)))
    expect_true(all(identity_fit$psi == 0))
    for (w in c("linear", "quadratic", "radical")) {
        expect_identical(continuous(x, weights = w), identity_fit)
    }
})

test_that("problems stop with the exact messages, in order", {
    example <- hand_example()
    cases <- list(
        list(matrix(numeric(0), 0, 2), "All ratings are missing."),
        list(matrix(numeric(0), 3, 0), "All ratings are missing."),
        list(matrix(c(NA, NaN, Inf, -Inf), 2), "All ratings are missing.",
             method = "nonsense", weights = "nonsense"),
        list(example, "Unknown weight type for continuous data: ordinal",
             weights = "ordinal", method = "nonsense"),
        list(example, "Unknown weight type for continuous data: Linear", weights = "Linear"),
        list(example, "Unknown weight type for continuous data: 50%s%n", weights = "50%s%n"),
        list(example, "Unknown method for continuous data: fiml", method = "fiml"),
        list(example, "Unknown method for continuous data: %d%%", method = "%d%%"),
        list(matrix(c(1, 2, 3), ncol = 1), "Invalid argument."),
        list(matrix(c(1, NA, NA, 2), 2),
             "Coefficient is not identified for this missing-data pattern.")
    )
    for (case in cases) {
        args <- c(list(case[[1]]), case[-(1:2)])
        expect_error_message(do.call(continuous, args), case[[2]])
    }
})

test_that("integer and logical matrices are converted, vectors are refused", {
    expect_equal(continuous(matrix(c(1L, 2L, 1L, 1L, 2L, 2L), ncol = 2))$estimates,
                 c(0.4, 1 / 3), tolerance = 1e-14)
    expect_error(continuous(c(1, 2, 3)))
    expect_error(continuous(hand_example(), method = c("available", "ipw")))
})

test_that("ratings exactly the tie width apart differ under the identity loss", {
    # 0, 1e-9 and 2e-9 are exactly 1e-9 apart; the identity loss sees them
    # as it sees ratings far apart, and 0.5e-9 as a tie with 0 and 1e-9.
    apart <- rbind(c(0, 1e-9, 0), c(1e-9, 1e-9, 0), c(0, 2e-9, 1e-9), c(1, 1, 0), c(2e-9, 0, 1))
    far <- apart
    far[apart == 1e-9] <- 5
    far[apart == 2e-9] <- 10
    far[apart == 1] <- 20
    for (method in c("available", "ipw", "gwet")) {
        expect_equal(continuous(apart, method)$estimates, continuous(far, method)$estimates,
                     tolerance = 1e-14)
    }
    expect_equal(continuous_delete_one(apart)[c("estimate", "leave_one_out", "chance")],
                 continuous_delete_one(far)[c("estimate", "leave_one_out", "chance")], tolerance = 1e-14)
    tied <- apart
    tied[3, 2] <- 0.5e-9
    expect_false(isTRUE(all.equal(continuous(tied)$estimates, continuous(apart)$estimates)))
})
