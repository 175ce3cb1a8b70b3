gwise_cat <- function(codes, method = "complete", distance = "hubert", g = 0L,
                      max_tuples = 1000000L, control = list()) {
    rcpp_kappa_gwise_categorical(codes, distance, method, g, max_tuples, control)
}

gwise_cont <- function(ratings, method = "complete", distance = "quadratic", g = 0L,
                       max_tuples = 1000000L) {
    rcpp_kappa_gwise_continuous(ratings, distance, method, g, max_tuples)
}

# Categorical codes from a latent class, each rating missing with probability `missing`.
latent_codes <- function(n, R, K, missing, seed) {
    set.seed(seed)
    truth <- sample.int(K, n, replace = TRUE) - 1L
    codes <- sapply(seq_len(R), function(r) {
        keep <- runif(n) < 0.7
        ifelse(keep, truth, sample.int(K, n, replace = TRUE) - 1L)
    })
    codes[runif(n * R) < missing] <- NA_integer_
    storage.mode(codes) <- "integer"
    codes
}

expect_same_fit <- function(a, b, tolerance) {
    expect_equal(a$estimates, b$estimates, tolerance = tolerance)
    expect_equal(a$vcov, b$vcov, tolerance = tolerance)
    expect_equal(a$psi, b$psi, tolerance = tolerance)
}

