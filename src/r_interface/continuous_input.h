#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

#include "loss/continuous_loss.h"

namespace zentroval::r_interface {

// Continuous ratings (every non-finite value missing), read where R holds
// them, with the range of the finite ones, which scales the losses.
struct ContinuousInput {
    Eigen::Map<const Eigen::MatrixXd> ratings;
    double lower = 0.0;
    double upper = 0.0;
};

// Stops with "All ratings are missing." when no rating is finite. The view
// is valid while `ratings` lives.
ContinuousInput prepare_continuous_input(const Rcpp::NumericMatrix& ratings);

// Looks the name up in the continuous loss table; an unknown name stops with
// `unknown_prefix` followed by the name (the routines word it differently).
loss::ContinuousLoss make_continuous_loss(const std::string& weight_type, double lower,
                                          double upper, const char* unknown_prefix);

}  // namespace zentroval::r_interface
