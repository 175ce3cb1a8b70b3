test_that("the two-rater example gives Cohen's kappa under every missing-data weighting", {
    for (method in c("available", "ipw", "gwet")) {
        fit <- raw(two_rater_example(), method)
        expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
        expect_equal(fit$estimates, c(0.5, 7 / 15, 0.5), tolerance = 1e-14)
        expect_equal(dim(fit$psi), c(4L, 3L))
        expect_identical(fit$null_frac, numeric(0))
        expect_identical(fit$se_cutoff_ratio, numeric(0))
        expect_vcov_from_psi(fit)
    }
})

test_that("the observed labels are found whatever the order in which they first appear", {
    # Labels met in the middle of their range first, descending, at either end
    # of the integers (one range grown downwards by doubling up to the lowest
    # integer), over a range just as wide as a lookup table may be and just
    # wider: each must give what its sorted labels declared give. Past the
    # first 4096 ratings, once the range is set, missing ones are marked with
    # the rest of their chunk, and must not become a label where the table
    # reaches down to the missing value.
    # Columns of 1501 shift each rater's labels one place against the
    # previous rater's, so that the raters disagree.
    cases <- list(c(3L, 1L, 2L, 7L, -4L),
                  c(5L, 4L, 20L, 1L),
                  10:5,
                  c(2147483647L, 2147483640L, 2147483645L),
                  c(-2147483600L, -2147483647L, -2147483640L),
                  c(-2147483645L, -2147483646L, -2147483647L),
                  c(2L^21, 0L, 2L^22 - 1L),
                  c(2L^21, 0L, 2L^22))
    for (labels in cases) {
        ratings <- matrix(rep(labels, length.out = 3 * 1501), ncol = 3)
        ratings[c(17, 30, 35, 4200, 4401)] <- NA
        expect_identical(raw(ratings, weights = "quadratic"),
                         raw(ratings, weights = "quadratic", categories = sort(labels)),
                         info = paste(labels, collapse = ", "))
    }
})

test_that("labels are mapped to categories in ascending order and scored by their value", {
    ratings <- matrix(c(5L, 1L, 5L, 5L, 1L, 1L, 5L, 1L), ncol = 2)
    expect_equal(raw(ratings, weights = "linear")$estimates,
                 raw(ratings - 1L, weights = "identity")$estimates)
    declared <- raw(ratings, categories = c(5, 1, 3))
    expect_equal(declared$estimates[1], raw(ratings)$estimates[1])
    expect_equal(raw(ratings, categories = c(1.9, 5.2))$estimates, raw(ratings)$estimates)

    # Labels far apart, and negative ones, keep their ascending order.
    wide <- ratings
    wide[ratings == 1L] <- -2000000000L
    wide[ratings == 5L] <- 2000000000L
    expect_equal(raw(wide, weights = "linear")$estimates, raw(ratings, weights = "linear")$estimates)
    expect_equal(raw(wide, categories = c(2000000000L, 7L, -2000000000L))$estimates[1:2],
                 raw(ratings, categories = c(5L, 7L, 1L))$estimates[1:2])
    expect_error_message(raw(wide, categories = c(2000000000L, 7L)), "A rating is not among the declared 'categories'.")
})

test_that("labels read where they lie give exactly what converted labels give", {
    set.seed(31)
    narrow <- matrix(sample(c(1L, 2L, 5L), 60 * 4, TRUE), 60, 4)
    narrow[sample(length(narrow), 50)] <- NA
    # A label range too wide for a table sends the same ratings through a converted copy.
    wide <- narrow
    wide[narrow == 5L] <- 2000000000L
    kept <- narrow + 0L
    for (method in c("available", "ipw", "gwet")) {
        expect_identical(raw(narrow, method), raw(wide, method))
        expect_identical(raw(narrow, method, categories = c(5L, 2L, 1L, 3L)),
                         raw(wide, method, categories = c(2000000000L, 2L, 1L, 3L)))
    }
    expect_identical(narrow, kept)
})

