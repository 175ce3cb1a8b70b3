#include "likelihood/normal_fiml.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/checked_size.h"
#include "core/interrupt.h"
#include "core/thresholds.h"
#include "likelihood/normal_em.h"
#include "likelihood/normal_information.h"
#include "likelihood/variance_components.h"
#include "likelihood/vector_normal_fiml.h"
#include "moment/quadratic_moments.h"

namespace zentroval {

namespace detail {

namespace {

// A saturated fit whose covariance is this close to singular has an
// information matrix too ill-conditioned to invert reliably.
constexpr double kEigenvalueRatio = 3e-5;

// The three coefficients and their gradient in the fit's parameters.
struct QuadraticCoefficients {
    Eigen::Vector3d values;
    Eigen::MatrixXd gradient;
};

// S, T and D are the Ws-weighted sums of all covariance blocks, of the
// diagonal blocks, and of the spread of the rater means; sums holds their
// gradient, one row each.
struct CoefficientSums {
    double S = 0.0;
    double T = 0.0;
    double D = 0.0;
    Eigen::MatrixXd gradient;
};

// The spread is formed from centred means, which keeps it accurate when the
// means are large next to their differences. Its gradient over the means is
// 2 Ws (mu_r - mean of the mu_r) for rater r, one column per rater.
double mean_spread(const Eigen::VectorXd& mu, const Eigen::Ref<const Eigen::MatrixXd>& Ws,
                   Eigen::MatrixXd& gradient) {
    const Eigen::Index K = Ws.rows();
    const Eigen::Map<const Eigen::MatrixXd> means(mu.data(), K, mu.size() / K);
    const Eigen::MatrixXd centred = means.colwise() - means.rowwise().mean();
    gradient = 2.0 * Ws * centred;
    return 0.5 * gradient.cwiseProduct(centred).sum();
}

CoefficientSums saturated_sums(const NormalEmFit& fit, const Eigen::Ref<const Eigen::MatrixXd>& Ws) {
    const int L = static_cast<int>(fit.mu.size());
    const int K = static_cast<int>(Ws.rows());
    const int raters = L / K;
    const Eigen::MatrixXd all_pairs = make_kron_weight_matrix(raters, K, Ws, 0);
    const Eigen::MatrixXd same_rater = make_kron_weight_matrix(raters, K, Ws, 1);
    CoefficientSums sums;
    sums.S = all_pairs.cwiseProduct(fit.Sigma).sum();
    sums.T = same_rater.cwiseProduct(fit.Sigma).sum();
    Eigen::MatrixXd spread_gradient;
    sums.D = mean_spread(fit.mu, Ws, spread_gradient);
    const Eigen::Index P = L + Eigen::Index{L} * (L + 1) / 2;
    sums.gradient = Eigen::MatrixXd::Zero(3, P);
    sums.gradient.row(0).tail(P - L) = compute_vech_gradient(all_pairs).transpose();
    sums.gradient.row(1).tail(P - L) = compute_vech_gradient(same_rater).transpose();
    sums.gradient.row(2).head(L) = Eigen::Map<const Eigen::RowVectorXd>(spread_gradient.data(), L);
    return sums;
}

// Under J_R (x) G + I_R (x) E the block sums are R^2 <Ws, G> + R <Ws, E> and
// R <Ws, G + E>; a common mean has no spread to move.
CoefficientSums component_sums(const NormalEmFit& fit, const Eigen::Ref<const Eigen::MatrixXd>& Ws,
                               std::int32_t mean) {
    const Eigen::Index L = fit.mu.size();
    const Eigen::Index K = Ws.rows();
    const double R = static_cast<double>(L / K);
    const Eigen::Index q = count_component_parameters(L, mean, static_cast<int>(K));
    const Eigen::Index means = q - K * (K + 1);
    const Eigen::Index half = K * (K + 1) / 2;
    const Eigen::VectorXd weights = compute_vech_gradient(Ws);
    CoefficientSums sums;
    const double G = Ws.cwiseProduct(fit.model.G).sum();
    const double E = Ws.cwiseProduct(fit.model.E).sum();
    sums.S = R * R * G + R * E;
    sums.T = R * (G + E);
    Eigen::MatrixXd spread_gradient;
    sums.D = mean_spread(fit.mu, Ws, spread_gradient);
    sums.gradient = Eigen::MatrixXd::Zero(3, q);
    sums.gradient.row(0).segment(means, half) = R * R * weights.transpose();
    sums.gradient.row(0).segment(means + half, half) = R * weights.transpose();
    sums.gradient.row(1).segment(means, half) = R * weights.transpose();
    sums.gradient.row(1).segment(means + half, half) = R * weights.transpose();
    if (mean != MeanModel::common) {
        sums.gradient.row(2).head(L) = Eigen::Map<const Eigen::RowVectorXd>(spread_gradient.data(), L);
    }
    return sums;
}

// O, A and B follow from S, T and D; the chain rule takes their gradient to
// the coefficients'.
QuadraticCoefficients quadratic_coefficients(const CoefficientSums& sums, double R, double c) {
    const double S = sums.S;
    const double T = sums.T;
    const double D = sums.D;
    const double O = S - T;
    const double A = (R - 1.0) * T + R * D;
    const double B = (R - 1.0) * (T + D);

    QuadraticCoefficients out;
    out.values << O / A, (O - D) / B, 1.0 - (2.0 / (R - 1.0)) * (T + D - S / R) / c;

    Eigen::Matrix3d J;
    const double dk2 = -1.0 / B - (R - 1.0) * (O - D) / (B * B);
    const double dk3 = -2.0 / (c * (R - 1.0));
    J << 1.0 / A, -1.0 / A - (R - 1.0) * O / (A * A), -R * O / (A * A),
        1.0 / B, dk2, dk2,
        2.0 / (c * (R - 1.0) * R), dk3, dk3;
    out.gradient = J * sums.gradient;
    return out;
}

bool has_missing_rating(const NormalEmFit& fit) {
    return std::any_of(fit.patterns.begin(), fit.patterns.end(),
                       [](const MissingPattern& p) { return !p.missing.empty(); });
}

// Complete data, saturated model: the ML estimates are the sample mean and
// covariance, whose influence for subject i is r and r r' - Sigma (r the
// residual). Each coefficient's influence is then r' m + r' A r - <A, Sigma>,
// with m and A its gradient over the means and the covariance, so the n by P
// matrix of influence values is never formed.
Eigen::MatrixXd complete_data_influence(const NormalEmFit& fit, const Eigen::MatrixXd& M,
                                        const Eigen::MatrixXi& V) {
    const int L = static_cast<int>(fit.mu.size());
    const Eigen::MatrixXd residual = fit.data.rowwise() - fit.mu.transpose();
    Eigen::MatrixXd psi(residual.rows(), M.rows());
    Eigen::MatrixXd A(L, L);
    for (Eigen::Index c = 0; c < M.rows(); ++c) {
        poll_interrupt(static_cast<std::uint64_t>(residual.size() * L));
        for (int k = 0; k < L; ++k) {
            for (int j = k; j < L; ++j) {
                const double g = M(c, L + V(j, k));
                A(j, k) = A(k, j) = j == k ? g : 0.5 * g;
            }
        }
        psi.col(c) = residual * M.row(c).head(L).transpose() +
                     (residual * A).cwiseProduct(residual).rowwise().sum();
        psi.col(c).array() -= A.cwiseProduct(fit.Sigma).sum();
    }
    return psi;
}

Check require_usable_saturated_covariance(const Eigen::MatrixXd& Sigma) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(Sigma, Eigen::EigenvaluesOnly);
    if (eigen.info() != Eigen::Success) {
        return Error::numerical_error;
    }
    const double smallest = eigen.eigenvalues()(0);
    const double largest = eigen.eigenvalues()(eigen.eigenvalues().size() - 1);
    if (!(largest > 0.0) || !(smallest > kEigenvalueRatio * largest)) {
        return Error::singular_covariance;
    }
    return std::nullopt;
}

// A subject with some ratings present and some missing: the fit then reads
// its influence through the information matrix.
bool has_partly_missing_row(const Eigen::Ref<const Eigen::MatrixXd>& ratings) {
    if (ratings.cols() == 0) {
        return false;
    }
    for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
        const Eigen::Index present = ratings.row(i).array().isFinite().count();
        if (present > 0 && present < ratings.cols()) {
            return true;
        }
    }
    return false;
}

// The information matrix of the L means and L (L + 1) / 2 covariances, and
// for the saturated model the copy its factorisation makes, dwarf all else
// the fit holds: they are sized before the fit starts. Under variance
// components the fit holds its own information and the copy the solve makes,
// Sigma with the copy taken back to the ratings' unit, and the influence.
void require_information_memory(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                const EmOptions& options) {
    const auto L = static_cast<std::uint64_t>(ratings.cols());
    if (options.covariance == CovarianceModel::variance_components) {
        const auto K = static_cast<std::uint64_t>(std::max(options.components, 1));
        const std::uint64_t q =
            (options.mean == MeanModel::common ? K : L) + checked_product(K, K + 1);
        const std::uint64_t held = checked_sum(
            checked_sum(checked_product(checked_product(q, q), 2), checked_product(checked_product(L, L), 2)),
            checked_product(static_cast<std::uint64_t>(ratings.rows()), 3));
        require_memory(held, sizeof(double));
        return;
    }
    if (options.mean == MeanModel::free && !has_partly_missing_row(ratings)) {
        return;
    }
    const std::uint64_t P = L + checked_product(L, L + 1) / 2;
    require_memory(checked_product(checked_product(P, P), 2), sizeof(double));
}

// Influence through the observed information: psi = scores I^-1 M'.
Result<Eigen::MatrixXd> saturated_influence(const NormalEmFit& fit, const Eigen::MatrixXd& M,
                                            const Eigen::MatrixXi& V) {
    const int L = static_cast<int>(fit.mu.size());
    const int n = static_cast<int>(fit.data.rows());
    Eigen::MatrixXd scores;
    if (const Check failed =
            take_value(compute_normal_scores(fit.mu, fit.Sigma, fit.data, fit.patterns, V), scores)) {
        return *failed;
    }
    Eigen::MatrixXd I;
    if (const Check failed =
            take_value(compute_normal_information(fit.mu, fit.Sigma, fit.patterns, V, n, L), I)) {
        return *failed;
    }
    Eigen::MatrixXd H;
    if (const Check failed = take_value(solve_full_rank(I, M.transpose()), H)) {
        return *failed;
    }
    return Eigen::MatrixXd(scores * H);
}

// The same in the model's own parameters, subject by subject.
Result<Eigen::MatrixXd> component_influence(const NormalEmFit& fit, const EmOptions& options,
                                            const Eigen::MatrixXd& M) {
    const Eigen::Index L = fit.mu.size();
    const int K = std::max(options.components, 1);
    const ComponentData data = prepare_component_data(fit.patterns, L, K);
    const auto n = static_cast<double>(fit.data.rows());
    Eigen::MatrixXd I;
    if (const Check failed = take_value(
            compute_component_information(fit.mu, fit.model, fit.patterns, data, options.mean, n), I)) {
        return *failed;
    }
    Eigen::MatrixXd X;
    if (const Check failed = take_value(solve_full_rank(I, M.transpose()), X)) {
        return *failed;
    }
    return compute_component_influence(fit.mu, fit.model, fit.patterns, data, options.mean,
                                       fit.data.rows(), X);
}

}  // namespace

