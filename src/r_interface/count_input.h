#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

namespace zentroval::r_interface {

// A count table (subjects by categories) with its agreement weights. The
// counts are R's, read in place: valid while the R matrix lives.
struct CountInput {
    Eigen::Map<const Eigen::MatrixXi> counts;
    Eigen::MatrixXd weights;
};

// Shared first steps of the count-table routines. The counts are taken
// unchecked: the estimators judge them. Without scores the columns are
// scored 1 to K.
CountInput prepare_count_input(const Rcpp::IntegerMatrix& counts, const std::string& weight_type,
                               const Rcpp::Nullable<Rcpp::NumericVector>& values);

}  // namespace zentroval::r_interface
