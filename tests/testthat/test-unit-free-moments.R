# Losses of differences relative to the scale do not depend on the ratings'
# unit: ratings a + b x (b > 0, scale points mapped alike) give the estimates,
# vcov and psi of x, and the delete-one fields of x.

unit_free_ratings <- function(n = 40, R = 4, missing = 0.2, seed = 18) {
    set.seed(seed)
    subject <- rnorm(n)
    x <- 3 + outer(subject, rep(1, R)) + matrix(rnorm(n * R, sd = 0.8), n, R) +
        outer(rep(1, n), seq(0, 0.3, length.out = R))
    x[matrix(runif(n * R) < missing, n, R)] <- NA
    x
}

# Every numeric field of a result list, within `tolerance` of its own
# magnitude: its largest difference against its largest value.
expect_same_fit <- function(fit, reference, label, tolerance = 1e-8) {
    expect_identical(names(fit), names(reference), label = label)
    for (field in names(reference)) {
        expected <- reference[[field]]
        if (!is.numeric(expected) || length(expected) == 0) next
        size <- max(abs(expected))
        expect_true(all(is.finite(fit[[field]])), label = paste(label, field, "finite"))
        expect_lte(max(abs(fit[[field]] - expected)), tolerance * size,
                   label = paste(label, field, "off by"))
    }
}

unit_free_cases <- data.frame(b = c(1, 1e-3, 1e3, 1e6, 1e6, 1e-6), a = c(1e6, 0, 0, 0, 1e9, 1e-3))

# Each continuous routine with one unit-free loss, as a function of the
# ratings and the map a + b t applied to them (and to scale points).
unit_free_calls <- function() {
    calls <- list()
    for (method in c("available", "ipw", "gwet")) {
        for (loss in c("linear", "quadratic", "radical")) {
            calls[[paste("continuous", method, loss)]] <- local({
                method <- method
                loss <- loss
                function(x, map) rcpp_kappa_continuous(map(x), method, loss)
            })
        }
    }
    for (loss in c("linear", "quadratic", "radical")) {
        calls[[paste("continuous delete-one", loss)]] <- local({
            loss <- loss
            function(x, map) rcpp_kappa_continuous_delete_one(map(complete_rows(x)), loss)
        })
    }
    for (method in c("pairwise", "ipw")) {
        for (loss in c("absolute", "squared", "rms")) {
            calls[[paste("vector", method, loss)]] <- local({
                method <- method
                loss <- loss
                function(x, map) rcpp_kappa_vector(map(x), 2L, method, loss, c(1, 0.5))
            })
        }
    }
    calls[["quadratic"]] <- function(x, map) rcpp_kappa_quadratic(map(x), map(1:5))
    for (method in c("complete", "ipw")) {
        for (distance in c("quadratic", "absolute")) {
            calls[[paste("g-wise", method, distance)]] <- local({
                method <- method
                distance <- distance
                g <- if (distance == "quadratic") 3L else 2L
                function(x, map) {
                    ratings <- if (method == "complete") complete_rows(x) else x
                    rcpp_kappa_gwise_continuous(map(ratings), distance, method, g, 1e9)
                }
            })
        }
    }
    calls
}

complete_rows <- function(x) x[stats::complete.cases(x), , drop = FALSE]

test_that("rescaled and shifted ratings give the fit of the ratings themselves", {
    x <- unit_free_ratings()
    calls <- unit_free_calls()
    for (name in names(calls)) {
        reference <- calls[[name]](x, identity)
        for (k in seq_len(nrow(unit_free_cases))) {
            b <- unit_free_cases$b[k]
            a <- unit_free_cases$a[k]
            label <- sprintf("%s, b = %g, a = %g", name, b, a)
            expect_no_warning(fit <- calls[[name]](x, function(t) a + b * t))
            expect_same_fit(fit, reference, label)
        }
    }
})

test_that("ratings near the largest doubles give the fit of the same ratings scaled down", {
    x <- unit_free_ratings(n = 12, R = 4, missing = 0.15, seed = 307)
    x <- (x - mean(x, na.rm = TRUE)) / max(abs(x - mean(x, na.rm = TRUE)), na.rm = TRUE)
    huge <- function(t) 1e307 * t
    small <- function(t) 1e7 * t
    calls <- unit_free_calls()
    for (method in c("available", "ipw", "gwet")) {
        calls[[paste("continuous", method, "identity")]] <- local({
            method <- method
            function(x, map) rcpp_kappa_continuous(map(x), method, "identity")
        })
    }
    calls[["continuous delete-one identity"]] <- function(x, map) {
        rcpp_kappa_continuous_delete_one(map(complete_rows(x)), "identity")
    }
    for (name in names(calls)) {
        expect_no_warning(fit <- calls[[name]](x, huge))
        expect_same_fit(fit, calls[[name]](x, small), paste(name, "near 1e307"))
    }
})

