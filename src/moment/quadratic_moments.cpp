#include "moment/quadratic_moments.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/interrupt.h"
#include "core/kappa.h"
#include "core/pairwise_observation.h"
#include "moment/delta_method.h"

namespace zentroval {

namespace detail {

namespace {

// Covariance of raters j and k over the subjects both rated, each rater
// centred at its mean over those subjects (two passes for accuracy).
double pairwise_covariance(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                           const Eigen::Ref<const Eigen::MatrixXi>& observed, const RatingScale& scale, int j,
                           int k) {
    const Eigen::Index n = ratings.rows();
    double sum_j = 0.0;
    double sum_k = 0.0;
    double count = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (observed(i, j) != 0 && observed(i, k) != 0) {
            sum_j += scale.standardized(ratings(i, j));
            sum_k += scale.standardized(ratings(i, k));
            count += 1.0;
        }
    }
    const double mean_j = sum_j / count;
    const double mean_k = sum_k / count;
    double products = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (observed(i, j) != 0 && observed(i, k) != 0) {
            products += (scale.standardized(ratings(i, j)) - mean_j) * (scale.standardized(ratings(i, k)) - mean_k);
        }
    }
    return products / count;
}

}  // namespace

Result<QuadraticMoments> compute_quadratic_moments(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                                   const Eigen::Ref<const Eigen::MatrixXi>& observed,
                                                   int n, const RatingScale& scale) {
    const int R = static_cast<int>(ratings.cols());
    const double nd = static_cast<double>(n);
    Eigen::VectorXd rated(R);
    Eigen::VectorXd means(R);
    for (int j = 0; j < R; ++j) {
        double count = 0.0;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            if (observed(i, j) != 0) {
                count += 1.0;
                sum += scale.standardized(ratings(i, j));
            }
        }
        if (count <= kChanceZero) {
            return Error::invalid_argument;
        }
        rated[j] = count;
        means[j] = sum / count;
    }

    // Co-observation counts are exact in int, then become shares.
    const Eigen::VectorXd p = rated / nd;
    const Eigen::MatrixXd P = (observed.transpose() * observed).cast<double>() / nd;
    Eigen::MatrixXd covariance(R, R);
    for (int j = 0; j < R; ++j) {
        for (int k = j; k < R; ++k) {
            poll_interrupt(static_cast<std::uint64_t>(n));
            if (P(j, k) <= kChanceZero) {
                return Error::invalid_argument;
            }
            covariance(j, k) = covariance(k, j) = pairwise_covariance(ratings, observed, scale, j, k);
        }
    }

    // Centred ratings of one subject are built in place, one buffer for all.
    const Eigen::VectorXd spread = 2.0 * (means.array() - means.mean()).matrix();
    Eigen::MatrixXd Z(n, 3);
    std::vector<int> seen(static_cast<std::size_t>(R));
    std::vector<double> centred(static_cast<std::size_t>(R));
    for (int i = 0; i < n; ++i) {
        std::size_t count = 0;
        for (int j = 0; j < R; ++j) {
            if (observed(i, j) != 0) {
                seen[count] = j;
                centred[count] = scale.standardized(ratings(i, j)) - means[j];
                ++count;
            }
        }
        poll_interrupt(count * count);
        double z_sum = 0.0;
        double z_trace = 0.0;
        double z_spread = 0.0;
        for (std::size_t a = 0; a < count; ++a) {
            const int j = seen[a];
            z_spread += spread[j] * centred[a] / p[j];
            for (std::size_t b = 0; b < count; ++b) {
                const int k = seen[b];
                const double term = (centred[a] * centred[b] - covariance(j, k)) / P(j, k);
                z_sum += term;
                if (a == b) {
                    z_trace += term;
                }
            }
        }
        Z(i, 0) = z_sum;
        Z(i, 1) = z_trace;
        Z(i, 2) = z_spread;
    }

    QuadraticMoments moments;
    moments.influence = std::move(Z);
    moments.means = std::move(means);
    moments.covariance = std::move(covariance);
    moments.rater_count = R;
    return moments;
}

