complete_counts <- function() {
    matrix(c(2L, 1L, 0L, 2L, 0L, 1L, 2L, 0L), ncol = 2)
}

missing_counts <- function() {
    rbind(complete_counts(), c(1L, 0L), c(0L, 1L))
}

# Five slots per subject, ratings around a subject's own category, a fifth of
# the slots left empty.
simulated_counts <- function(n, K = 3L, m = 5L, drop = 0.2, seed = 3L) {
    set.seed(seed)
    t(vapply(seq_len(n), function(i) {
        centre <- sample.int(K, 1)
        ratings <- ifelse(runif(m) < 0.6, centre, sample.int(K, m, replace = TRUE))
        tabulate(ratings[runif(m) >= drop], nbins = K)
    }, integer(K)))
}

test_that("complete rows give the worked values", {
    fit <- fiml_counts(complete_counts(), 2L)
    expect_named(fit, c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
    expect_equal(fit$estimates, c(7 / 15, 1 / 2), tolerance = 1e-12)
    expect_equal(fit$vcov, matrix(c(0.2082765, 43 / 225, 43 / 225, 3 / 16), 2), tolerance = 1e-6)
    expect_equal(fit$psi, rbind(c(0.32, 0.5), c(-1.528889, -1.5), c(8 / 9, 0.5), c(0.32, 0.5)),
                 tolerance = 1e-6)
    expect_identical(fit$null_frac, numeric(0))
    expect_identical(fit$se_cutoff_ratio, numeric(0))
})

test_that("rows with empty slots give the worked values and vcov from psi", {
    fit <- fiml_counts(missing_counts(), 2L)
    expect_equal(fit$estimates, c(0.473648, 0.491216), tolerance = 1e-6)
    expect_vcov_from_psi(fit)
    big <- fiml_counts(simulated_counts(300), 5L, "quadratic")
    expect_vcov_from_psi(big)
    expect_true(all(diag(big$vcov) > 0))
})

test_that("complete rows agree with the moment estimator", {
    counts <- simulated_counts(80, drop = 0)
    for (w in c("identity", "linear", "quadratic", "circular")) {
        fiml <- fiml_counts(counts, 5L, w)
        moments <- rcpp_kappa_counts(counts, w, NULL)
        expect_equal(fiml$estimates, moments$estimates, tolerance = 1e-6, info = w)
        expect_equal(fiml$vcov, moments$vcov, tolerance = 1e-6, info = w)
        expect_equal(fiml$psi, moments$psi, tolerance = 1e-6, info = w)
    }
})

test_that("without scores the category columns are scored 1 to K", {
    counts <- simulated_counts(40)
    colnames(counts) <- c("10", "20", "50")
    fit <- fiml_counts(counts, 5L, "linear")
    expect_identical(fit, fiml_counts(counts, 5L, "linear", c(1, 2, 3)))
    expect_false(isTRUE(all.equal(fit$estimates,
                                  fiml_counts(counts, 5L, "linear", c(10, 20, 50))$estimates)))
})

test_that("the control list is read and passed on", {
    counts <- missing_counts()
    expect_identical(fiml_counts(counts, 2L, control = list(covariance = "saturated", mean = "free")),
                     fiml_counts(counts, 2L))
    loose <- fiml_counts(counts, 2L, control = list(tol = 1e-3))
    expect_false(identical(loose$estimates, fiml_counts(counts, 2L)$estimates))
})

test_that("count-table likelihood problems stop with the exact messages, in order", {
    example <- missing_counts()
    wide <- matrix(c(50L, rep(0L, 29)), nrow = 1)
    cases <- list(
        list(matrix(integer(0), 3, 0), "Counts matrix must have at least one category column.",
             weights = "nonsense", values = 1:5, m = 0L),
        list(example, "Length of 'values' must equal the number of category columns.", values = 1:3,
             weights = "nonsense"),
        list(example, "Unknown weight type: 50%s%n", weights = "50%s%n",
             control = list(covariance = "bogus")),
        list(example, "Unknown normal-FIML covariance model: bogus", control = list(covariance = "bogus"),
             m = 1L),
        list(example, "Invalid argument.", m = 1L),
        list(matrix(integer(0), 0, 2), "Invalid argument."),
        list(example, "Invalid argument.", weights = "identity", m = NA_integer_),
        list(rbind(example, c(NA, 1L)), "Invalid argument."),
        list(rbind(example, c(2L, 1L)), "Invalid argument."),
        list(matrix(c(2147483647L, 1L), nrow = 1), "Invalid argument.", m = 3L),
        list(matrix(0L, 3, 2), "Coefficient is not identified for this missing-data pattern."),
        list(rbind(c(1L, 0L), c(0L, 1L), c(0L, 0L)),
             "Coefficient is not identified for this missing-data pattern.", m = 3L,
             control = list(max_iter = 0)),
        list(wide, "Operation not supported.", m = 60L),
        list(example, "Operation not supported.", m = 2147483647L),
        list(example, "EM did not converge within max_iter iterations.", control = list(max_iter = 0)),
        list(example, "Numerical error.", control = list(prune_tol = 1))
    )
    for (case in cases) {
        args <- modifyList(list(counts = case[[1]], m = 2L), case[-(1:2)])
        expect_error_message(do.call(fiml_counts, args), case[[2]])
    }
})

test_that("an empty rating count stops before the routine runs", {
    expect_error(rcpp_kappa_fiml_counts(complete_counts(), "identity", NULL, integer(0), list()))
})

test_that("standard errors do not depend on where the EM stopped when compositions are never seen", {
    for (seed in 100:139) {
        counts <- boundary_counts(seed)
        default <- fiml_counts(counts, 4L, "linear")
        fine <- fiml_counts(counts, 4L, "linear", control = list(tol = 1e-12, max_iter = 1e6))
        expect_equal(default$estimates, fine$estimates, tolerance = 1e-6, info = seed)
        expect_lt(max(abs(default$vcov / fine$vcov - 1)), 0.01, label = paste("seed", seed))
    }
})
