delete_one_names <- c("estimate", "leave_one_out", "item_disagreement", "chance", "chance_leave_one_out")

# Row i of the replicates against a full estimator run without subject i.
expect_replicates_match <- function(fit, refit_without) {
    for (i in seq_len(nrow(fit$leave_one_out))) {
        expect_equal(fit$leave_one_out[i, ], refit_without(i), tolerance = 1e-12)
    }
}

test_that("categorical delete-one matches the available-case estimator, subject by subject", {
    set.seed(101)
    labels <- c(2L, 4L, 7L, 9L)
    for (weights in c("identity", "linear", "quadratic", "ordinal", "circular")) {
        ratings <- matrix(sample(labels, 9 * 4, replace = TRUE), 9, 4)
        fit <- delete_one(ratings, weights, categories = labels)
        expect_named(fit, delete_one_names)
        expect_equal(dim(fit$leave_one_out), c(9L, 3L))
        expect_equal(fit$estimate, raw(ratings, weights = weights, categories = labels)$estimates,
                     tolerance = 1e-12)
        expect_replicates_match(fit, function(i) {
            raw(ratings[-i, , drop = FALSE], weights = weights, categories = labels)$estimates
        })
        expect_equal(fit$chance_leave_one_out[, 3], rep(fit$chance[3], 9))
    }
})

test_that("count-table delete-one matches the count-table estimator, subject by subject", {
    set.seed(202)
    for (weights in c("identity", "quadratic", "bipolar")) {
        counts <- matrix(sample(0:3, 10 * 4, replace = TRUE), 10, 4)
        counts[1, ] <- 0L
        counts[2, ] <- c(0L, 1L, 0L, 0L)
        fit <- counts_delete_one(counts, weights)
        expect_named(fit, delete_one_names)
        expect_equal(fit$estimate, rcpp_kappa_counts(counts, weights, NULL)$estimates, tolerance = 1e-12)
        expect_replicates_match(fit, function(i) {
            rcpp_kappa_counts(counts[-i, , drop = FALSE], weights, NULL)$estimates
        })
        expect_equal(fit$chance_leave_one_out[, 2], rep(fit$chance[2], 10))
    }
})

test_that("continuous delete-one matches the available-case estimator, subject by subject", {
    set.seed(303)
    for (weights in c("identity", "linear", "quadratic", "radical", "ratio")) {
        x <- matrix(round(runif(8 * 3, 1, 9), 1), 8, 3)
        # Each end of the scale is held by two subjects, so that no refit
        # without one subject sees another range.
        x[1:2, 1] <- 0.5
        x[3:4, 2] <- 9.5
        fit <- continuous_delete_one(x, weights)
        expect_named(fit, delete_one_names)
        expect_equal(dim(fit$leave_one_out), c(8L, 2L))
        expect_equal(fit$estimate, rcpp_kappa_continuous(x, "available", weights)$estimates,
                     tolerance = 1e-12)
        expect_replicates_match(fit, function(i) {
            rcpp_kappa_continuous(x[-i, , drop = FALSE], "available", weights)$estimates
        })
    }
})

test_that("the continuous scale comes from all finite ratings before any subject is left out", {
    x <- matrix(c(1, 2, 3, 5, 2, 2, 4, 1), ncol = 2)
    fit <- continuous_delete_one(x, "linear")
    expect_equal(fit$estimate, continuous_delete_one(3 * x - 7, "linear")$estimate, tolerance = 1e-14)
    # Without subject 4 the range shrinks from 4 to 3, yet its replicate keeps
    # the full scale.
    expect_equal(fit$chance_leave_one_out[4, ], continuous_delete_one(x[-4, ], "linear")$chance * 3 / 4,
                 tolerance = 1e-14)
    same <- matrix(2.5, 3, 2)
    expect_identical(continuous_delete_one(same, "linear"), continuous_delete_one(same, "identity"))
    expect_identical(continuous_delete_one(x, "unweighted"), continuous_delete_one(x, "identity"))
})

test_that("count-table scores default to the column numbers, not the labels", {
    counts <- matrix(c(3L, 0L, 1L, 2L, 0L, 3L, 1L, 0L, 0L, 0L, 1L, 1L), ncol = 3)
    expect_identical(counts_delete_one(counts, "linear"), counts_delete_one(counts, "linear", 1:3))
    expect_false(identical(counts_delete_one(counts, "linear")$estimate,
                           counts_delete_one(counts, "linear", c(1, 2, 10))$estimate))
})

