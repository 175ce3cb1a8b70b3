#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/result.h"
#include "loss/continuous_loss.h"

namespace zentroval {

// Ratings: subjects by raters; a rating is missing exactly when it is not
// finite. Estimates: (rater-specific chance, pooled chance).
using ContinuousRatings = Eigen::Ref<const Eigen::MatrixXd>;

Result<Estimation> estimate_available_continuous(const ContinuousRatings& ratings,
                                                 loss::ContinuousLoss loss);

namespace research {

Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings,
                                           loss::ContinuousLoss loss);
Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings,
                                            loss::ContinuousLoss loss);

}  // namespace research
}  // namespace zentroval
