# Two raters, two components: rater 0 in columns 1-2, rater 1 in columns 3-4.
two_component_example <- function() matrix(c(0, 2, 1, 0, 1, 2, 1, 1), nrow = 2)

test_that("weighted component losses give the hand values", {
    for (method in c("pairwise", "ipw")) {
        fit <- vector_kappa(two_component_example(), method = method)
        expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
        expect_equal(fit$estimates, c(0.25, 1 / 13), tolerance = 1e-14)
        expect_equal(dim(fit$psi), c(2L, 2L))
        expect_identical(fit$null_frac, numeric(0))
        expect_vcov_from_psi(fit)
        expect_equal(vector_kappa(two_component_example(), method = method, loss = "rms")$estimates,
                     1 - sqrt(c(0.6, 12 / 17)), tolerance = 1e-14)
    }
})

test_that("rms is the square root of the squared loss's disagreement ratio", {
    x <- matrix(c(1, 2, 4, 3, NA, 2, 1, 1, 5, 3, 2, NA, 2, 2, 4, 3, 0, 1), nrow = 3)
    for (method in c("pairwise", "ipw")) {
        squared <- vector_kappa(x, 3L, method, "squared", c(1, 0.5, 2))
        rms <- vector_kappa(x, 3L, method, "rms", c(1, 0.5, 2))
        expect_equal(rms$estimates, 1 - sqrt(1 - squared$estimates), tolerance = 1e-13)
        expect_vcov_from_psi(rms)
    }
    for (method in c("pairwise", "ipw")) {
        expect_equal(vector_kappa(x, 3L, method, "hamming", c(1, 1, 1))$estimates,
                     vector_reference(x, 3L, c(1, 1, 1), "hamming", method), tolerance = 1e-13)
    }
})

test_that("a rater who never gives an active component needs pairwise averaging", {
    x <- matrix(c(1, 3, 2, 5, 4, 2, 2, 3, 4, NA, NA, NA), nrow = 3)
    expect_error_message(vector_kappa(x, method = "ipw"),
                         "Rater has zero observations; IPW/Gwet weight is singular.")
    expect_equal(vector_kappa(x)$estimates, vector_reference(x, 2L, c(1, 2), "absolute"),
                 tolerance = 1e-13)
    expect_equal(vector_kappa(x, method = "ipw", weights = c(1, 0))$estimates,
                 vector_reference(x, 2L, c(1, 0), "absolute", "ipw"), tolerance = 1e-13)
})

test_that("problems stop with the exact messages, in order", {
    example <- two_component_example()
    cases <- list(
        list(example, "Unknown vector loss type: Squared", loss = "Squared",
             weights = -1, method = "nonsense"),
        list(example, "Unknown vector loss type: 10%s", loss = "10%s"),
        list(example, "Invalid argument.", weights = c(1, -1), method = "nonsense"),
        list(example, "Invalid argument.", weights = numeric(0)),
        list(example, "Invalid argument.", weights = c(0, 0)),
        list(example, "Invalid argument.", weights = c(1, NA)),
        list(example, "Unknown vector method: IPW", method = "IPW"),
        list(example, "Unknown vector method: %s", method = "%s"),
        list(example, "Dimension mismatch.", components = 3L, weights = c(1, 1, 1)),
        list(example, "Invalid argument.", components = 4L, weights = c(1, 1, 1, 1)),
        list(example, "Invalid argument.", components = 0L),
        list(example, "Invalid argument.", weights = c(1, 2, 3)),
        list(matrix(c(1, NA, NA, 1), 1), "Invalid argument.")
    )
    for (case in cases) {
        args <- c(list(case[[1]]), case[-(1:2)])
        expect_error_message(do.call(vector_kappa, args), case[[2]])
    }
})
