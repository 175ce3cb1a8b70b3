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

namespace detail {

struct ChanceMoments;

// Adds the loss sums of the chance statistics (rater weights as given, every
// term scaled by 1) by sorting, for the losses whose sums allow it; false,
// with nothing added, for the others.
bool add_sorted_loss_sums(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                          const Eigen::VectorXd& rater_weights, ChanceMoments& chance);

}  // namespace detail

namespace research {

Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings,
                                           loss::ContinuousLoss loss);
Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings,
                                            loss::ContinuousLoss loss);

}  // namespace research
}  // namespace zentroval
