/*
 * Turns how often raters and rater pairs were observed into reciprocal-share weights.
 * compute_inverse_weights takes the counts from the 0/1 matrix and hands them to
 * inverse_weights_from_counts, which does the division. The mode decides how far that goes: none
 * keeps unit weights, gwet replaces the rater weights, anything else the pair weights too.
 */
#include "moment/inverse_weights.h"
#include "core/thresholds.h"

namespace zentroval::detail {

Result<InverseWeights> inverse_weights_from_counts(const Eigen::VectorXi& rater_counts,
                                                   const Eigen::MatrixXi& pair_counts, int n,
                                                   Reweighting mode) {
    const auto R = static_cast<Eigen::Index>(rater_counts.size());
    InverseWeights weights{Eigen::VectorXd::Ones(R), Eigen::MatrixXd::Ones(R, R)};
    if (mode == Reweighting::none) {
        return weights;
    }
    const double subjects = static_cast<double>(n);
    const Eigen::VectorXd share = rater_counts.cast<double>() / subjects;
    // minCoeff needs a non-empty vector, hence the size test; the check must precede the
    // reciprocal below.
    if (share.size() > 0 && share.minCoeff() < kChanceZero) {
        return Error::rater_zero_observations;
    }
    weights.rater = share.cwiseInverse();
    if (mode == Reweighting::gwet) {
        return weights;
    }
    const Eigen::MatrixXd co_observed = pair_counts.cast<double>() / subjects;
    // A pair with no shared subjects gets 0, not infinity. With n = 10 and 4 shared subjects the
    // weight is 1 / 0.4 = 2.5.
    weights.pair = co_observed.unaryExpr([](double p) { return p > kChanceZero ? 1.0 / p : 0.0; });
    return weights;
}

Result<InverseWeights> compute_inverse_weights(const Eigen::Ref<const Eigen::MatrixXi>& observed,
                                               int n, int R, Reweighting mode) {
    if (mode == Reweighting::none) {
        // The zero counts only carry R, which sizes the unit weights.
        return inverse_weights_from_counts(Eigen::VectorXi::Zero(R), Eigen::MatrixXi(), n, mode);
    }
    // Counts are summed as ints, which is exact, so no double copy of the
    // n by R observation matrix is needed.
    const Eigen::VectorXi rater_counts = observed.colwise().sum().transpose();
    const Eigen::MatrixXi pair_counts =
        mode == Reweighting::gwet ? Eigen::MatrixXi() : Eigen::MatrixXi(observed.transpose() * observed);
    return inverse_weights_from_counts(rater_counts, pair_counts, n, mode);
}

}  // namespace zentroval::detail
