#pragma once

#include <Eigen/Dense>

namespace zentroval::detail {

// psi' psi / n^2 for n subjects, formed from one triangle and mirrored: a
// plain product sums the two triangles in different orders, and callers rely
// on an exactly symmetric covariance.
inline Eigen::MatrixXd influence_covariance(const Eigen::Ref<const Eigen::MatrixXd>& psi) {
    const Eigen::Index p = psi.cols();
    const double n = static_cast<double>(psi.rows());
    Eigen::MatrixXd vcov = Eigen::MatrixXd::Zero(p, p);
    vcov.selfadjointView<Eigen::Lower>().rankUpdate(psi.transpose());
    vcov.triangularView<Eigen::StrictlyUpper>() = vcov.transpose();
    vcov /= n * n;
    return vcov;
}

}  // namespace zentroval::detail
