#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "loss/gwise_distance.h"

namespace zentroval {

// G-wise agreement from the saturated multinomial fitted by EM to category
// codes (0 .. K-1, -1 missing): rater-specific and pooled chance, with
// covariance, influence values and diagnostics from the observed information.
Result<Estimation> estimate_fiml_gwise(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                       loss::GwiseCategoricalDistance distance,
                                       EmOptions em_options, GwiseOptions gwise_options);

}  // namespace zentroval
