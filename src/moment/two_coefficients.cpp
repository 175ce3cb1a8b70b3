/*
 * Carries six moments through to two chance-corrected coefficients. chance_means turns pair totals
 * into means, moment_influence centres per-subject values on the means it is given, and
 * finish_two_coefficients chains two Jacobians, from moments to disagreements and on to
 * coefficients. The influence columns, the means and the columns of inner must share one order.
 */
#include "moment/two_coefficients.h"

#include <limits>

namespace zentroval::detail {

namespace {
constexpr double kZero = 1e-9;
}

Eigen::MatrixXd moment_influence(const Eigen::VectorXd& observed_loss,
                                 const Eigen::VectorXd& observed_weight,
                                 const ChanceMoments& chance, const Eigen::Matrix<double, 6, 1>& means,
                                 int n) {
    Eigen::MatrixXd z(n, 6);
    z.col(0) = observed_loss.array() - means[0];
    z.col(1) = observed_weight.array() - means[1];
    z.col(2) = chance.specific_loss.influence(means[2], n);
    z.col(3) = chance.specific_weight.influence(means[3], n);
    z.col(4) = chance.pooled_loss.influence(means[4], n);
    z.col(5) = chance.pooled_weight.influence(means[5], n);
    return z;
}

Eigen::Vector4d chance_means(const ChanceMoments& chance, int n) {
    // Multiplied as doubles because n * n can overflow an int, as at n = 50000.
    const double pairs = static_cast<double>(n) * static_cast<double>(n);
    return Eigen::Vector4d(chance.specific_loss.total, chance.specific_weight.total,
                           chance.pooled_loss.total, chance.pooled_weight.total) /
           pairs;
}

Estimation finish_two_coefficients(const Eigen::MatrixXd& influence,
                                   const Eigen::Matrix<double, 3, 6>& inner,
                                   const Eigen::Vector3d& disagreements) {
    const double observed = disagreements[0];
    Eigen::Vector2d estimates;
    Eigen::Matrix<double, 2, 3> outer = Eigen::Matrix<double, 2, 3>::Zero();
    for (int k = 0; k < 2; ++k) {
        const double chance = disagreements[k + 1];
        if (chance > kZero) {
            estimates[k] = 1.0 - observed / chance;
            // Derivatives of 1 - observed / chance. For observed 0.2 and chance 0.5 the estimate
            // is 0.6 and the two entries are -2 and 0.8.
            outer(k, 0) = -1.0 / chance;
            outer(k, k + 1) = observed / (chance * chance);
        } else {
            estimates[k] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    const double n = static_cast<double>(influence.rows());
    const Eigen::Matrix<double, 2, 6> m = outer * inner;
    // The columns are not recentred here, so they must already have mean zero for this to be a
    // covariance. The further division by n below gives the variance of an average.
    const Eigen::MatrixXd sigma = influence.transpose() * influence / n;
    Estimation result;
    result.estimates = estimates;
    result.vcov = m * sigma * m.transpose() / n;
    result.psi = influence * m.transpose();
    return result;
}

}  // namespace zentroval::detail