test_that("on complete data ipw and fiml equal complete, and only fiml fills the diagnostics", {
    codes <- latent_codes(120, 4, 3, 0, 1)
    for (distance in c("hubert", "nominal")) {
        for (g in c(2L, 3L, 0L)) {
            complete <- gwise_cat(codes, "complete", distance, g)
            expect_same_fit(gwise_cat(codes, "ipw", distance, g), complete, 1e-10)
            fiml <- gwise_cat(codes, "fiml", distance, g)
            expect_same_fit(fiml, complete, 1e-6)
            expect_length(fiml$null_frac, 2)
            expect_length(fiml$se_cutoff_ratio, 2)
            expect_identical(complete$null_frac, numeric(0))
            expect_identical(complete$se_cutoff_ratio, numeric(0))
            expect_vcov_from_psi(fiml)
            expect_vcov_from_psi(complete)
        }
    }
    expect_identical(names(complete), c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"))
    expect_identical(dim(complete$psi), c(120L, 2L))
})

test_that("two raters give Cohen's kappa and Scott's pi", {
    codes <- two_rater_example()
    pairwise <- raw(codes, "available")$estimates[1:2]
    for (method in c("complete", "ipw", "fiml")) {
        for (distance in c("hubert", "nominal")) {
            for (g in c(2L, 0L)) {
                expect_equal(gwise_cat(codes, method, distance, g)$estimates, pairwise,
                             tolerance = 1e-8, info = paste(method, distance, g))
            }
        }
    }
    expect_equal(pairwise[1], 0.5)
})

test_that("two raters with missing ratings match the pairwise ipw and fiml coefficients", {
    codes <- latent_codes(200, 2, 3, 0.2, 2)
    expect_equal(gwise_cat(codes, "ipw", "hubert", 2L)$estimates,
                 raw(codes, "ipw")$estimates[1:2], tolerance = 1e-12)
    fiml <- raw(codes, "fiml")
    gwise <- gwise_cat(codes, "fiml", "hubert", 2L)
    expect_equal(gwise$estimates, fiml$estimates[1:2], tolerance = 1e-8)
    expect_equal(gwise$vcov, fiml$vcov[1:2, 1:2], tolerance = 1e-8)
})

test_that("the continuous worked example gives 2/3 and 7/11 from both methods", {
    ratings <- matrix(c(0, 2, 1, 2), 2)
    for (method in c("complete", "ipw")) {
        fit <- gwise_cont(ratings, method, "quadratic", 2L, 4L)
        expect_equal(fit$estimates, c(2 / 3, 7 / 11), tolerance = 1e-14)
        expect_vcov_from_psi(fit)
    }
})

test_that("tuple limits are exact", {
    five <- matrix(c(0L, 4L, 1L, 1L, 3L, 1L, 4L, 2L, 1L), 3)
    for (method in c("complete", "ipw", "fiml")) {
        expect_error_message(gwise_cat(five, method, "nominal", 3L, 124L), "Operation not supported.")
        expect_length(gwise_cat(five, method, "nominal", 3L, 125L)$estimates, 2)
        expect_error_message(gwise_cat(five, method, "nominal", 3L, 0L), "Operation not supported.")
        expect_error_message(gwise_cat(five, method, "nominal", 3L, -7L), "Operation not supported.")
    }
    ratings <- matrix(c(1, 3, 0, 2, 3, 5), 3)
    for (method in c("complete", "ipw")) {
        expect_error_message(gwise_cont(ratings, method, "quadratic", 2L, 8L), "Operation not supported.")
        expect_length(gwise_cont(ratings, method, "quadratic", 2L, 9L)$estimates, 2)
        # 4096 subject tuples fit the limit, 12^12 rater tuples do not.
        expect_error_message(gwise_cont(matrix(1, 2, 12), method, "absolute", 0L, 100000L),
                             "Operation not supported.")
    }
    # 40 raters taken 20 at a time: more subsets than the limit, refused at once.
    wide <- matrix(0:1, 3, 40)
    for (method in c("complete", "ipw")) {
        expect_error_message(gwise_cat(wide, method, "hubert", 20L, 2000000L),
                             "Operation not supported.")
    }
    # Codes 0 and 3 make four categories: 16 pairs of categories.
    gap <- matrix(c(0L, 3L, 3L, 0L, 3L, 3L), 3)
    expect_error_message(gwise_cat(gap, "complete", "nominal", 2L, 15L), "Operation not supported.")
    expect_length(gwise_cat(gap, "complete", "nominal", 2L, 16L)$estimates, 2)
    expect_error_message(gwise_cat(matrix(c(0L, 2147483647L, 1L, 1L), 2), "complete"),
                         "Operation not supported.")
})

test_that("g of one or more than the raters is refused, g of zero takes all raters", {
    codes <- latent_codes(30, 3, 3, 0, 3)
    ratings <- matrix(as.double(codes), nrow(codes))
    for (method in c("complete", "ipw", "fiml")) {
        expect_error_message(gwise_cat(codes, method, g = 1L), "Invalid argument.")
        expect_error_message(gwise_cat(codes, method, g = 4L), "Invalid argument.")
        expect_identical(gwise_cat(codes, method, g = 0L), gwise_cat(codes, method, g = 3L))
    }
    for (method in c("complete", "ipw")) {
        expect_error_message(gwise_cont(ratings, method, g = 1L), "Invalid argument.")
        expect_identical(gwise_cont(ratings, method, g = -1L), gwise_cont(ratings, method, g = 3L))
    }
})

test_that("a rater never observed with the others leaves the coefficients unidentified", {
    codes <- latent_codes(30, 3, 3, 0, 4)
    codes[, 3] <- NA_integer_
    codes[1, 3] <- 1L
    codes[1, 1] <- NA_integer_
    for (method in c("ipw", "fiml")) {
        expect_error_message(gwise_cat(codes, method, g = 2L),
                             "Coefficient is not identified for this missing-data pattern.")
    }
    ratings <- matrix(as.double(codes), nrow(codes))
    expect_error_message(gwise_cont(ratings, "ipw", g = 2L),
                         "Coefficient is not identified for this missing-data pattern.")
    expect_error_message(gwise_cont(ratings, "complete", g = 2L), "Invalid argument.")
})

test_that("the categorical routine checks codes, names and the control list in order", {
    codes <- latent_codes(20, 3, 3, 0, 5)
    complete_message <- paste0("Complete-data g-wise estimator requires complete ratings; ",
                               "use estimator = \"ipw\" or \"cat_fiml\" for missing data.")
    with_na <- codes
    with_na[2, 2] <- NA_integer_
    with_minus <- codes
    with_minus[2, 2] <- -1L
    for (missing in list(with_na, with_minus)) {
        expect_error_message(gwise_cat(missing, "complete"), complete_message)
        expect_error_message(gwise_cat(missing, "ipv"), complete_message)
        expect_length(gwise_cat(missing, "ipw")$estimates, 2)
    }
    negative <- codes
    negative[3, 1] <- -2L
    for (method in c("complete", "ipw", "fiml", "other")) {
        expect_error_message(gwise_cat(negative, method),
                             "G-wise categorical ratings must be non-negative codes.")
    }
    # Whichever offending entry comes first in row order decides.
    both <- with_na
    both[3, 1] <- -2L
    expect_error_message(gwise_cat(both, "complete"), complete_message)
    both[1, 3] <- -5L
    expect_error_message(gwise_cat(both, "complete"),
                         "G-wise categorical ratings must be non-negative codes.")

    expect_error_message(gwise_cat(matrix(NA_integer_, 3, 2), "ipw"), "All ratings are missing.")
    expect_error_message(gwise_cat(matrix(integer(0), 0, 3), "ipw"), "All ratings are missing.")
    expect_error_message(gwise_cat(codes, "complete", "Hubert"),
                         "Unknown categorical g-wise distance: Hubert")
    expect_error_message(gwise_cat(codes, "complete", "%s%n"),
                         "Unknown categorical g-wise distance: %s%n")
    expect_error_message(gwise_cat(codes, "cat_fiml"), "Unknown categorical g-wise method: cat_fiml")
    expect_error_message(gwise_cat(codes, "%d"), "Unknown categorical g-wise method: %d")

    bad_control <- list(covariance = "%s nonsense")
    expect_length(gwise_cat(codes, "complete", control = bad_control)$estimates, 2)
    expect_length(gwise_cat(codes, "ipw", control = bad_control)$estimates, 2)
    expect_error_message(gwise_cat(codes, "fiml", control = bad_control),
                         "Unknown normal-FIML covariance model: %s nonsense")
    expect_error_message(gwise_cat(codes, "fiml", control = list(max_iter = 1L)),
                         "EM did not converge within max_iter iterations.")
})

test_that("the continuous routine checks names, then leaves the ratings to the estimators", {
    ratings <- matrix(c(1, 2, 3, 2, 2, 4, 1, NaN, 3), 3)
    expect_error_message(gwise_cont(ratings, "complete", "squared"),
                         "Unknown continuous g-wise distance: squared")
    expect_error_message(gwise_cont(ratings, "fiml", "hubert"),
                         "Unknown continuous g-wise method: fiml")
    expect_error_message(gwise_cont(ratings, "complete"), "Invalid argument.")
    ratings[2, 3] <- Inf
    expect_error_message(gwise_cont(ratings, "complete"), "Invalid argument.")
    for (distance in c("absolute", "quadratic", "hubert")) {
        fit <- gwise_cont(ratings, "ipw", distance, 2L)
        expect_length(fit$estimates, 2)
        expect_vcov_from_psi(fit)
    }
    same <- matrix(2.5, 4, 3)
    fit <- gwise_cont(same, "complete", "hubert")
    expect_true(all(is.nan(fit$estimates)))
    expect_true(all(fit$vcov == 0) && all(fit$psi == 0))
})
