#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/options.h"
#include "core/result.h"
#include "likelihood/covariance_projection.h"
#include "likelihood/normal_patterns.h"
#include "likelihood/rating_unit.h"

namespace zentroval::detail {

// Normal ML fit of ratings missing at random. data holds the subjects with at
// least one finite rating, in input order; the pattern rows index data.
struct NormalEmFit {
    Eigen::VectorXd mu;
    Eigen::MatrixXd Sigma;
    VarianceComponents model;  // G and E of Sigma under variance components, else empty
    std::vector<MissingPattern> patterns;
    Eigen::MatrixXd data;
    std::int32_t iterations = 0;
    bool converged = false;
};

// EM on the per-pattern statistics, run on the ratings standardized by their
// unit, which makes it and its convergence test blind to the unit.
// The record comes back in the ratings' own unit. covariance and mean take CovarianceModel
// and MeanModel values; components (per rater) matters only under variance
// components, where the common mean is one mean per component shared by all
// raters. Running out of iterations is converged == false, not an error.
Result<NormalEmFit> fit_normal_em(const Eigen::Ref<const Eigen::MatrixXd>& ratings, int max_iter,
                                  double tol, std::int32_t covariance, std::int32_t mean,
                                  int components);

// The same fit with the unit given, the record left in the standardized unit:
// data, patterns, mu and Sigma all refer to the standardized ratings.
Result<NormalEmFit> fit_standardized_normal_em(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                               const RatingUnit& unit, int max_iter, double tol,
                                               std::int32_t covariance, std::int32_t mean,
                                               int components);

// Sums over subjects of the conditional first and second moments of every
// column given the observed ratings, under the saturated model. A block that
// does not invert is that block's error.
Check compute_expected_moments(const std::vector<MissingPattern>& patterns,
                               const Eigen::VectorXd& mu, const Eigen::MatrixXd& Sigma,
                               Eigen::VectorXd& T1, Eigen::MatrixXd& T2);

}  // namespace zentroval::detail
