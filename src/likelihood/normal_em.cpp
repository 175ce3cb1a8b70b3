/*
 * Fits a normal mean and covariance by EM to ratings with gaps, the covariance either left free or
 * built from a part G shared by all raters and a part E within a rater. Rows are grouped once by
 * missing pattern, so the iterations work pattern by pattern. Control runs from argument checks
 * and grouping through the identification check and the start values to one of two loops, which
 * record their progress in a NormalEmFit. The outer entry measures the unit, has the standardized
 * ratings fitted, and carries the result back to the ratings' own unit.
 */
#include "likelihood/normal_em.h"

#include <algorithm>
#include <cmath>

#include "core/connected_observation.h"
#include "core/interrupt.h"
#include "likelihood/covariance_projection.h"
#include "likelihood/rating_unit.h"
#include "likelihood/variance_components.h"

namespace zentroval::detail {

namespace {

// Components per rater, each with its own unit, that the common mean shares
// across raters: column j belongs to component j mod K. Outside variance
// components there is one.
int mean_components(std::int32_t covariance, int components) {
    return covariance == CovarianceModel::variance_components && components > 1 ? components : 1;
}

// Co-observation is decided by which columns occur together, so one row per
// pattern tells as much as one row per subject.
Check require_identified(const std::vector<MissingPattern>& patterns, Eigen::Index p,
                         bool variance_components) {
    Eigen::MatrixXi seen = Eigen::MatrixXi::Zero(static_cast<Eigen::Index>(patterns.size()), p);
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        for (std::int32_t c : patterns[k].observed) {
            seen(static_cast<Eigen::Index>(k), c) = 1;
        }
    }
    // The saturated covariance has a free entry for each pair of columns, so each pair must occur
    // together in some pattern. The structured model shares its entries across raters and needs
    // only the connection check.
    if (variance_components) {
        return require_connected_observation(seen);
    }
    // With two columns or more, a column never observed also misses its pairs.
    const Eigen::MatrixXi together = seen.transpose() * seen;
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index k = j + 1; k < p; ++k) {
            if (together(j, k) == 0) {
                return Error::not_identified;
            }
        }
    }
    return std::nullopt;
}

// Replaces every column's value by the average over the columns of its
// component: the ML mean of J (x) G + I (x) E when all raters share it.
Eigen::VectorXd share_across_raters(const Eigen::VectorXd& column_sums,
                                    const Eigen::VectorXd& column_counts, int K) {
    const Eigen::Index p = column_sums.size();
    Eigen::VectorXd shared(p);
    for (int k = 0; k < K && k < p; ++k) {
        double sum = 0.0;
        double count = 0.0;
        // With K = 2 and p = 4, columns 0 and 2 share one value and columns 1 and 3 another. Sums
        // and counts are pooled before dividing, so a column weighs by its count: sums 6 and 10
        // over counts 2 and 3 give 16 / 5 = 3.2.
        for (Eigen::Index j = k; j < p; j += K) {
            sum += column_sums[j];
            count += column_counts[j];
        }
        for (Eigen::Index j = k; j < p; j += K) {
            shared[j] = sum / count;
        }
    }
    return shared;
}

// One entry per column. A variance stays at 1 where the column offers no positive finite estimate,
// so the diagonal start has no zero on it.
struct StartValues {
    Eigen::VectorXd mu;
    Eigen::VectorXd variances;
};

// Takes each column's mean and variance from its own finite entries in two passes, ignoring how
// columns vary together. The entries 5, 7 and 9 give deviations 0, 2 and 4 from the first, the
// mean 5 + 6 / 3 = 7 and the variance 8 / 2 = 4.
StartValues start_values(const Eigen::MatrixXd& data, bool common, int K) {
    const Eigen::Index p = data.cols();
    Eigen::VectorXd counts = Eigen::VectorXd::Zero(p);
    StartValues start{Eigen::VectorXd::Zero(p), Eigen::VectorXd::Ones(p)};
    for (Eigen::Index j = 0; j < p; ++j) {
        // Deviations from an entry of the column itself: in a column without
        // spread they are all exactly 0, so its mean is that entry and its
        // variance exactly 0, where a difference of sums would leave rounding
        // noise as a nearly singular start.
        double first = 0.0;
        double deviations = 0.0;
        for (Eigen::Index i = 0; i < data.rows(); ++i) {
            const double x = data(i, j);
            if (std::isfinite(x)) {
                if (counts[j] == 0.0) {
                    first = x;
                }
                counts[j] += 1.0;
                deviations += x - first;
            }
        }
        // The division needs at least one finite entry in the column. Under the saturated model
        // require_identified has already turned away a column without one.
        const double mean = first + deviations / counts[j];
        double squares = 0.0;
        for (Eigen::Index i = 0; i < data.rows(); ++i) {
            const double x = data(i, j);
            if (std::isfinite(x)) {
                squares += (x - mean) * (x - mean);
            }
        }
        start.mu[j] = mean;
        // A single entry would divide by zero here, so its column keeps the variance 1.
        if (counts[j] > 1.0) {
            const double v = squares / (counts[j] - 1.0);
            if (std::isfinite(v) && v > 0.0) {
                start.variances[j] = v;
            }
        }
    }
    if (common) {
        // Mean times count is the column's sum again, so the pooled start weighs every observed
        // rating equally. The variances stay taken about each column's own mean.
        start.mu = share_across_raters(start.mu.cwiseProduct(counts), counts, K);
    }
    return start;
}

}  // namespace

