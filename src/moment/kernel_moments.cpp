/*
 * Adds each subject's row mean and column mean, both less theta, since a subject enters ordered
 * pairs from either side.
 */
#include "moment/kernel_moments.h"

namespace zentroval::detail {

KernelMoments::KernelMoments(int n)
    : row_sums(Eigen::VectorXd::Zero(n)), column_sums(Eigen::VectorXd::Zero(n)) {}

Eigen::VectorXd KernelMoments::influence(double theta, int n) const {
    const double inv_n = 1.0 / static_cast<double>(n);
    return ((column_sums * inv_n).array() - theta) + ((row_sums * inv_n).array() - theta);
}

}  // namespace zentroval::detail
