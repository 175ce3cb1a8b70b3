# Thin entry points to the registered native routines, in the form Rcpp's
# attribute compiler writes them.

rcpp_kappa_raw <- function(ratings, method, weight_type, values, control, categories) {
    .Call(`_zentroval_rcpp_kappa_raw`, ratings, method, weight_type, values, control, categories)
}

rcpp_kappa_fiml_multi <- function(ratings, weight_types, values, control, categories) {
    .Call(`_zentroval_rcpp_kappa_fiml_multi`, ratings, weight_types, values, control, categories)
}
