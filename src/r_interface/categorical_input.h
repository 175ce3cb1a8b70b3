#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

namespace zentroval::r_interface {

// Raw R labels turned into category indices (-1 missing) with scores and weights.
struct CategoricalInput {
    Eigen::MatrixXi ratings;
    Eigen::MatrixXd weights;
    Eigen::VectorXd values;
    int category_count = 0;
};

CategoricalInput prepare_categorical_input(const Rcpp::IntegerMatrix& ratings,
                                           const std::string& weight_type,
                                           const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                           const Rcpp::Nullable<Rcpp::IntegerVector>& categories);

// Looks the name up in the weight-scheme table; an unknown name or a builder
// error stops the call.
Eigen::MatrixXd make_weight_matrix(int K, const std::string& weight_type, const Eigen::VectorXd& values);

}  // namespace zentroval::r_interface
