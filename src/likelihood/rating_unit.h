#pragma once

#include <Eigen/Dense>

namespace zentroval::detail {

// The unit the normal-theory fits work in: each component's finite ratings
// are centred by their mean and divided by their standard deviation, so that
// the EM, its convergence test and every threshold on a covariance see the
// same numbers whatever unit the ratings came in. Column j of the ratings
// belongs to component j mod K.
struct RatingUnit {
    Eigen::VectorXd location;  // per component
    Eigen::VectorXd scale;     // per component, positive; 1 when the ratings do not vary
    Eigen::VectorXd spread;    // largest minus smallest rating over scale; NaN without a rating
};

RatingUnit measure_rating_unit(const Eigen::Ref<const Eigen::MatrixXd>& ratings, int K);

// In place, every finite rating becomes (x - location) / scale of its
// component; missing ones stay as they are.
void standardize_ratings(Eigen::MatrixXd& ratings, const RatingUnit& unit);

// Means and covariance fitted to standardized ratings, taken back to the
// ratings' own unit.
void restore_rating_unit(Eigen::VectorXd& mu, Eigen::MatrixXd& Sigma, const RatingUnit& unit);

}  // namespace zentroval::detail