// This is the E-step. T1 and T2 must arrive with the right sizes, since they are cleared but not
// resized, and after an error they hold only part of the sums.
Check compute_expected_moments(const std::vector<MissingPattern>& patterns, const Eigen::VectorXd& mu,
                       const Eigen::MatrixXd& Sigma, Eigen::VectorXd& T1, Eigen::MatrixXd& T2) {
    T1.setZero();
    T2.setZero();
    for (const MissingPattern& pattern : patterns) {
        const IndexList& O = pattern.observed;
        const IndexList& M = pattern.missing;
        const auto k = static_cast<Eigen::Index>(O.size());
        const auto m = static_cast<Eigen::Index>(M.size());
        for (Eigen::Index a = 0; a < k; ++a) {
            T1[O[a]] += pattern.sums[a];
            for (Eigen::Index b = 0; b < k; ++b) {
                T2(O[b], O[a]) += pattern.crossprod(b, a);
            }
        }
        // A complete pattern adds just its exact sums. It needs no inverse, so a singular Sigma is
        // no error for it.
        if (m == 0) {
            continue;
        }
        Eigen::MatrixXd inverse;
        if (const Check failed = take_value(invert_covariance(select_block(Sigma, O, O)), inverse)) {
            return *failed;
        }
        const double count = static_cast<double>(pattern.rows.size());
        const Eigen::VectorXd mu_O = select_entries(mu, O);
        const Eigen::VectorXd mu_M = select_entries(mu, M);
        const Eigen::MatrixXd Sigma_MO = select_block(Sigma, M, O);
        // B holds the regression coefficients of the missing columns on the observed ones: a row's
        // missing part is expected at mu_M + B (x_O - mu_O).
        const Eigen::MatrixXd B = Sigma_MO * inverse;
        const Eigen::VectorXd d = pattern.sums - count * mu_O;
        const Eigen::MatrixXd cross_mean = pattern.sums * mu_O.transpose();
        // Raw cross products become sums of products about mu_O, with no return to the single
        // rows.
        const Eigen::MatrixXd centred =
            pattern.crossprod - cross_mean - cross_mean.transpose() + count * mu_O * mu_O.transpose();
        const Eigen::VectorXd Bd = B * d;
        const Eigen::VectorXd missing_sum = Bd + count * mu_M;
        // The sum over rows of x_O times the transposed conditional mean of the missing part. It
        // fills both off-diagonal blocks of T2 below, which keeps T2 symmetric.
        const Eigen::MatrixXd F =
            (pattern.crossprod - cross_mean) * B.transpose() + pattern.sums * mu_M.transpose();
        // The spread left in the missing part once the observed part is known. It is the same for
        // each row of the pattern, hence the factor count below; without it the missing columns'
        // variances would come out too small.
        const Eigen::MatrixXd conditional = select_block(Sigma, M, M) - B * Sigma_MO.transpose();
        // Sums the outer products of the conditional means. With zero means, unit variances,
        // covariance 0.5 and one row observed at 2, B is 0.5, F is 2, Q is 1 and the conditional
        // variance 0.75, so the missing column's second moment is 1.75.
        const Eigen::MatrixXd Q = B * centred * B.transpose() + Bd * mu_M.transpose() +
                                  mu_M * Bd.transpose() + count * mu_M * mu_M.transpose();
        for (Eigen::Index a = 0; a < m; ++a) {
            T1[M[a]] += missing_sum[a];
            for (Eigen::Index b = 0; b < k; ++b) {
                T2(O[b], M[a]) += F(b, a);
                T2(M[a], O[b]) += F(b, a);
            }
            for (Eigen::Index b = 0; b < m; ++b) {
                T2(M[b], M[a]) += count * conditional(b, a) + Q(b, a);
            }
        }
    }
    return std::nullopt;
}

