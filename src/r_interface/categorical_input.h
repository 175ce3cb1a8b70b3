#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>
#include <vector>

#include "core/label_codes.h"

namespace zentroval::r_interface {

// Raw R labels turned into category indices (-1 missing) with scores and weights.
struct CategoricalInput {
    Eigen::MatrixXi ratings;
    Eigen::MatrixXd weights;
    Eigen::VectorXd values;
    int category_count = 0;
};

// The ratings as the moment estimators read them: R's labels in place
// through a table when their range is narrow, otherwise a converted copy
// read through the identity table.
struct CategoricalLabels {
    CategoricalInput input;  // ratings stay empty while the labels are read in place
    int lowest = 0;          // the label at table[0]
    std::vector<int> table;  // category index of each label from `lowest`, -1 for none

    // Valid while `ratings`, the matrix the labels came from, lives.
    LabelCodes codes(const Rcpp::IntegerMatrix& ratings) const;
};

// Stops with the same messages, in the same order, as prepare_categorical_input.
CategoricalLabels prepare_categorical_labels(const Rcpp::IntegerMatrix& ratings,
                                             const std::string& weight_type,
                                             const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                             const Rcpp::Nullable<Rcpp::IntegerVector>& categories);

CategoricalInput prepare_categorical_input(const Rcpp::IntegerMatrix& ratings,
                                           const std::string& weight_type,
                                           const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                           const Rcpp::Nullable<Rcpp::IntegerVector>& categories);

// Looks the name up in the weight-scheme table; an unknown name or a builder
// error stops the call.
Eigen::MatrixXd make_weight_matrix(int K, const std::string& weight_type, const Eigen::VectorXd& values);

}  // namespace zentroval::r_interface
