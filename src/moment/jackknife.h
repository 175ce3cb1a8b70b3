#pragma once

#include <Eigen/Dense>

#include "core/result.h"

namespace zentroval::research {

// Jackknife covariance ((n - 1) / n) Y'Y of n delete-one replicate rows, Y the
// column-centred replicates. A non-finite replicate (a NaN coefficient
// included) is refused rather than spread over the whole matrix.
Result<Eigen::MatrixXd> jackknife_covariance(const Eigen::Ref<const Eigen::MatrixXd>& replicates);

}  // namespace zentroval::research
