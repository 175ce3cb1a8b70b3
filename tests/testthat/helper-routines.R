# The registered routines with the defaults the tests use.
raw <- function(ratings, method = "available", weights = "identity", values = NULL,
                control = list(), categories = NULL) {
    rcpp_kappa_raw(ratings, method, weights, values, control, categories)
}

delete_one <- function(ratings, weights = "identity", values = NULL, categories = NULL) {
    rcpp_kappa_delete_one(ratings, weights, values, categories)
}

counts_delete_one <- function(counts, weights = "identity", values = NULL) {
    rcpp_kappa_counts_delete_one(counts, weights, values)
}

continuous_delete_one <- function(ratings, weights = "identity") {
    rcpp_kappa_continuous_delete_one(ratings, weights)
}

fiml_multi <- function(ratings, weight_types, values = NULL, control = list(), categories = NULL) {
    rcpp_kappa_fiml_multi(ratings, weight_types, values, control, categories)
}

fiml_counts <- function(counts, m, weights = "identity", values = NULL, control = list()) {
    rcpp_kappa_fiml_counts(counts, weights, values, m, control)
}

counts_fit <- function(counts, weights = "identity", values = NULL) {
    rcpp_kappa_counts(counts, weights, values)
}

continuous <- function(ratings, method = "available", weights = "identity") {
    rcpp_kappa_continuous(ratings, method, weights)
}

vector_kappa <- function(ratings, components = 2L, method = "pairwise", loss = "absolute",
                         weights = c(1, 2)) {
    rcpp_kappa_vector(ratings, components, method, loss, weights)
}

quadratic_fiml <- function(ratings, scale_values = NULL, control = list()) {
    rcpp_kappa_quadratic_fiml(ratings, scale_values, control)
}

vector_fiml <- function(ratings, components, weight_matrix = diag(components), control = list(),
                        ranges = numeric(0)) {
    rcpp_kappa_vector_quadratic_fiml(ratings, components, weight_matrix, control, ranges)
}