namespace {

Check run_saturated_em(NormalEmFit& fit, const StartValues& start, int max_iter, double tol) {
    const Eigen::Index p = fit.data.cols();
    const double n = static_cast<double>(fit.data.rows());
    fit.mu = start.mu;
    fit.Sigma = start.variances.asDiagonal();
    Eigen::VectorXd T1(p);
    Eigen::MatrixXd T2(p, p);
    for (int t = 1; t <= max_iter; ++t) {
        poll_interrupt(fit.patterns.size() * static_cast<std::uint64_t>(p * p));
        if (Check failed = compute_expected_moments(fit.patterns, fit.mu, fit.Sigma, T1, T2)) {
            return *failed;
        }
        Eigen::VectorXd mu = T1 / n;
        // The M-step subtracts the new mean's product, not the previous one's: T1 and T2 come from
        // the same E-step, and only their pair gives a covariance.
        Eigen::MatrixXd Sigma = T2 / n - mu * mu.transpose();
        // Rounding can leave the two triangles slightly apart. The eval is needed because the
        // right side reads the transpose of the matrix being written.
        Sigma = ((Sigma + Sigma.transpose()) / 2.0).eval();
        // The largest move of a single entry, taken before the old values are overwritten below.
        const double change = std::max((Sigma - fit.Sigma).cwiseAbs().maxCoeff(),
                                       (mu - fit.mu).cwiseAbs().maxCoeff());
        fit.mu = std::move(mu);
        fit.Sigma = std::move(Sigma);
        fit.iterations = t;
        if (change < tol) {
            fit.converged = true;
            break;
        }
    }
    return std::nullopt;
}

// EM in the model's own parameters: the E-step hands the M-step only the
// sums its projection reads, and Sigma is formed once, at the end.
Check run_component_em(NormalEmFit& fit, const StartValues& start, bool common, int components,
                       int max_iter, double tol) {
    const Eigen::Index p = fit.data.cols();
    const int K = mean_components(CovarianceModel::variance_components, components);
    // The columns must split into whole raters, and there must be at least two of them: with K =
    // 2, p = 4 passes while p = 5 and p = 2 are refused.
    if (p % K != 0 || p < 2 * Eigen::Index{K}) {
        return Error::numerical_error;
    }
    const Eigen::Index R = p / K;
    const double n = static_cast<double>(fit.data.rows());
    // Views a vector as a K by R matrix with one rater per column, without copying, so the vector
    // must outlive the view and keep its storage meanwhile.
    const auto rater_blocks = [&](const Eigen::VectorXd& v) {
        return Eigen::Map<const Eigen::MatrixXd>(v.data(), K, R);
    };
    // A column that barely varies leaves the diagonal start nearly singular,
    // though no covariance of the model is: the start is taken onto the
    // model's structure as every M-step's covariance is.
    const Eigen::MatrixXd start_sum = rater_blocks(start.variances).rowwise().sum().asDiagonal();
    // The same matrix serves as the same-rater sum and as the all-pairs sum, because a diagonal
    // start has no covariance between raters to add to the latter.
    if (const Check failed =
            take_value(project_block_sums(start_sum, start_sum, R, components), fit.model)) {
        return *failed;
    }
    fit.mu = start.mu;
    const ComponentData data = prepare_component_data(fit.patterns, p, K);
    // The E-step fills in missing ratings, so each column's first moment is a sum over all n
    // subjects, however many were observed.
    const Eigen::VectorXd subjects_per_column = Eigen::VectorXd::Constant(p, n);
    ComponentMoments moments;
    VarianceComponents model;
    for (int t = 1; t <= max_iter; ++t) {
        poll_interrupt(1);
        if (const Check failed = expected_component_moments(fit.patterns, data, fit.mu, fit.model, moments)) {
            return *failed;
        }
        Eigen::VectorXd mu = common ? share_across_raters(moments.first, subjects_per_column, K)
                                    : Eigen::VectorXd(moments.first / n);
        const auto means = rater_blocks(mu);
        const Eigen::VectorXd mu_sum = means.rowwise().sum();
        // Each sum loses the matching product of means: rater by rater here, the product of the
        // summed means below. With K = 1 and rater means 1 and 3, that is 1 + 9 = 10 here and 4 *
        // 4 = 16 for all pairs.
        Eigen::MatrixXd same = moments.same_rater / n - means * means.transpose();
        Eigen::MatrixXd all = moments.all_pairs / n - mu_sum * mu_sum.transpose();
        same = ((same + same.transpose()) / 2.0).eval();
        all = ((all + all.transpose()) / 2.0).eval();
        if (const Check failed = take_value(project_block_sums(same, all, R, components), model)) {
            return *failed;
        }
        // G is the block of Sigma between two raters and G + E the block within one, so this
        // measures the change in Sigma's entries without forming it.
        const double change =
            std::max({(model.G - fit.model.G).cwiseAbs().maxCoeff(),
                      (model.G + model.E - fit.model.G - fit.model.E).cwiseAbs().maxCoeff(),
                      (mu - fit.mu).cwiseAbs().maxCoeff()});
        // The view in means must not be read after this move, which takes the storage of mu.
        fit.mu = std::move(mu);
        std::swap(fit.model, model);
        fit.iterations = t;
        if (change < tol) {
            fit.converged = true;
            break;
        }
    }
    fit.Sigma = expand_variance_components(fit.model, R);
    return std::nullopt;
}

}  // namespace

