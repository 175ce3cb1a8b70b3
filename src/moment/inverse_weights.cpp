#include "moment/inverse_weights.h"
#include "core/thresholds.h"

namespace zentroval::detail {

namespace {
}

Result<InverseWeights> compute_inverse_weights(const Eigen::Ref<const Eigen::MatrixXi>& observed,
                                               int n, int R, Reweighting mode) {
    InverseWeights weights{Eigen::VectorXd::Ones(R), Eigen::MatrixXd::Ones(R, R)};
    if (mode == Reweighting::none) {
        return weights;
    }
    // Counts are summed as ints, which is exact, so no double copy of the
    // n by R observation matrix is needed.
    const double subjects = static_cast<double>(n);
    const Eigen::VectorXd share = observed.colwise().sum().transpose().cast<double>() / subjects;
    if (share.size() > 0 && share.minCoeff() < kChanceZero) {
        return Error::rater_zero_observations;
    }
    weights.rater = share.cwiseInverse();
    if (mode == Reweighting::gwet) {
        return weights;
    }
    const Eigen::MatrixXi together = observed.transpose() * observed;
    const Eigen::MatrixXd co_observed = together.cast<double>() / subjects;
    weights.pair = co_observed.unaryExpr([](double p) { return p > kChanceZero ? 1.0 / p : 0.0; });
    return weights;
}

}  // namespace zentroval::detail
