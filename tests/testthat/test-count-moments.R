# Subjects: two ratings in category 1; one in each; three in category 2.
count_example <- function() {
    matrix(c(2L, 1L, 0L, 0L, 1L, 3L), ncol = 2)
}

test_that("the count table gives the pooled- and uniform-chance kappas", {
    fit <- counts_fit(count_example())
    expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
    expect_equal(fit$estimates, c(47 / 96, 0.5), tolerance = 1e-14)
    expect_equal(dim(fit$psi), c(3L, 2L))
    expect_identical(fit$null_frac, numeric(0))
    expect_identical(fit$se_cutoff_ratio, numeric(0))
    expect_vcov_from_psi(fit)
})

test_that("complete ratings tabulated by subject agree with rcpp_kappa_raw", {
    ratings <- matrix(c(1L, 1L, 2L, 1L, 2L, 2L, 3L, 3L, 3L, 3L, 1L, 2L,
                        2L, 2L, 3L, 1L, 3L, 2L, 3L, 3L, 1L, 1L, 1L, 2L), ncol = 4, byrow = TRUE)
    counts <- t(apply(ratings, 1, tabulate, nbins = 3))
    for (w in c("identity", "quadratic", "circular")) {
        raw_fit <- raw(ratings, weights = w)
        fit <- counts_fit(counts, w)
        expect_equal(fit$estimates, raw_fit$estimates[2:3], tolerance = 1e-13)
        expect_equal(fit$vcov, raw_fit$vcov[2:3, 2:3], tolerance = 1e-12)
    }
})

test_that("without scores the category columns are scored 1 to K", {
    counts <- matrix(c(2L, 0L, 1L, 1L, 1L, 0L, 0L, 2L, 3L), ncol = 3)
    colnames(counts) <- c("10", "20", "50")
    fit <- counts_fit(counts, "linear")
    expect_identical(fit, counts_fit(counts, "linear", c(1, 2, 3)))
    expect_false(isTRUE(all.equal(fit$estimates, counts_fit(counts, "linear", c(10, 20, 50))$estimates)))
})

test_that("the weight names are those of the categorical routines", {
    counts <- matrix(c(2L, 0L, 1L, 1L, 1L, 0L, 0L, 2L, 3L), ncol = 3)
    # The delete-one routine's full-sample coefficients, reached through other code.
    for (w in c("identity", "unweighted", "linear", "quadratic", "ordinal", "radical",
                "ratio", "circular", "bipolar")) {
        expect_equal(counts_fit(counts, w)$estimates, counts_delete_one(counts, w)$estimate,
                     tolerance = 1e-13, info = w)
    }
    expect_identical(counts_fit(counts, "unweighted"), counts_fit(counts, "identity"))
    expect_identical(counts_fit(counts, "ordinal", c(5, 1, 9)), counts_fit(counts, "ordinal"))
})

test_that("a single category gives NaN kappas with zero covariance", {
    fit <- counts_fit(matrix(c(2L, 3L, 1L), ncol = 1))
    expect_true(all(is.nan(fit$estimates)))
    expect_true(all(fit$vcov == 0))
    expect_true(all(fit$psi == 0))
})

test_that("count-table problems stop with the library's exact messages, in order", {
    example <- count_example()
    cases <- list(
        list(matrix(integer(0), 3, 0), "Counts matrix must have at least one category column.",
             weights = "nonsense", values = 1:5),
        list(example, "Length of 'values' must equal the number of category columns.", values = c(1, 2, 3)),
        list(example, "Length of 'values' must equal the number of category columns.",
             values = numeric(0), weights = "nonsense"),
        list(example, "Unknown weight type: Linear", weights = "Linear"),
        list(example, "Unknown weight type: 50%s%n", weights = "50%s%n"),
        list(matrix(integer(0), 0, 2), "Invalid argument."),
        list(matrix(c(2L, -1L, 0L, 3L), ncol = 2), "Invalid argument."),
        list(matrix(c(2L, NA, 0L, 3L), ncol = 2), "Invalid argument."),
        list(matrix(c(1L, 0L, 0L, 1L), ncol = 2), "Invalid argument.")
    )
    for (case in cases) {
        args <- c(list(case[[1]]), case[-(1:2)])
        expect_error_message(do.call(counts_fit, args), case[[2]])
    }
})

test_that("counts given as doubles are coerced and a vector is refused", {
    expect_identical(counts_fit(count_example() + 0), counts_fit(count_example()))
    expect_error(counts_fit(c(2L, 1L, 0L)), "matrix")
})
