#pragma once

#include <Eigen/Dense>

#include "core/result.h"

namespace zentroval::detail {

// The raters must form one connected co-observation graph: at least one
// subject and two raters, every rater observed, and any two raters linked by
// a chain of raters that share subjects. observed(i, r) is 0 when subject i
// has no rating by rater r; any other value marks a rating.
Check require_connected_observation(const Eigen::Ref<const Eigen::MatrixXi>& observed);

}  // namespace zentroval::detail