Result<NormalFimlEstimation> estimate_quadratic_in_unit(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, const RatingUnit& unit,
    const Eigen::Ref<const Eigen::MatrixXd>& Ws, EmOptions options, double c) {
    require_information_memory(ratings, options);
    NormalEmFit fit;
    if (const Check failed = take_value(
            fit_standardized_normal_em(ratings, unit, options.max_iter, options.tol,
                                       options.covariance, options.mean, options.components),
            fit)) {
        return *failed;
    }
    const bool components = options.covariance == CovarianceModel::variance_components;
    // Only the saturated fit reads Sigma again; the model's reads G and E.
    Eigen::VectorXd mu = fit.mu;
    Eigen::MatrixXd Sigma = components ? std::move(fit.Sigma) : fit.Sigma;
    restore_rating_unit(mu, Sigma, unit);
    if (!mu.allFinite() || !Sigma.allFinite()) {
        return Error::numerical_error;
    }
    const Eigen::Index L = fit.mu.size();
    const double R = static_cast<double>(L / Ws.rows());
    const QuadraticCoefficients coefficients = quadratic_coefficients(
        components ? component_sums(fit, Ws, options.mean) : saturated_sums(fit, Ws), R, c);
    const Eigen::MatrixXd& M = coefficients.gradient;
    if (!coefficients.values.allFinite() || !M.allFinite()) {
        return Error::numerical_error;
    }

    Eigen::MatrixXd psi;
    if (components) {
        if (const Check failed = take_value(component_influence(fit, options, M), psi)) {
            return *failed;
        }
    } else if (options.mean == MeanModel::free && !has_missing_rating(fit)) {
        psi = complete_data_influence(fit, M, make_vech_index(static_cast<int>(L)));
        if (!psi.allFinite()) {
            return Error::numerical_error;
        }
    } else {
        if (const Check singular = require_usable_saturated_covariance(fit.Sigma)) {
            return *singular;
        }
        if (const Check failed =
                take_value(saturated_influence(fit, M, make_vech_index(static_cast<int>(L))), psi)) {
            return *failed;
        }
    }

    const double n = static_cast<double>(fit.data.rows());
    const Eigen::MatrixXd vcov = psi.transpose() * psi / (n * n);

    NormalFimlEstimation out;
    out.estimates = coefficients.values;
    out.vcov = (vcov + vcov.transpose()) / 2.0;
    out.psi = std::move(psi);
    out.mu = std::move(mu);
    out.Sigma = std::move(Sigma);
    out.iterations = fit.iterations;
    out.converged = fit.converged;
    return out;
}

