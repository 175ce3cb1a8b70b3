# Thin entry points to the registered native routines, in the form Rcpp's
# attribute compiler writes them.

rcpp_kappa_raw <- function(ratings, method, weight_type, values, control, categories) {
    .Call(`_zentroval_rcpp_kappa_raw`, ratings, method, weight_type, values, control, categories)
}

rcpp_kappa_delete_one <- function(ratings, weight_type, values, categories) {
    .Call(`_zentroval_rcpp_kappa_delete_one`, ratings, weight_type, values, categories)
}

rcpp_kappa_fiml_multi <- function(ratings, weight_types, values, control, categories) {
    .Call(`_zentroval_rcpp_kappa_fiml_multi`, ratings, weight_types, values, control, categories)
}

rcpp_kappa_fiml_counts <- function(counts, weight_type, values, m, control) {
    .Call(`_zentroval_rcpp_kappa_fiml_counts`, counts, weight_type, values, m, control)
}

rcpp_kappa_quadratic <- function(ratings, scale_values) {
    .Call(`_zentroval_rcpp_kappa_quadratic`, ratings, scale_values)
}

rcpp_kappa_counts <- function(counts, weight_type, values) {
    .Call(`_zentroval_rcpp_kappa_counts`, counts, weight_type, values)
}

rcpp_kappa_counts_delete_one <- function(counts, weight_type, values) {
    .Call(`_zentroval_rcpp_kappa_counts_delete_one`, counts, weight_type, values)
}

rcpp_kappa_continuous <- function(ratings, method, weight_type) {
    .Call(`_zentroval_rcpp_kappa_continuous`, ratings, method, weight_type)
}

rcpp_kappa_continuous_delete_one <- function(ratings, weight_type) {
    .Call(`_zentroval_rcpp_kappa_continuous_delete_one`, ratings, weight_type)
}

rcpp_kappa_vector <- function(ratings, components, method, loss, weights) {
    .Call(`_zentroval_rcpp_kappa_vector`, ratings, components, method, loss, weights)
}

rcpp_kappa_gwise_categorical <- function(codes, distance, method, g, max_tuples, control) {
    .Call(`_zentroval_rcpp_kappa_gwise_categorical`, codes, distance, method, g, max_tuples, control)
}

rcpp_kappa_gwise_continuous <- function(ratings, distance, method, g, max_tuples) {
    .Call(`_zentroval_rcpp_kappa_gwise_continuous`, ratings, distance, method, g, max_tuples)
}
