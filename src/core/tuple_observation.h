#pragma once

#include <Eigen/Dense>

#include "core/result.h"

namespace zentroval::detail {

// Every g-subset of the raters must have rated some subject together, else
// the g-wise coefficients are not identified. observed: subjects by raters,
// non-zero where the rating is present; g: the effective g.
Check require_complete_tuple_observation(const Eigen::Ref<const Eigen::MatrixXi>& observed, int g);

}  // namespace zentroval::detail
