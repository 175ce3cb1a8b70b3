#pragma once

#include <Eigen/Dense>

namespace zentroval::detail {

// Per-subject sums of a V-statistic over all n^2 ordered subject pairs.
// The owning engine fills the sums; this record only turns them into
// first-order influence values.
struct KernelMoments {
    Eigen::VectorXd row_sums;
    Eigen::VectorXd column_sums;
    double total = 0.0;

    explicit KernelMoments(int n);
    KernelMoments(const KernelMoments&) = delete;
    KernelMoments& operator=(const KernelMoments&) = delete;

    Eigen::VectorXd influence(double theta, int n) const;
};

}  // namespace zentroval::detail
