#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

namespace zentroval::r_interface {

// A count table as the estimators read it, with its agreement weights.
struct CountInput {
    Eigen::MatrixXi counts;
    Eigen::MatrixXd weights;
};

// The first steps of every count-table routine: at least one category column,
// scores 1 to K unless given, weights by name. Signs and row sums are left to
// the estimators.
CountInput prepare_count_input(const Rcpp::IntegerMatrix& counts, const std::string& weight_type,
                               const Rcpp::Nullable<Rcpp::NumericVector>& values);

}  // namespace zentroval::r_interface
