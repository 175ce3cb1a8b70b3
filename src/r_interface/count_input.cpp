/*
 * Prepares a count table for estimation: it checks the column count, scores the columns, and
 * builds the weight matrix from those scores while leaving the counts in R's memory.
 */
#include "r_interface/count_input.h"

#include <cstdint>

#include "core/checked_size.h"
#include "r_interface/categorical_input.h"
#include "r_interface/messages.h"
#include "r_interface/numeric_arguments.h"

namespace zentroval::r_interface {

namespace {

Eigen::VectorXd column_scores(const Rcpp::Nullable<Rcpp::NumericVector>& values, int K) {
    if (values.isNull()) {
        // Three columns get scores 1, 2, 3.
        return Eigen::VectorXd::LinSpaced(K, 1.0, static_cast<double>(K));
    }
    const Rcpp::NumericVector given = coerced_vector<REALSXP>(values.get());
    if (given.size() != K) {
        Rcpp::stop(message::values_length_columns);
    }
    // Copied into an owned vector on return, as `given` goes out of scope here.
    return Eigen::Map<const Eigen::VectorXd>(given.begin(), K);
}

}  // namespace

CountInput prepare_count_input(const Rcpp::IntegerMatrix& counts, const std::string& weight_type,
                               const Rcpp::Nullable<Rcpp::NumericVector>& values) {
    const int K = counts.ncol();
    // Rejects an empty table before K is cast to unsigned and used as a size.
    if (K < 1) {
        Rcpp::stop(message::no_category_column);
    }
    // The K by K weights dwarf everything else: sized before anything is made.
    detail::require_memory(detail::checked_product(static_cast<std::uint64_t>(K), static_cast<std::uint64_t>(K)),
                           sizeof(double));
    const Eigen::VectorXd scores = column_scores(values, K);
    return {Eigen::Map<const Eigen::MatrixXi>(counts.begin(), counts.nrow(), K),
            make_weight_matrix(K, weight_type, scores)};
}

}  // namespace zentroval::r_interface