# Half-point ratings of 60 subjects by 4 raters, 30 of them missing.
half_point_ratings <- function() {
    set.seed(29)
    x <- round(2 * (3 + rnorm(60) + matrix(rnorm(240, sd = 0.7), 60, 4))) / 2
    x[sample.int(240, 30)] <- NA
    x
}

# The continuous routines with the losses relative to the scale, and the
# quadratic moment estimator with its scale points mapped alike.
scaled_loss_calls <- function() {
    calls <- unit_free_calls()
    calls[grepl("^continuous|^quadratic$", names(calls))]
}

test_that("ratings scaled anywhere between the smallest and the largest normal doubles fit alike", {
    x <- half_point_ratings()
    calls <- scaled_loss_calls()
    for (name in names(calls)) {
        reference <- calls[[name]](x, identity)
        for (b in c(1e-300, 1e-12, 1e-10, 1e150, 1e200, 1e300)) {
            expect_no_warning(fit <- calls[[name]](x, function(t) b * t))
            expect_same_fit(fit, reference, sprintf("%s, b = %g", name, b), tolerance = 1e-10)
        }
    }
})

# Coefficients without chance disagreement: NaN with zero vcov and psi, or
# for the delete-one fields NaN with zero chance.
expect_undefined_fit <- function(fit, label) {
    if (!is.null(fit$chance)) {
        expect_true(all(is.nan(fit$estimate)), label = label)
        expect_true(all(fit$chance == 0), label = label)
    } else {
        expect_true(all(is.nan(fit$estimates)), label = label)
        expect_true(all(fit$vcov == 0) && all(fit$psi == 0), label = label)
    }
}

test_that("ratings without spread, or with none a double holds, leave the coefficients undefined", {
    x <- half_point_ratings()
    flat <- list("all equal" = 0 * x + 3, "equal in double precision" = 1e12 + 1e-5 * x)
    calls <- scaled_loss_calls()
    calls <- calls[names(calls) != "quadratic"]
    for (case in names(flat)) {
        expect_true(all(flat[[case]] == 1e12 | flat[[case]] == 3, na.rm = TRUE))
        for (name in names(calls)) {
            expect_undefined_fit(calls[[name]](flat[[case]], identity), paste(name, case))
        }
        fit <- rcpp_kappa_quadratic(flat[[case]], 1:5)
        expect_true(all(is.nan(fit$estimates[1:2])), label = case)
        expect_true(all(fit$vcov[1:2, ] == 0) && all(fit$psi[, 1:2] == 0), label = case)
    }
})

test_that("the bounded losses near the largest doubles match their small-scale values", {
    x <- rbind(c(-1, -0.9), c(-0.2, 0.1), c(0.3, 0.35), c(0.8, 1), c(-0.5, -0.6), c(0.1, 0.2))
    small <- rcpp_kappa_continuous(x, "available", "linear")
    huge <- rcpp_kappa_continuous(1e307 * x, "available", "linear")
    expect_equal(huge$estimates, small$estimates, tolerance = 1e-12)
    expect_true(all(huge$estimates < 1))
    expect_equal(rcpp_kappa_continuous_delete_one(1e307 * x, "linear")$chance,
                 rcpp_kappa_continuous_delete_one(x, "linear")$chance, tolerance = 1e-12)
    # A scale that spans the whole double range, wider than any double.
    spanning <- matrix(c(-1, 1, 0, 0.5, 0, 0), ncol = 2)
    for (loss in c("linear", "quadratic", "radical")) {
        expect_equal(rcpp_kappa_continuous_delete_one(1e308 * spanning, loss),
                     rcpp_kappa_continuous_delete_one(spanning, loss), tolerance = 1e-12, label = loss)
        expect_equal(rcpp_kappa_continuous(1e308 * spanning, "available", loss),
                     rcpp_kappa_continuous(spanning, "available", loss), tolerance = 1e-12, label = loss)
    }
})

test_that("an offset that the doubles carry exactly changes nothing", {
    # Ratings on a grid of 1/64 plus 2^40 are exact, so any difference comes
    # from sums that were not centred before they were formed.
    x <- round(64 * unit_free_ratings(seed = 40)) / 64
    calls <- unit_free_calls()
    for (name in names(calls)) {
        expect_same_fit(calls[[name]](x, function(t) 2^40 + t), calls[[name]](x, identity),
                        paste(name, "offset 2^40"))
    }
})

# One unit in the last place of x > 0 (x not a power of two's predecessor).
unit_in_last_place <- function(x) 2^(floor(log2(x)) - 52)

