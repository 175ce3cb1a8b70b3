/*
 * Turns a count matrix from R into native counts and weights, runs an estimator on them, and lets
 * finish either stop with the error's message or build the R list. Both routines prepare their
 * input the same way; the likelihood one also passes m and the options read from the control list.
 */
#include <Rcpp.h>

#include <string>

#include "likelihood/count_fiml.h"
#include "moment/count_moments.h"
#include "r_interface/count_input.h"
#include "r_interface/em_options.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

Rcpp::List rcpp_kappa_counts(const Rcpp::IntegerMatrix& counts, std::string weight_type,
                             Rcpp::Nullable<Rcpp::NumericVector> values) {
    namespace ri = zentroval::r_interface;
    const ri::CountInput input = ri::prepare_count_input(counts, weight_type, values);
    // Allocated before the estimator runs, which fills its storage; with_psi then takes the same
    // matrix.
    Rcpp::NumericMatrix psi = ri::new_r_matrix(counts.nrow(), 2);
    return ri::finish(zentroval::estimate_available_counts(input.counts, input.weights, ri::psi_storage(psi)),
                      ri::with_psi(psi));
}

Rcpp::List rcpp_kappa_fiml_counts(const Rcpp::IntegerMatrix& counts, std::string weight_type,
                                  Rcpp::Nullable<Rcpp::NumericVector> values, int m,
                                  Rcpp::List control) {
    namespace ri = zentroval::r_interface;
    const ri::CountInput input = ri::prepare_count_input(counts, weight_type, values);
    const zentroval::EmOptions options = ri::parse_em_options(control);
    return ri::finish(zentroval::estimate_fiml_counts(input.counts, input.weights, m, options),
                      ri::make_estimation_list);
}