Result<NormalFimlEstimation> estimate_quadratic_from_normal_fit(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, EmOptions options, double c) {
    const RatingUnit unit = measure_rating_unit(ratings, 1);
    const double scale = unit.scale[0];
    return estimate_quadratic_in_unit(ratings, unit, Eigen::MatrixXd::Ones(1, 1), options,
                                      c / scale / scale);
}

Eigen::MatrixXd build_variance_components_design(int L, std::int32_t mean, int K) {
    K = std::max(K, 1);
    const Eigen::Index q = count_component_parameters(L, mean, K);
    const Eigen::Index half = Eigen::Index{K} * (K + 1) / 2;
    const Eigen::Index means = q - 2 * half;
    const Eigen::Index P = L + Eigen::Index{L} * (L + 1) / 2;
    const Eigen::MatrixXi V = make_vech_index(L);
    const Eigen::MatrixXi VK = make_vech_index(K);
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(P, q);
    for (int j = 0; j < L; ++j) {
        Z(j, mean == MeanModel::common ? j % K : j) = 1.0;
    }
    for (int j = 0; j < L; ++j) {
        for (int l = j; l < L; ++l) {
            const Eigen::Index row = L + V(l, j);
            const int slot = VK(j % K, l % K);
            Z(row, means + slot) = 1.0;
            if (j / K == l / K) {
                Z(row, means + half + slot) = 1.0;
            }
        }
    }
    return Z;
}

}  // namespace detail

