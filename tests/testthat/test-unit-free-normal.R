# The normal-theory fits in any unit: ratings a + b x (scale points and
# ranges mapped with them) give the coefficients, vcov and psi of x, and mu
# and Sigma mapped back.

# b = 1e-310 makes the ratings subnormal doubles.
unit_pairs <- list(c(1, 1e6), c(1e-3, 0), c(1e3, 0), c(1e6, 0), c(1e6, 1e9), c(1e-6, 1e-3), c(1e-310, 0))
unit_models <- list(list(covariance = "saturated", mean = "free"),
                    list(covariance = "variance_components", mean = "free"),
                    list(covariance = "variance_components", mean = "common"))

# The value of expr, failing the test on any warning.
without_warning <- function(expr, label) {
    warnings <- character()
    value <- withCallingHandlers(expr, warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    expect_identical(warnings, character(), label = label)
    value
}

# fit is the fit of the ratings a + b x, column j in the unit (b[j], a[j]);
# reference that of x. Sigma is compared in the ratings' unit, where it may
# underflow as the mapped reference does.
expect_mapped_fit <- function(fit, reference, b, a, label) {
    expect_equal(fit$estimates, reference$estimates, tolerance = 1e-8, label = label)
    expect_equal(fit$vcov, reference$vcov, tolerance = 1e-8, label = label)
    expect_equal(fit$psi, reference$psi, tolerance = 1e-8, label = label)
    expect_equal((fit$mu - a) / b, reference$mu, tolerance = 1e-8, label = label)
    expect_equal(fit$Sigma, reference$Sigma * outer(b, b), tolerance = 1e-8, label = label)
    expect_true(fit$iterations <= 2 * reference$iterations &&
                reference$iterations <= 2 * fit$iterations,
                label = paste(label, "iterations", fit$iterations, "against", reference$iterations))
}

# fit(model, given, b, a) fits the ratings a + b x, with or without the scale
# points or ranges mapped likewise; b = 1, a = 0 is the fit of x.
expect_unit_free <- function(fit, columns) {
    for (model in unit_models) {
        for (given in c(FALSE, TRUE)) {
            reference <- fit(model, given, 1, 0)
            expect_true(reference$converged)
            for (pair in unit_pairs) {
                label <- sprintf("%s/%s, given %s, b = %g, a = %g", model$covariance, model$mean,
                                 given, pair[1], pair[2])
                mapped <- without_warning(fit(model, given, pair[1], pair[2]), label)
                expect_mapped_fit(mapped, reference, rep(pair[1], columns), rep(pair[2], columns),
                                  label)
            }
        }
    }
}

test_that("continuous ratings in any unit give the same fit, scale points given or not", {
    x <- normal_example(n = 300, columns = 4, missing = 0.2, seed = 18)
    expect_unit_free(function(model, given, b, a) {
        quadratic_fiml(a + b * x, if (given) a + b * 1:9, model)
    }, 4)
})

# R raters of K components with a subject effect per component; a fifth of the
# raters' ratings missing as a whole and some single components missing.
vector_example <- function(n = 150, R = 3, K = 2, seed = 18) {
    set.seed(seed)
    x <- matrix(0, n, R * K)
    for (k in seq_len(K)) {
        subject <- rnorm(n, sd = k)
        for (r in seq_len(R)) x[, (r - 1) * K + k] <- 2 * k + 0.3 * r + subject + rnorm(n, sd = 0.6)
    }
    for (r in 2:R) x[runif(n) < 0.2, (r - 1) * K + seq_len(K)] <- NA
    x[cbind(sample.int(n, 10), sample.int(R * K, 10, TRUE))] <- NA
    x[rowSums(is.finite(x)) == 0, 1] <- 1
    x
}

test_that("vector ratings in any unit give the same fit, ranges given or observed", {
    x <- vector_example()
    W <- matrix(c(1, 0.3, 0.3, 2), 2)
    expect_unit_free(function(model, given, b, a) {
        vector_fiml(a + b * x, 2L, W, model, if (given) b * c(8, 10) else numeric(0))
    }, 6)
    # A chance scale of about 4e-13 in these units is far from small in the
    # ratings' own.
    expect_equal(vector_fiml(1e-7 * x, 2L, W, list(), 1e-7 * c(8, 10))$estimates,
                 vector_fiml(x, 2L, W, list(), c(8, 10))$estimates, tolerance = 1e-8)
})

test_that("each component of vector ratings keeps a unit of its own", {
    # Component units far apart, with W mapped so that every disagreement
    # keeps its value.
    x <- vector_example(seed = 5)
    W <- matrix(c(1, 0.3, 0.3, 2), 2)
    ranges <- c(8, 10)
    b <- c(1e3, 1e-2)
    a <- c(1e7, -4)
    mapped <- sweep(sweep(x, 2, rep(b, 3), "*"), 2, rep(a, 3), "+")
    mapped_W <- W / outer(b, b)
    for (model in unit_models) {
        for (given in c(FALSE, TRUE)) {
            label <- sprintf("%s/%s, ranges %s", model$covariance, model$mean, given)
            reference <- vector_fiml(x, 2L, W, model, if (given) ranges else numeric(0))
            fit <- without_warning(vector_fiml(mapped, 2L, mapped_W, model,
                                               if (given) b * ranges else numeric(0)), label)
            expect_mapped_fit(fit, reference, rep(b, 3), rep(a, 3), label)
        }
    }
})

test_that("complete ratings far from zero keep the moment estimator's coefficients", {
    set.seed(7)
    x <- matrix(rnorm(150), 50, 3)
    moment <- rcpp_kappa_quadratic(x, 1:5)$estimates
    for (offset in c(0, 1e7, 1e8)) {
        # x + 1e8 keeps x to about 1e-8.
        shifted <- x + offset
        fit <- without_warning(quadratic_fiml(shifted, offset + 1:5), offset)
        expect_equal(fit$estimates, moment, tolerance = 1e-6, label = offset)
        # A range of sqrt(24) makes the uniform chance 4, that of the points 1 to 5.
        one_component <- without_warning(vector_fiml(shifted, 1L, matrix(1), list(), sqrt(24)), offset)
        expect_equal(one_component$estimates, moment, tolerance = 1e-6, label = offset)
    }
})

test_that("ratings that differ only far behind the decimal point fit as their differences do", {
    set.seed(11)
    noise <- matrix(rnorm(120), 40, 3) + rnorm(40)
    noise[runif(120) < 0.2 & col(noise) > 1] <- NA
    for (model in unit_models) {
        reference <- quadratic_fiml(noise, NULL, model)
        fit <- without_warning(quadratic_fiml(3 + 1e-10 * noise, NULL, model), model$covariance)
        # 3 + 1e-10 x keeps about six digits of x.
        expect_equal(fit$estimates, reference$estimates, tolerance = 1e-4)
        expect_lt(abs(fit$iterations - reference$iterations), reference$iterations)
    }
})

test_that("vector ratings near 1e9 with ranges of 4 fit under variance components and a common mean", {
    # The arguments of a hostile-sweep call that ran out of iterations and
    # then failed: 40 subjects, 4 raters of 3 components near 1e9 with a
    # spread of about 1e6, 94 ratings missing.
    set.seed(293)
    x <- matrix(rnorm(480) * 1e6 + 1e9, 40, 12)
    x[sample.int(480, 94)] <- NA
    control <- list(covariance = "variance_components", mean = "equal")
    fit <- without_warning(vector_fiml(x, 3L, diag(3), control, c(4, 4, 4)), "sweep call")
    expect_true(fit$converged)
    expect_lt(fit$iterations, 1000)
    expect_true(all(is.finite(fit$estimates)) && all(is.finite(fit$vcov)))
    # Ranges of 4 against a spread of 1e6 leave only the uniform coefficient
    # far below zero; the others are those of the ratings in units of 1e6.
    small <- vector_fiml((x - 1e9) / 1e6, 3L, diag(3), control, c(4, 4, 4) / 1e6)
    expect_equal(fit$estimates, small$estimates, tolerance = 1e-8)
})

# ML fit of y_ij = mu_j + u_i + e_ij (free rater means, or one mean common
# to all raters; var(u) = r * s, var(e) = s) by direct maximisation of the
# observed-data likelihood: for a given ratio r the means are the GLS
# solution and s is closed-form, and the profile likelihood's derivative in r
# is found to zero.
compound_symmetry_ml <- function(y, common = FALSE) {
    seen <- is.finite(y)
    Y <- ifelse(seen, y, 0)
    k <- rowSums(seen)
    N <- sum(k)
    X <- if (common) matrix(1, ncol(y)) else diag(ncol(y))  # mu = X beta
    profile <- function(r) {
        w <- r / (1 + k * r)  # W_i^-1 = I - w_i J for W_i = I + r J
        A <- diag(colSums(seen)) - crossprod(seen, w * seen)
        b <- colSums(Y) - crossprod(seen, w * rowSums(Y))
        mu <- (X %*% solve(crossprod(X, A %*% X), crossprod(X, b)))[, 1]
        e <- Y - sweep(seen, 2, mu, "*")
        s <- rowSums(e)
        Q <- sum(e^2) - sum(w * s^2)
        list(mu = mu, s = Q / N, slope = N * sum((s / (1 + k * r))^2) / Q - sum(k / (1 + k * r)))
    }
    r <- exp(uniroot(function(t) profile(exp(t))$slope, c(-20, 20), tol = 1e-14)$root)
    fit <- profile(r)
    list(mu = fit$mu, Sigma = fit$s * (r + diag(ncol(y))))
}

# ML fit of R raters of K components, y_i ~ N(mu, J_R (x) G + I_R (x) E) with
# free column means, by direct maximisation of the observed-data likelihood:
# the means are the GLS solution for a given covariance, and nlminb searches
# the Cholesky factors of G and E with the gradient of -2 log L, which is
# <Gamma, dSigma> for Gamma = sum_i S_i^-1 - S_i^-1 r_i r_i' S_i^-1 over each
# subject's observed block S_i and residual r_i.
block_components_ml <- function(y, K) {
    L <- ncol(y)
    R <- L / K
    seen <- is.finite(y)
    groups <- split(seq_len(nrow(y)), apply(seen, 1, paste, collapse = ""))
    groups <- lapply(groups, function(rows) list(O = which(seen[rows[1], ]), rows = rows))
    lower <- lower.tri(diag(K), diag = TRUE)
    half <- sum(lower)
    factor_of <- function(values) replace(matrix(0, K, K), lower, values)
    fit_at <- function(theta) {
        G_root <- factor_of(theta[seq_len(half)])
        E_root <- factor_of(theta[half + seq_len(half)])
        Sigma <- kronecker(matrix(1, R, R), tcrossprod(G_root)) + kronecker(diag(R), tcrossprod(E_root))
        A <- matrix(0, L, L)
        b <- numeric(L)
        for (g in groups) {
            W <- solve(Sigma[g$O, g$O])
            A[g$O, g$O] <- A[g$O, g$O] + length(g$rows) * W
            b[g$O] <- b[g$O] + W %*% colSums(y[g$rows, g$O, drop = FALSE])
        }
        mu <- solve(A, b)
        value <- 0
        Gamma <- matrix(0, L, L)
        for (g in groups) {
            S <- Sigma[g$O, g$O]
            W <- solve(S)
            Z <- sweep(y[g$rows, g$O, drop = FALSE], 2, mu[g$O]) %*% W
            value <- value + length(g$rows) * determinant(S)$modulus + sum(Z %*% S * Z)
            Gamma[g$O, g$O] <- Gamma[g$O, g$O] + length(g$rows) * W - crossprod(Z)
        }
        blocks <- function(r, s) Gamma[(r - 1) * K + seq_len(K), (s - 1) * K + seq_len(K)]
        on_G <- Reduce(`+`, lapply(seq_len(R), function(r) Reduce(`+`, lapply(seq_len(R), blocks, r = r))))
        on_E <- Reduce(`+`, lapply(seq_len(R), function(r) blocks(r, r)))
        list(mu = mu, Sigma = Sigma, value = value,
             gradient = c((2 * on_G %*% G_root)[lower], (2 * on_E %*% E_root)[lower]))
    }
    theta <- nlminb(c(diag(K)[lower], diag(K)[lower]), function(theta) fit_at(theta)$value,
                    function(theta) fit_at(theta)$gradient, control = list(eval.max = 5000, iter.max = 2000))$par
    # The search stops where -2 log L no longer changes in its last digits;
    # Newton steps on the gradient, with the Hessian from its differences,
    # take the rest of the way.
    for (step in 1:3) {
        H <- sapply(seq_along(theta), function(j) {
            e <- replace(0 * theta, j, 1e-5)
            (fit_at(theta + e)$gradient - fit_at(theta - e)$gradient) / 2e-5
        })
        theta <- theta - solve((H + t(H)) / 2, fit_at(theta)$gradient)
    }
    fit_at(theta)
}

# The three quadratic coefficients of a normal model of R raters of K
# components, weights W, with uniform chance c.
quadratic_coefficients <- function(mu, Sigma, c, W = matrix(1)) {
    R <- length(mu) / nrow(W)
    S <- sum(kronecker(matrix(1, R, R), W) * Sigma)
    T <- sum(kronecker(diag(R), W) * Sigma)
    D <- drop(t(mu) %*% kronecker(diag(R) - 1 / R, W) %*% mu)
    O <- S - T
    c(O / ((R - 1) * T + R * D), (O - D) / ((R - 1) * (T + D)), 1 - 2 / (R - 1) * (T + D - S / R) / c)
}

test_that("a rater who never or barely varies fits under variance components in any unit", {
    set.seed(29)
    n <- 80
    x <- matrix(rnorm(4 * n), n, 4) + rnorm(n)
    x[, 4] <- 1
    x[sample.int(4 * n, 30)] <- NA
    x[rowSums(is.finite(x)) == 0, 4] <- 1
    # Three raters with a subject effect and a fourth who rates 0.3, some
    # missing ratings by the first.
    set.seed(29)
    n <- 40
    y <- cbind(matrix(rnorm(3 * n), n, 3) + rnorm(n), 0.3)
    y[c(3, 11, 19), 1] <- NA
    drift <- rnorm(n)
    with_fourth <- function(rater) cbind(y[, 1:3], rater)
    every_unit <- rbind(as.matrix(expand.grid(b = c(1, 1e-3, 1e-5), a = c(0, 0.1, 1, 7, 100, 1e4, 1e6))),
                        c(1e-2, 1e4))
    own_and_far <- rbind(c(1, 0), c(1e-2, 1e4))
    # Each case's ratings x, fitted as a + b x in the units (b, a) given.
    cases <- list(
        list(label = "rater 4 always 1", x = x, units = every_unit),
        list(label = "rater 4 at 0.3, once 0.1 + 0.2", x = with_fourth(replace(y[, 4], 5, 0.1 + 0.2)),
             units = rbind(c(1, 0))),
        list(label = "rater 4 at 2 + 1e-6 N(0, 1)", x = with_fourth(2 + 1e-6 * drift), units = own_and_far),
        list(label = "rater 4 at 2 + 1e-9 N(0, 1)", x = with_fourth(2 + 1e-9 * drift), units = own_and_far)
    )
    control <- list(covariance = "variance_components")
    for (case in cases) {
        for (u in seq_len(nrow(case$units))) {
            b <- case$units[u, 1]
            a <- case$units[u, 2]
            label <- sprintf("%s, a = %g, b = %g", case$label, a, b)
            ratings <- a + b * case$x
            fit <- without_warning(quadratic_fiml(ratings, NULL, control), label)
            # a + b x rounds x; these are the ratings held, in the unit of x
            # (the fitted means, near a, keep no more of them than the ratings do).
            held <- (ratings - a) / b
            expect_equal(fit$estimates, quadratic_fiml(held, NULL, control)$estimates,
                         tolerance = 1e-8, label = label)
            ml <- compound_symmetry_ml(held)
            expect_equal(fit$estimates,
                         quadratic_coefficients(ml$mu, ml$Sigma, diff(range(held, na.rm = TRUE))^2 / 6),
                         tolerance = 1e-8, label = label)
            expect_equal(fit$Sigma / b^2, ml$Sigma, tolerance = 1e-8, label = label)
        }
    }
})

test_that("a component of one rater that barely varies fits under variance components", {
    x <- vector_example(n = 100)
    W <- matrix(c(1, 0.3, 0.3, 2), 2)
    ranges <- c(8, 10)
    control <- list(covariance = "variance_components", tol = 1e-11)
    rated <- is.finite(x[, 6])
    set.seed(3)
    drift <- rnorm(nrow(x))
    for (scale in c(1e-15, 1e-12, 1e-9, 1e-6)) {
        x[, 6] <- ifelse(rated, 4 + scale * drift, NA)
        label <- sprintf("component varying by %g", scale)
        fit <- without_warning(vector_fiml(x, 2L, W, control, ranges), label)
        ml <- block_components_ml(x, 2L)
        expect_lt(max(abs(ml$gradient)), 1e-8)
        expect_equal(fit$estimates, quadratic_coefficients(ml$mu, ml$Sigma, sum(diag(W) * ranges^2 / 6), W),
                     tolerance = 1e-9, label = label)
        expect_equal(fit$Sigma, ml$Sigma, tolerance = 1e-9, label = label)
    }
})

test_that("many raters who each rate three subjects fit variance components at the likelihood's maximum", {
    # Each subject's observed block is 3 x 3 and a rater's mean rests on a
    # handful of ratings, so the means and the subject effect are only found
    # together, through the subjects the raters share.
    set.seed(41)
    n <- 150
    R <- 30
    y <- outer(rnorm(n, sd = 1.5), 0.3 * seq_len(R) + rnorm(R), "+") + matrix(rnorm(n * R), n, R)
    seen <- t(replicate(n, seq_len(R) %in% sample.int(R, 3)))
    y[!seen] <- NA
    # Every rater reaches the first through shared subjects, else the free
    # means would not all be identified.
    linked <- crossprod(seen) > 0
    reached <- seq_len(R) == 1
    for (step in seq_len(R)) reached <- drop(linked %*% reached) > 0
    expect_true(all(reached))
    chance <- diff(range(y, na.rm = TRUE))^2 / 6
    for (mean in c("free", "common")) {
        # A tight tol leaves the EM far closer to the maximum than the
        # tolerance below.
        fit <- quadratic_fiml(y, NULL, list(covariance = "variance_components", mean = mean, tol = 1e-12))
        ml <- compound_symmetry_ml(y, common = mean == "common")
        expect_true(fit$converged, label = mean)
        expect_equal(fit$mu, ml$mu, tolerance = 1e-8, label = mean)
        expect_equal(fit$Sigma, ml$Sigma, tolerance = 1e-8, label = mean)
        expect_equal(fit$estimates, quadratic_coefficients(ml$mu, ml$Sigma, chance), tolerance = 1e-8,
                     label = mean)
    }
})
