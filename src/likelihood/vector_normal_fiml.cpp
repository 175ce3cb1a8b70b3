#include "likelihood/vector_normal_fiml.h"

#include <cmath>

#include "core/thresholds.h"
#include "likelihood/normal_fiml.h"

namespace zentroval {

namespace detail {

namespace {

// W may differ from its transpose by rounding, and may fall below positive
// semi-definite by about this much, before it is refused.
constexpr double kSymmetryTolerance = 1e-10;
constexpr double kEigenvalueTolerance = -1e-8;

Check require_weight_matrix(const Eigen::Ref<const Eigen::MatrixXd>& W, int K) {
    if (W.rows() != K || W.cols() != K || !W.allFinite()) {
        return Error::dimension_mismatch;
    }
    if ((W - W.transpose()).cwiseAbs().maxCoeff() > kSymmetryTolerance) {
        return Error::invalid_argument;
    }
    const Eigen::MatrixXd symmetric = (W + W.transpose()) / 2.0;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetric, Eigen::EigenvaluesOnly);
    if (eigen.info() != Eigen::Success) {
        return Error::numerical_error;
    }
    if (eigen.eigenvalues()(0) < kEigenvalueTolerance) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// sum_k Ws(k, k) d_k^2 / 6 in the standardized unit, with Ws the weights of
// the standardized ratings; d_k is the given range over the component's
// scale, or the component's standardized spread. A component without any
// finite value, or a given range that is not finite and positive, is refused.
Result<double> uniform_chance(const RatingUnit& unit, const Eigen::MatrixXd& Ws,
                              const Eigen::Ref<const Eigen::VectorXd>& ranges) {
    double c = 0.0;
    for (Eigen::Index k = 0; k < Ws.rows(); ++k) {
        double d = unit.spread[k];
        if (ranges.size() > 0) {
            if (!std::isfinite(ranges[k]) || !(ranges[k] > 0.0)) {
                return Error::invalid_argument;
            }
            d = ranges[k] / unit.scale[k];
        } else if (!(d >= 0.0)) {
            return Error::invalid_argument;
        }
        // A range past the largest double in the ratings' unit makes the
        // chance infinite, unless its component has no weight at all.
        if (Ws(k, k) != 0.0) {
            c += Ws(k, k) * d * d / 6.0;
        }
    }
    return c;
}

// Ws for the standardized ratings: scaled by each component's scale relative
// to the largest, so that a disagreement keeps its value up to one factor.
Eigen::MatrixXd weights_in_unit(const Eigen::MatrixXd& Ws, const RatingUnit& unit) {
    const Eigen::VectorXd relative = unit.scale / unit.scale.maxCoeff();
    return relative.asDiagonal() * Ws * relative.asDiagonal();
}

}  // namespace

Eigen::MatrixXd make_kron_weight_matrix(int R, int K, const Eigen::Ref<const Eigen::MatrixXd>& Ws,
                                        int type) {
    const Eigen::Index size = Eigen::Index{R} * K;
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(size, size);
    for (int r = 0; r < R; ++r) {
        for (int s = 0; s < R; ++s) {
            const double same = r == s ? 1.0 : 0.0;
            const double factor = type == 1 ? same : type == 2 ? same - 1.0 / R : 1.0;
            out.block(Eigen::Index{r} * K, Eigen::Index{s} * K, K, K) = factor * Ws;
        }
    }
    return out;
}

}  // namespace detail

Result<NormalFimlEstimation> estimate_vector_quadratic_normal_fiml(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, int K,
    const Eigen::Ref<const Eigen::MatrixXd>& W, EmOptions options,
    const Eigen::Ref<const Eigen::VectorXd>& ranges) {
    if (options.covariance != CovarianceModel::saturated &&
        options.covariance != CovarianceModel::variance_components) {
        return Error::invalid_argument;
    }
    const Eigen::Index columns = ratings.cols();
    if (K < 1 || columns < 1 || columns > INT32_MAX || columns % K != 0) {
        return Error::dimension_mismatch;
    }
    if (columns / K < 2) {
        return Error::invalid_argument;
    }
    if (const Check bad = detail::require_weight_matrix(W, K)) {
        return *bad;
    }
    const Eigen::MatrixXd Ws = (W + W.transpose()) / 2.0;
    if (ranges.size() != 0 && ranges.size() != K) {
        return Error::dimension_mismatch;
    }
    // Each component gets its own unit; the chance scale is measured, and
    // held to its cut-off, in the standardized one.
    const detail::RatingUnit unit = detail::measure_rating_unit(ratings, K);
    const Eigen::MatrixXd weights = detail::weights_in_unit(Ws, unit);
    double c = 0.0;
    if (const Check failed = take_value(detail::uniform_chance(unit, weights, ranges), c)) {
        return *failed;
    }
    if (!(c > detail::kLikelihoodZero)) {
        return Error::invalid_argument;
    }
    if (options.covariance == CovarianceModel::variance_components) {
        options.components = K;
    }
    return detail::estimate_quadratic_in_unit(ratings, unit, weights, options, c);
}

}  // namespace zentroval