Result<NormalFimlEstimation> estimate_quadratic_normal_fiml(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings,
    const Eigen::Ref<const Eigen::VectorXd>& scale_values, EmOptions options) {
    // The chance scale is measured in the standardized unit, so that its
    // cut-off means the same in every unit.
    const detail::RatingUnit unit = detail::measure_rating_unit(ratings, 1);
    double c = 0.0;
    if (scale_values.size() >= 1) {
        if (!scale_values.allFinite()) {
            return Error::invalid_argument;
        }
        // Carried into the standardized ratings, whose unit is a standard
        // deviation: twice the half range. Points too wide for a double there
        // carry it to infinity: full agreement against them, no influence.
        c = detail::point_chance(scale_values).in_unit(0.5 * unit.scale[0]);
    } else {
        if (ratings.rows() < 1 || ratings.cols() < 1) {
            return Error::invalid_argument;
        }
        const double spread = unit.spread[0];
        if (!(spread > 0.0)) {
            return Error::invalid_argument;
        }
        c = spread * spread / 6.0;
    }
    if (!(c > detail::kChanceZero)) {
        return Error::invalid_argument;
    }
    return detail::estimate_quadratic_in_unit(ratings, unit, Eigen::MatrixXd::Ones(1, 1), options,
                                              c);
}

}  // namespace zentroval
