#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "loss/gwise_distance.h"
#include "moment/gwise_enumeration.h"

// G-wise agreement of category codes: a g-ary distance averaged over all
// g-subsets of the raters, corrected for chance from rater-specific and from
// pooled category distributions. ratings: subjects by raters, codes 0 .. K-1
// (K the distance's category_count) and -1 for a missing rating. Estimates:
// (rater-specific chance, pooled chance).

namespace zentroval {

// Missing ratings allowed: each g-subset is averaged over the subjects that
// all its raters rated, and the influence values carry the inverse shares.
Result<Estimation> estimate_ipw_gwise(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                      loss::GwiseCategoricalDistance distance,
                                      GwiseOptions options);

namespace research {

// Complete ratings only.
Result<Estimation> estimate_gwise(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                  loss::GwiseCategoricalDistance distance, GwiseOptions options);

}  // namespace research

namespace detail {

// One g-subset of the inverse-probability estimator.
struct GwiseCombinationTerm {
    RaterList raters;
    double weight = 0.0;         // n over the subjects all its raters rated
    double observed_mean = 0.0;  // mean distance over those subjects
    double expected = 0.0;       // rater-specific chance disagreement
    Eigen::MatrixXd gradient;    // g by K: derivative in P(raters[j], k)
};

// Coefficients 1 - Do / De, each NaN (zero variance and influence) unless its
// chance exceeds 1e-9, with psi = Z J' and vcov = psi' psi / n^2. Z: subjects
// by (observed, rater-specific chance, pooled chance) influence values.
Estimation finish_gwise_estimation(double observed, double rater_chance, double pooled_chance,
                                   const Eigen::MatrixXd& Z);

// Complete-data form: d the per-subject observed disagreement; u and v per
// subject the sums over the g positions of its first-order contributions to
// the two chance terms, whose subject means are g De1 and g De2.
Estimation build_gwise_estimation(const Eigen::VectorXd& d, double rater_chance,
                                  double pooled_chance, int g, const Eigen::VectorXd& u,
                                  const Eigen::VectorXd& v);

}  // namespace detail

}  // namespace zentroval
