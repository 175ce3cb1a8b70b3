missing_example <- function() {
    matrix(c(1L, 2L, NA, 1L, 2L, 3L, 1L,
             1L, 2L, 2L, NA, 2L, 3L, 2L,
             NA, 2L, 2L, 1L, 3L, 3L, 1L), ncol = 3)
}

test_that("fiml on complete data gives the available-case coefficients with their variance", {
    fit <- raw(two_rater_example(), "fiml")
    expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
    expect_equal(fit$estimates, c(0.5, 7 / 15, 0.5), tolerance = 1e-14)
    expect_equal(fit$psi[, 1], c(0.25, 0.75, -1.25, 0.25), tolerance = 1e-13)
    expect_equal(fit$vcov[1, 1], 0.140625, tolerance = 1e-13)
    expect_equal(fit$vcov, raw(two_rater_example(), "available")$vcov, tolerance = 1e-12)
    expect_length(fit$null_frac, 3)
    expect_equal(fit$se_cutoff_ratio, c(1, 1, 1))
    for (method in c("available", "ipw", "gwet")) {
        moment <- raw(two_rater_example(), method)
        expect_length(moment$null_frac, 0)
        expect_length(moment$se_cutoff_ratio, 0)
    }
})

test_that("fiml uses the subjects with missing ratings through the likelihood", {
    fit <- raw(missing_example(), "fiml", "quadratic")
    expect_true(all(is.finite(fit$estimates)))
    expect_equal(dim(fit$psi), c(7L, 3L))
    expect_vcov_from_psi(fit)
    expect_true(all(fit$se_cutoff_ratio >= 1))
    flattened <- raw(missing_example(), "fiml", "quadratic", control = list(flatten = 1))
    expect_false(isTRUE(all.equal(flattened$estimates, fit$estimates)))
})

test_that("fiml reads the control list and stops with the exact messages", {
    example <- two_rater_example()
    cases <- list(
        list("EM did not converge within max_iter iterations.", control = list(max_iter = 0)),
        list("Unknown normal-FIML covariance model: bogus", control = list(covariance = "bogus")),
        list("Coefficient is not identified for this missing-data pattern.",
             ratings = matrix(c(1L, 2L, NA, NA, NA, NA, 1L, 2L), ncol = 2)),
        # 2^70 cells wrap 64 bits; 10^12 cells cannot be allocated.
        list("Operation not supported.", ratings = matrix(rep(0:1, 70), 2, 70)),
        list("Operation not supported.", ratings = matrix(rep(0:9, 12), 10, 12)),
        list("All ratings are missing.", ratings = matrix(NA_integer_, 2, 2),
             control = list(covariance = "bogus")),
        list("Unknown method: FIML", method = "FIML", control = list(covariance = "bogus"))
    )
    for (case in cases) {
        args <- modifyList(list(ratings = example, method = "fiml"), case[-1])
        expect_error_message(do.call(raw, args), case[[1]])
    }
})

test_that("the control list is read by name with its word tables", {
    example <- missing_example()
    default <- raw(example, "fiml")
    # The normal-theory words are read and checked, and change nothing here.
    for (control in list(list(covariance = "saturated"), list(covariance = "variance_components"),
                         list(covariance = "variance-components", mean = "equal"),
                         list(mean = "free"), list(mean = "common"), list(1e-3, 5L),
                         list(other = "ignored", tol = 1e-8))) {
        expect_identical(raw(example, "fiml", control = control), default)
    }
    expect_error_message(raw(example, "fiml", control = list(mean = "Common")),
                         "Unknown normal-FIML mean model: Common")
    expect_error_message(raw(example, "fiml", control = list(covariance = "50%s%n")),
                         "Unknown normal-FIML covariance model: 50%s%n")
    # The first element of a name counts.
    expect_error_message(raw(example, "fiml", control = list(max_iter = 0, max_iter = 1e5)),
                         "EM did not converge within max_iter iterations.")
    expect_identical(raw(example, "fiml", control = list(max_iter = 1e5, max_iter = 0)), default)
    expect_error(raw(example, "fiml", control = list(tol = c(1, 2))))
})

test_that("one fit serves several weight schemes, named as given", {
    ratings <- missing_example()
    fits <- fiml_multi(ratings, c("identity", "quadratic", "identity"), control = list(flatten = 0.5))
    expect_named(fits, c("identity", "quadratic", "identity"))
    expect_identical(fits[[1]], fits[[3]])
    for (w in c("identity", "quadratic")) {
        expect_identical(fits[[w]], raw(ratings, "fiml", w, control = list(flatten = 0.5)))
    }
    expect_named(fits[[2]], c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
})

test_that("fiml_multi stops in its order with the exact messages", {
    example <- two_rater_example()
    cases <- list(
        list("'weight_types' must be non-empty.", weight_types = character(0),
             ratings = matrix(NA_integer_, 2, 2)),
        list("All ratings are missing.", ratings = matrix(NA_integer_, 2, 2),
             weight_types = c("bogus")),
        list("Unknown weight type: bogus", weight_types = c("bogus", "linear")),
        list("Unknown weight type: NA", weight_types = c("identity", NA)),
        list("Unknown weight type: 100%d", weight_types = c("linear", "100%d", "other")),
        list("Unknown weight type: Quadratic", weight_types = "Quadratic",
             control = list(mean = "bogus")),
        list("Unknown normal-FIML mean model: bogus", control = list(mean = "bogus")),
        list("EM did not converge within max_iter iterations.", control = list(max_iter = 0)),
        list("Operation not supported.", ratings = matrix(rep(0:1, 70), 2, 70))
    )
    for (case in cases) {
        args <- modifyList(list(ratings = example, weight_types = "identity"), case[-1])
        expect_error_message(do.call(fiml_multi, args), case[[1]])
    }
})

test_that("standard errors do not depend on where the EM stopped when tuples are never seen", {
    for (seed in 100:139) {
        x <- boundary_ratings(seed)
        default <- raw(x, "fiml", categories = 1:3)
        fine <- raw(x, "fiml", categories = 1:3, control = list(tol = 1e-12, max_iter = 1e6))
        expect_equal(default$estimates, fine$estimates, tolerance = 1e-7, info = seed)
        expect_lt(max(abs(default$vcov / fine$vcov - 1)), 0.01, label = paste("seed", seed))
    }
})