PointChance point_chance(const Eigen::Ref<const Eigen::VectorXd>& scale_values) {
    const RatingScale points = span_of(scale_values).scale();
    const Eigen::ArrayXd z =
        scale_values.array().unaryExpr([&points](double point) { return points.standardized(point); });
    // About the mean: points far from 0 would cancel in b q - s^2.
    return {2.0 * (z - z.mean()).square().mean(), points.half_range};
}

}  // namespace detail

namespace research {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

Result<Estimation> estimate_quadratic(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                      const Eigen::Ref<const Eigen::VectorXd>& scale_values) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    if (scale_values.size() < 1 || n <= 0 || R <= 1) {
        return Error::invalid_argument;
    }
    // Ratings and scale points are each standardized by their own span, so
    // that every denominator meets its threshold in any unit and the
    // coefficients that do not involve the points do not depend on them.
    // Ratings without spread have no unit of their own and take the points':
    // a fixed unit range would put the points' chance, carried into it, out
    // of a double's reach whenever the points are tiny.
    const detail::PointChance points = detail::point_chance(scale_values);
    const detail::RatingScale ratings_scale = detail::span_of(ratings).scale(points.half_range);

    const Eigen::MatrixXi observed = ratings.array().isFinite().cast<int>();
    if (auto error = detail::require_pairwise_observation(
            observed.rows(), static_cast<int>(observed.cols()),
            [&observed](std::ptrdiff_t i, int r) { return observed(i, r) != 0; })) {
        return *error;
    }
    detail::QuadraticMoments moments;
    if (const Check failed =
            take_value(detail::compute_quadratic_moments(ratings, observed, n, ratings_scale), moments)) {
        return *failed;
    }

    const double Rd = static_cast<double>(R);
    const double S = moments.covariance.sum();
    const double T = moments.covariance.trace();
    const double D = (moments.means.array() - moments.means.mean()).square().sum();
    const double O = S - T;
    const double A = (Rd - 1.0) * T + Rd * D;
    const double B = (Rd - 1.0) * (T + D);

    // Rows: coefficients; columns: derivatives with respect to S, T, D. A
    // coefficient without a usable denominator keeps a zero row. The
    // denominators may be negative, so their magnitude is tested.
    using detail::ChanceTest;
    using detail::chance_usable;
    using detail::kChanceZero;
    Eigen::VectorXd estimates = Eigen::Vector3d::Constant(kNaN);
    Eigen::Matrix3d J = Eigen::Matrix3d::Zero();
    if (chance_usable(A, kChanceZero, ChanceTest::magnitude_above)) {
        estimates[0] = O / A;
        J.row(0) << 1.0 / A, (-A - (Rd - 1.0) * O) / (A * A), -Rd * O / (A * A);
    }
    if (chance_usable(B, kChanceZero, ChanceTest::magnitude_above)) {
        estimates[1] = (O - D) / B;
        const double g = (-B - (O - D) * (Rd - 1.0)) / (B * B);
        J.row(1) << 1.0 / B, g, g;
    }
    // The uniform chance is judged on the points in their own unit and then
    // carried into the ratings' unit, where the other terms live. Units too
    // far apart for a double leave the coefficient undefined.
    if (chance_usable(points.chance, kChanceZero, ChanceTest::magnitude_above)) {
        const double c = points.in_unit(ratings_scale.half_range);
        const double scale = (Rd - 1.0) * c;
        const double uniform_observed = (T + D - S / Rd) * (2.0 / (Rd - 1.0));
        const double value = 1.0 - uniform_observed / c;
        const Eigen::RowVector3d row(2.0 / (scale * Rd), -2.0 / scale, -2.0 / scale);
        if (std::isfinite(value) && row.allFinite()) {
            estimates[2] = value;
            J.row(2) = row;
        }
    }
    return detail::delta_method(std::move(estimates), J, moments.influence);
}

}  // namespace research

}  // namespace zentroval
