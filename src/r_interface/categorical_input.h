#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <memory>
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

// The ratings as the moment estimators read them: labels in place through a
// table when their range is narrow, otherwise a converted copy.
class CategoricalLabels {
public:
    CategoricalInput input;  // ratings stay empty while the table is used

    CategoricalLabels();
    CategoricalLabels(CategoricalLabels&&) = default;
    ~CategoricalLabels();

    // Valid while `ratings`, the matrix the labels came from, lives.
    LabelCodes codes(const Rcpp::IntegerMatrix& ratings) const;

private:
    struct Table;
    std::unique_ptr<Table> table_;
    std::vector<int> identity_;

    friend CategoricalLabels prepare_categorical_labels(const Rcpp::IntegerMatrix&, const std::string&,
                                                        const Rcpp::Nullable<Rcpp::NumericVector>&,
                                                        const Rcpp::Nullable<Rcpp::IntegerVector>&);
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
