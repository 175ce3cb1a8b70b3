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
// The same with psi written into caller-held storage, n by 2.
Result<Estimation> estimate_available_continuous(const ContinuousRatings& ratings, loss::ContinuousLoss loss,
                                                 PsiStorage psi);

namespace detail {

struct SubjectLossTotals;

// Adds each subject's loss sums of the chance statistics (rater weights as
// given) by sorting, for the losses whose sums allow it: `specific` gains the
// subject's row plus its column in the rater-specific statistic, `pooled` its
// row in the pooled one; `totals` takes the two totals. False, with nothing added,
// for the other losses.
bool add_sorted_loss_sums_by_subject(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                                     const Eigen::VectorXd& rater_weights, Eigen::Ref<Eigen::VectorXd> specific,
                                     Eigen::Ref<Eigen::VectorXd> pooled, SubjectLossTotals& totals);

}  // namespace detail

namespace research {

Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings,
                                           loss::ContinuousLoss loss);
Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings, loss::ContinuousLoss loss,
                                           PsiStorage psi);
Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings,
                                            loss::ContinuousLoss loss);
Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings, loss::ContinuousLoss loss,
                                            PsiStorage psi);

}  // namespace research
}  // namespace zentroval
