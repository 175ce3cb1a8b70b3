#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/result.h"
#include "moment/rating_scale.h"

namespace zentroval {

namespace detail {

// Available-case moments of continuous ratings and the per-subject influence
// values of the statistics S (sum of all covariances), T (their trace) and
// D (spread of the rater means), in that column order.
struct QuadraticMoments {
    Eigen::MatrixXd influence;
    Eigen::VectorXd means;
    Eigen::MatrixXd covariance;
    int rater_count = 0;
};

// observed: n by R, 1 where the rating is finite. Refuses a rater without
// ratings and a rater pair without a common subject. The moments are those
// of the ratings standardized by `scale` (by default the ratings as given).
Result<QuadraticMoments> compute_quadratic_moments(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                                   const Eigen::Ref<const Eigen::MatrixXi>& observed,
                                                   int n, const RatingScale& scale = RatingScale{});

// Uniform chance disagreement of a scale of points: twice their population
// variance, the expected squared difference of two independent draws. It is
// formed from the points standardized by their own span, where it can
// neither overflow nor underflow, and carried into another unit by the ratio
// of the two half ranges.
struct PointChance {
    double chance = 0.0;      // of the standardized points
    double half_range = 0.5;  // of the points' span

    // The chance in the unit of values standardized by a half range h.
    double in_unit(double h) const {
        const double ratio = half_range / h;
        return chance * ratio * ratio;
    }
};

PointChance point_chance(const Eigen::Ref<const Eigen::VectorXd>& scale_values);

}  // namespace detail

namespace research {

// Rater-specific, pooled and uniform-chance quadratic agreement, in that order;
// the uniform chance comes from the points of the rating scale.
Result<Estimation> estimate_quadratic(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                      const Eigen::Ref<const Eigen::VectorXd>& scale_values);

}  // namespace research

}  // namespace zentroval
