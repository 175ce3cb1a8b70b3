#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/label_codes.h"
#include "core/options.h"
#include "core/result.h"
#include "loss/continuous_loss.h"

namespace zentroval {

// Full-sample coefficients of complete data with one replicate per deleted
// subject. Every replicate is the full-sample totals minus the deleted
// subject's share; nothing is re-estimated on n - 1 subjects. Each family's
// replicates are built beside its estimator from the same chance sums: codes
// in categorical_moments.cpp, counts in count_moments.cpp.

// Continuous ratings: coefficients (pair, pool). Every rating must be finite.
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, loss::ContinuousLoss loss);

// Category codes 0 to K - 1 (no missing code): coefficients (pair, pool, unif).
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights);
// The same reading labels in place.
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights);

// Count table, subjects by categories: coefficients (pool, unif).
Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    CountWeighting weighting);

namespace detail {

// L = 1 - W for a finite square agreement-weight matrix W.
Result<Eigen::MatrixXd> make_loss_matrix(const Eigen::Ref<const Eigen::MatrixXd>& weights);

// (De_pair, De_pool, De_unif) from the rater-by-category counts of `subjects`
// subjects; in the pair term the lower-numbered rater gives the row of L.
Eigen::Vector3d compute_chance_from_rater_counts(const Eigen::Ref<const Eigen::MatrixXd>& counts,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& loss,
                                                 int subjects);

// R (R - 1) / 2.
double rater_pairs(Eigen::Index R);

// Item disagreements are reported only for losses within [0, 1], up to rounding.
bool within_unit_range(double lowest, double highest);

// Coefficients of the full sample and of every replicate, in the order of the
// chance disagreements.
KappaDeleteOneEstimation assemble_delete_one(double observed, Eigen::VectorXd chance,
                                             const Eigen::VectorXd& observed_without,
                                             Eigen::MatrixXd chance_without, Eigen::VectorXd item);

}  // namespace detail

}  // namespace zentroval