test_that("without scores each category is scored by its own label", {
    ratings <- matrix(c(1L, 2L, 5L, 1L, 2L, 5L, 2L, 1L, 5L, 5L, 2L, 1L), ncol = 3)
    for (weights in c("linear", "quadratic")) {
        by_label <- raw(ratings, weights = weights)
        expect_identical(by_label, raw(ratings, weights = weights, values = c(1, 2, 5)))
        expect_false(isTRUE(all.equal(by_label$estimates,
                                      raw(ratings, weights = weights, values = c(1, 2, 3))$estimates)))
    }
    declared <- raw(ratings, weights = "linear", categories = c(5L, 1L, 2L))
    expect_identical(declared, raw(ratings, weights = "linear", categories = c(5L, 1L, 2L),
                                   values = c(5, 1, 2)))
})

test_that("missing ratings use every available pair", {
    ratings <- matrix(c(1L, 2L, NA, 1L, 2L, 1L, 2L, 2L, NA, 1L, 2L, 1L, 1L, 1L, 2L, NA, 2L, 2L),
                      ncol = 3)
    for (method in c("available", "ipw", "gwet")) {
        for (weights in c("identity", "quadratic")) {
            fit <- raw(ratings, method, weights)
            expect_equal(fit$estimates,
                         categorical_reference(ratings, disagreement_of(weights, 1:2), method),
                         tolerance = 1e-13)
            expect_vcov_from_psi(fit)
        }
    }
})

test_that("a coefficient without chance disagreement is NaN with zero variance", {
    fit <- raw(matrix(1L, 3, 2), categories = 1:2)
    expect_true(is.nan(fit$estimates[1]) && is.nan(fit$estimates[2]))
    expect_equal(fit$estimates[3], 1)
    expect_true(all(fit$vcov[1:2, ] == 0))
    expect_true(all(fit$psi[, 1:2] == 0))
})

test_that("data problems stop with the library's exact messages, in order", {
    example <- two_rater_example()
    cases <- list(
        list(matrix(integer(0), 0, 2), "All ratings are missing."),
        list(matrix(NA_integer_, 3, 2), "All ratings are missing."),
        list(matrix(integer(0), 3, 0), "All ratings are missing."),
        list(example, "'categories' must be distinct and non-missing.", categories = c(2L, NA)),
        list(example, "'categories' must be distinct and non-missing.", categories = c(1L, 1L)),
        list(example, "A rating is not among the declared 'categories'.", categories = integer(0)),
        list(example, "A rating is not among the declared 'categories'.", categories = c(0L, 2L)),
        list(example, "Length of 'values' must equal the number of categories.", values = numeric(0)),
        list(example, "Length of 'values' must equal the number of categories.",
             values = c(1, 2, 3), weights = "identity"),
        list(example, "Unknown weight type: 50%s%n", weights = "50%s%n"),
        list(example, "Unknown weight type: Linear", weights = "Linear"),
        list(example, "Unknown method: FIML", method = "FIML"),
        list(matrix(NA_integer_, 2, 2), "All ratings are missing.", method = "nonsense"),
        list(matrix(c(1L, 2L, NA, NA, NA, NA, 1L, 2L), ncol = 2),
             "Coefficient is not identified for this missing-data pattern."),
        list(matrix(1:4, ncol = 1), "Invalid argument.")
    )
    for (case in cases) {
        args <- c(list(case[[1]]), case[-(1:2)])
        expect_error_message(do.call(raw, args), case[[2]])
    }
})

test_that("the moment methods never read the control list", {
    fit <- raw(two_rater_example(), control = list(covariance = "bogus", tol = "x"))
    expect_equal(fit$estimates, c(0.5, 7 / 15, 0.5), tolerance = 1e-14)
})

test_that("every weight name is accepted and quiet NaN survives the copy", {
    ratings <- matrix(c(1L, 2L, 3L, 1L, 2L, 2L, 3L, 1L, 1L, 3L, 2L, 1L), ncol = 3)
    # On complete data the delete-one routine's full-sample coefficients are
    # the available-case ones, reached through other code.
    for (w in c("identity", "unweighted", "linear", "quadratic", "ordinal", "radical",
                "ratio", "circular", "bipolar")) {
        expect_equal(raw(ratings, weights = w)$estimates, delete_one(ratings, w)$estimate,
                     tolerance = 1e-13, info = w)
    }
    for (w in c("identity", "linear", "quadratic")) {
        expect_equal(raw(ratings, weights = w)$estimates,
                     categorical_reference(ratings, disagreement_of(w, 1:3)), tolerance = 1e-13)
    }
    expect_identical(raw(ratings, weights = "unweighted"), raw(ratings, weights = "identity"))
    expect_true(is.nan(raw(matrix(1L, 2, 2))$estimates[1]))
})