test_that("a scale without width ties every pair at every magnitude; from 64 roundings on it keeps its coefficients", {
    p <- matrix(c(0, 1, 2, 0, 0, 2, 1, 1, 0, 2, 2, 2), 6)
    calls <- scaled_loss_calls()
    calls <- calls[names(calls) != "quadratic"]
    for (magnitude in c(1e-200, 1e-100, 1, 2^40, 1e15)) {
        step <- unit_in_last_place(magnitude)
        for (roundings in c(1, 2, 4)) {
            # The ratings span `roundings` units in the last place.
            x <- magnitude + p * (roundings / 2) * step
            expect_equal(diff(range(x)) / step, roundings)
            for (name in names(calls)) {
                expect_undefined_fit(calls[[name]](x, identity),
                                     sprintf("%s, %g roundings at %g", name, roundings, magnitude))
            }
        }
        for (roundings in c(64, 256)) {
            x <- magnitude + p * (roundings / 2) * step
            expect_equal(diff(range(x)) / step, roundings)
            for (name in names(calls)) {
                expect_same_fit(calls[[name]](x, identity), calls[[name]](p, identity),
                                sprintf("%s, %g roundings at %g", name, roundings, magnitude), tolerance = 1e-10)
            }
        }
    }
})

test_that("a scale without width ties every pair even where the identity loss tells its ends apart", {
    # From about 1e7 to 4e9 a few units in the last place lie further apart
    # than two ratings the identity loss takes for the same: such a scale has
    # no width, yet the identity loss would fit its ratings.
    p <- matrix(c(0, 1, 2, 0, 0, 2, 1, 1, 0, 2, 2, 2), 6)
    cases <- data.frame(magnitude = c(1e7, 1e8, 1e9, 4e9), roundings = c(1, 1, 4, 2))
    calls <- scaled_loss_calls()
    calls <- calls[names(calls) != "quadratic"]
    for (k in seq_len(nrow(cases))) {
        magnitude <- cases$magnitude[k]
        roundings <- cases$roundings[k]
        step <- unit_in_last_place(magnitude)
        x <- magnitude + p * (roundings / 2) * step
        expect_equal(diff(range(x)) / step, roundings)
        label <- sprintf("%g roundings at %g", roundings, magnitude)
        expect_true(all(is.finite(rcpp_kappa_continuous(x, "available", "identity")$estimates)),
                    label = paste("identity,", label))
        for (name in names(calls)) {
            expect_undefined_fit(calls[[name]](x, identity), paste(name, label, sep = ", "))
        }
    }
})

test_that("subnormal ratings a few steps apart fit as the same integers do", {
    step <- 2^-1074
    expect_equal(rcpp_kappa_continuous(matrix(c(3, 4, 0, 7), 2) * step, "available", "linear")$estimates,
                 c(1 / 7, -1 / 11))
    set.seed(61)
    k <- matrix(sample(0:9, 40, replace = TRUE), 10, 4)
    k[c(3, 17, 30)] <- NA
    maps <- list(
        "steps of the smallest double" = function(t) t * step,
        "1e-308 plus steps" = function(t) 1e-308 + t * step,
        "1e-308 plus 1024 steps" = function(t) 1e-308 + t * 1024 * step,
        "across the smallest normal double" = function(t) 2^-1022 - 5 * step + t * step)
    calls <- unit_free_calls()
    calls <- calls[!grepl("^g-wise", names(calls))]
    # Two neighbouring steps, whose halves round to the same double.
    two <- 1 * (k >= 5)
    for (name in names(calls)) {
        reference <- calls[[name]](k, identity)
        for (case in names(maps)) {
            expect_same_fit(calls[[name]](k, maps[[case]]), reference, paste(name, case), tolerance = 1e-12)
        }
        expect_same_fit(calls[[name]](two, function(t) (3 + t) * step), calls[[name]](two, identity),
                        paste(name, "two neighbouring steps"), tolerance = 1e-12)
    }
})

test_that("a vector component that never varies leaves the others' fit alone, however far out it lies", {
    set.seed(67)
    first <- matrix(round(rnorm(24), 1), 12, 2)
    step <- 2^-1074
    cases <- list(
        "varying near 1, constant at 1e300" = list(first = first, constant = 1e300),
        "varying near 1, constant at 1e-300" = list(first = first, constant = 1e-300),
        "subnormal steps, constant at 1e300" = list(first = round(10 * first) * step, constant = 1e300),
        "subnormal steps, constant at 1e280" = list(first = round(10 * first) * step, constant = 1e280))
    for (case in names(cases)) {
        with_constant <- with(cases[[case]], cbind(first[, 1], constant, first[, 2], constant))
        at_zero <- with(cases[[case]], cbind(first[, 1], 0, first[, 2], 0))
        for (method in c("pairwise", "ipw")) {
            for (loss in c("absolute", "squared", "rms")) {
                label <- paste(case, method, loss)
                fit <- rcpp_kappa_vector(with_constant, 2L, method, loss, c(1, 0.5))
                expect_same_fit(fit, rcpp_kappa_vector(at_zero, 2L, method, loss, c(1, 0.5)), label,
                                tolerance = 1e-12)
            }
        }
    }
})