test_that("item disagreement is left empty when the loss leaves the unit interval", {
    ratings <- matrix(c(-1L, 2L, 3L, 2L, 3L, 3L), ncol = 2)
    # Ratio weights of mixed-sign scores fall below 0, so the loss exceeds 1.
    fit <- delete_one(ratings, "ratio")
    expect_identical(fit$item_disagreement, numeric(0))
    expect_equal(dim(fit$leave_one_out), c(3L, 3L))
    # Scores are the labels -1, 2 and 3: squared gaps over the squared range 16.
    expect_equal(delete_one(ratings, "quadratic")$item_disagreement, c(9, 1, 0) / 16,
                 tolerance = 1e-15)

    equal_counts <- matrix(c(2L, 0L, 1L, 0L, 2L, 1L), ncol = 2)
    expect_equal(counts_delete_one(equal_counts)$item_disagreement, c(0, 0, 1))
    unequal_counts <- matrix(c(3L, 0L, 1L, 0L, 2L, 1L), ncol = 2)
    expect_identical(counts_delete_one(unequal_counts)$item_disagreement, numeric(0))
})

test_that("continuous item disagreement needs every loss value in the unit interval", {
    x <- matrix(c(0, 0, 1, 0, 1, 1), ncol = 2)
    expect_equal(continuous_delete_one(x)$item_disagreement, c(0, 1, 0))
    # Mixed-sign ratings under the ratio loss give values above 1.
    mixed <- matrix(c(-1, 3, 2, 2, 3, 2), ncol = 2)
    fit <- continuous_delete_one(mixed, "ratio")
    expect_identical(fit$item_disagreement, numeric(0))
    expect_true(all(is.finite(fit$leave_one_out)))
})

test_that("a NaN coefficient arrives in R as NaN", {
    fit <- delete_one(matrix(1L, 3, 2), categories = 1:2)
    expect_true(all(is.nan(fit$estimate[1:2])))
    expect_equal(fit$estimate[3], 1)
    expect_equal(fit$chance[1:2], c(0, 0))
})

test_that("categorical delete-one stops with the library's exact messages", {
    ok <- matrix(c(1L, 2L, 1L, 1L, 2L, 2L), ncol = 2)
    cases <- list(
        list(matrix(NA_integer_, 3, 2), "All ratings are missing.", weights = "nonsense"),
        list(ok, "Unknown weight type: 50%d", weights = "50%d"),
        list(ok, "Length of 'values' must equal the number of categories.", values = 1:3),
        list(ok[1:2, ], "Invalid argument."),
        list(ok[, 1, drop = FALSE], "Invalid argument."),
        list(replace(ok, 4, NA), "Invalid argument.")
    )
    for (case in cases) {
        expect_error_message(do.call(delete_one, c(list(case[[1]]), case[-(1:2)])), case[[2]])
    }
})

test_that("count-table delete-one stops with the library's exact messages", {
    ok <- matrix(c(2L, 0L, 1L, 0L, 2L, 1L), ncol = 2)
    cases <- list(
        list(matrix(integer(0), 3, 0), "Counts matrix must have at least one category column.",
             weights = "nonsense", values = 1),
        list(ok, "Length of 'values' must equal the number of category columns.",
             weights = "identity", values = 1:3),
        list(ok, "Unknown weight type: Linear", weights = "Linear"),
        list(ok[1:2, ], "Invalid argument."),
        list(replace(ok, 2, -1L), "Invalid argument."),
        list(replace(ok, 2, NA), "Invalid argument."),
        # Only one subject with two ratings: its replicate has no observed disagreement.
        list(matrix(c(1L, 0L, 3L, 0L, 1L, 0L), ncol = 2), "Invalid argument.")
    )
    for (case in cases) {
        expect_error_message(do.call(counts_delete_one, c(list(case[[1]]), case[-(1:2)])), case[[2]])
    }
})

test_that("continuous delete-one stops with the library's exact messages", {
    ok <- matrix(c(1, 2, 3, 2, 2, 4), ncol = 2)
    cases <- list(
        list(matrix(c(NA, NaN, Inf, -Inf), 2), "All ratings are missing.", weights = "ordinal"),
        list(matrix(numeric(0), 0, 2), "All ratings are missing."),
        list(matrix(numeric(0), 3, 0), "All ratings are missing."),
        list(ok, "Unknown continuous weight type: ordinal", weights = "ordinal"),
        list(ok, "Unknown continuous weight type: 100%s", weights = "100%s"),
        list(ok[1:2, ], "Invalid argument."),
        list(ok[, 1, drop = FALSE], "Invalid argument."),
        list(replace(ok, 5, NA), "Invalid argument."),
        list(replace(ok, 5, Inf), "Invalid argument.")
    )
    for (case in cases) {
        expect_error_message(do.call(continuous_delete_one, c(list(case[[1]]), case[-(1:2)])), case[[2]])
    }
})
