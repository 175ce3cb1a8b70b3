#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include "core/estimation.h"

namespace zentroval::r_interface {

Rcpp::NumericVector to_r_vector(const Eigen::VectorXd& values);
Rcpp::NumericMatrix to_r_matrix(const Eigen::MatrixXd& values);

Rcpp::List make_estimation_list(const Estimation& estimation);
Rcpp::List make_delete_one_list(const KappaDeleteOneEstimation& estimation);
Rcpp::List make_normal_fiml_list(const NormalFimlEstimation& estimation);

}  // namespace zentroval::r_interface