// The order of steps matters: rows without a rating go first, standardizing precedes grouping so
// that the patterns' sums are in the standardized unit, and identification is settled before start
// values are taken.
Result<NormalEmFit> fit_standardized_normal_em(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                               const RatingUnit& unit, int max_iter, double tol,
                                               std::int32_t covariance, std::int32_t mean,
                                               int components) {
    const bool variance_components = covariance == CovarianceModel::variance_components;
    const bool common = mean == MeanModel::common;
    if (ratings.rows() < 1 || ratings.cols() < 2 || max_iter < 1) {
        return Error::invalid_argument;
    }
    // Written as a negation so that a NaN tolerance is refused too.
    if (!(tol > 0.0) || !std::isfinite(tol)) {
        return Error::invalid_argument;
    }
    if (common && !variance_components) {
        return Error::invalid_argument;
    }
    NormalEmFit fit;
    fit.data = drop_unobserved_rows(ratings);
    if (fit.data.rows() < 1) {
        return Error::invalid_argument;
    }
    standardize_ratings(fit.data, unit);
    if (const Check failed = take_value(group_missing_patterns(fit.data, !variance_components), fit.patterns)) {
        return *failed;
    }
    const Eigen::Index p = fit.data.cols();
    if (Check failed = require_identified(fit.patterns, p, variance_components)) {
        return *failed;
    }

    const StartValues start = start_values(fit.data, common, mean_components(covariance, components));
    if (const Check failed = variance_components
                                 ? run_component_em(fit, start, common, components, max_iter, tol)
                                 : run_saturated_em(fit, start, max_iter, tol)) {
        return *failed;
    }
    if (!fit.mu.array().isFinite().all() || !fit.Sigma.array().isFinite().all()) {
        return Error::numerical_error;
    }
    return fit;
}

Result<NormalEmFit> fit_normal_em(const Eigen::Ref<const Eigen::MatrixXd>& ratings, int max_iter,
                                  double tol, std::int32_t covariance, std::int32_t mean,
                                  int components) {
    const RatingUnit unit = measure_rating_unit(ratings, mean_components(covariance, components));
    NormalEmFit fit;
    if (const Check failed = take_value(fit_standardized_normal_em(ratings, unit, max_iter, tol,
                                                                   covariance, mean, components),
                                        fit)) {
        return *failed;
    }
    restore_rating_unit(fit.mu, fit.Sigma, unit);
    // G is empty after a saturated fit. Otherwise entry (j, k) is multiplied by both components'
    // scales: scales 2 and 3 turn 0.5 into 3.
    if (fit.model.G.size() > 0) {
        const auto scale = unit.scale.asDiagonal();
        fit.model.G = scale * fit.model.G * scale;
        fit.model.E = scale * fit.model.E * scale;
    }
    if (!fit.mu.allFinite() || !fit.Sigma.allFinite()) {
        return Error::numerical_error;
    }
    // The fit left standardized data and statistics behind. Which rows are dropped depends only on
    // the ratings, so the row numbers in the patterns still match and only the sums need
    // refilling.
    fit.data = drop_unobserved_rows(ratings);
    for (MissingPattern& pattern : fit.patterns) {
        fill_pattern_statistics(pattern, fit.data);
    }
    return fit;
}

}  // namespace zentroval::detail
