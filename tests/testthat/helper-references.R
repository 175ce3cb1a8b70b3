# The estimators read from their definitions, by walking every pair they sum
# over, for checking values on small fixtures.

# Disagreement 1 - W of the weights named "identity", "linear" and "quadratic"
# for category scores v.
disagreement_of <- function(weights, v) {
    gap <- abs(outer(v, v, "-"))
    switch(weights,
           identity = 1 - diag(length(v)),
           linear = gap / diff(range(v)),
           quadratic = gap^2 / diff(range(v))^2)
}

# Rater-specific, pooled and uniform-chance coefficients of categorical ratings
# (category indices 1 to K, NA missing). Rater weights u and pair weights v are
# inverse shares of rated subjects: both under "ipw", raters only under "gwet".
categorical_reference <- function(codes, D, method = "available") {
    n <- nrow(codes)
    R <- ncol(codes)
    seen <- !is.na(codes)
    u <- if (method == "available") rep(1, R) else n / colSums(seen)
    v <- if (method == "ipw") n / crossprod(seen) else matrix(1, R, R)
    observed <- c(0, 0)
    specific <- c(0, 0)
    pooled <- c(0, 0)
    for (i in seq_len(n)) {
        for (r in seq_len(R)) {
            for (s in seq_len(R)) {
                if (r < s && seen[i, r] && seen[i, s]) {
                    observed <- observed + v[r, s] * c(D[codes[i, r], codes[i, s]], 1)
                }
                for (j in seq_len(n)) {
                    if (!seen[i, r] || !seen[j, s]) next
                    term <- u[r] * u[s] * c(D[codes[i, r], codes[j, s]], 1)
                    pooled <- pooled + term
                    if (r < s) specific <- specific + term
                }
            }
        }
    }
    chance <- c(specific[1] / specific[2], pooled[1] / pooled[2], mean(D))
    1 - (observed[1] / observed[2]) / chance
}

# Rater-pair and pooled coefficients of vector ratings (component c of rater a
# in column (a - 1) K + c); components of weight at most 1e-9 take no part.
vector_reference <- function(x, K, omega, loss, method = "pairwise") {
    n <- nrow(x)
    R <- ncol(x) / K
    component <- switch(loss,
                        absolute = function(a, b) abs(a - b),
                        squared = function(a, b) (a - b)^2,
                        hamming = function(a, b) as.numeric(abs(a - b) >= 1e-9))
    value <- function(i, a, c) x[i, (a - 1) * K + c]
    seen <- function(i, a, c) is.finite(value(i, a, c))
    u <- function(a, c) {
        if (method == "pairwise") 1 else n / sum(vapply(seq_len(n), seen, logical(1), a, c))
    }
    v <- function(a, b, c) {
        if (method == "pairwise") return(1)
        n / sum(vapply(seq_len(n), function(i) seen(i, a, c) && seen(i, b, c), logical(1)))
    }
    observed <- c(0, 0)
    specific <- c(0, 0)
    pooled <- c(0, 0)
    for (c in which(omega > 1e-9)) {
        for (a in seq_len(R)) {
            for (b in seq_len(R)) {
                for (i in seq_len(n)) {
                    if (a < b && seen(i, a, c) && seen(i, b, c)) {
                        w <- omega[c] * v(a, b, c)
                        observed <- observed + w * c(component(value(i, a, c), value(i, b, c)), 1)
                    }
                    for (j in seq_len(n)) {
                        if (!seen(i, a, c) || !seen(j, b, c)) next
                        w <- omega[c] * u(a, c) * u(b, c)
                        term <- w * c(component(value(i, a, c), value(j, b, c)), 1)
                        pooled <- pooled + term
                        if (a < b) specific <- specific + term
                    }
                }
            }
        }
    }
    1 - (observed[1] / observed[2]) / c(specific[1] / specific[2], pooled[1] / pooled[2])
}
