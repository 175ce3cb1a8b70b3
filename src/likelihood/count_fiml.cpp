#include "likelihood/count_fiml.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.h"
#include "core/kappa.h"
#include "core/thresholds.h"
#include "likelihood/fiml_information.h"
#include "likelihood/multinomial_boundary.h"
#include "loss/agreement_weights.h"

namespace zentroval {

namespace detail {

namespace {

Eigen::VectorXd start_probabilities(const CountPatternTable& table, double alpha) {
    Eigen::VectorXd p = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(table.cell_count), alpha);
    for (std::size_t j = 0; j < table.pattern_counts.size(); ++j) {
        const double share = static_cast<double>(table.pattern_counts[j]) /
                             static_cast<double>(table.cell_counts[j]);
        const std::uint32_t* cell = table.cells.data() + table.first_cell[j];
        for (std::uint32_t l = 0; l < table.cell_counts[j]; ++l) {
            p[cell[l]] += share;
        }
    }
    const double total = p.sum();
    if (total < kCellMassZero) {
        p.setZero();
    } else {
        p /= total;
    }
    return p;
}

// Largest absolute change, or NaN when some change is undefined.
// Rows already checked as counts (non-negative, at most m in all), so their
// sums fit the entries' type.
bool holds_two_ratings(const Eigen::Ref<const Eigen::MatrixXi>& counts) {
    for (Eigen::Index i = 0; i < counts.rows(); ++i) {
        if (counts.row(i).sum() >= 2) {
            return true;
        }
    }
    return false;
}

double largest_change(const Eigen::VectorXd& next, const Eigen::VectorXd& current) {
    double change = 0.0;
    for (Eigen::Index c = 0; c < next.size(); ++c) {
        const double step = std::abs(next[c] - current[c]);
        if (std::isnan(step)) {
            return step;
        }
        change = std::max(change, step);
    }
    return change;
}

// P_j over the support: completions outside it (position -1) drop out.
double pattern_probability(const CountPatternTable& table, std::size_t j,
                           const std::vector<std::int64_t>& position,
                           const Eigen::VectorXd& probabilities) {
    double probability = 0.0;
    const std::size_t first = table.first_cell[j];
    for (std::size_t l = first; l < first + table.cell_counts[j]; ++l) {
        const std::int64_t k = position[table.cells[l]];
        if (k >= 0) {
            probability += table.weights[l] * probabilities[k];
        }
    }
    return probability;
}

CountPatternScores score_patterns(const CountEmFit& fit, const CountPatternTable& table,
                                  std::int64_t reference) {
    std::vector<std::int64_t> position(static_cast<std::size_t>(table.cell_count), -1);
    for (std::size_t k = 0; k < fit.support_cells.size(); ++k) {
        position[fit.support_cells[k]] = static_cast<std::int64_t>(k);
    }
    const std::size_t P = table.pattern_counts.size();
    CountPatternScores scores;
    scores.offsets.reserve(P + 1);
    scores.offsets.push_back(0);
    scores.reference.assign(P, 0.0);
    for (std::size_t j = 0; j < P; ++j) {
        const double probability = pattern_probability(table, j, position, fit.probabilities);
        if (probability > kLikelihoodZero) {
            const std::size_t first = table.first_cell[j];
            for (std::size_t l = first; l < first + table.cell_counts[j]; ++l) {
                const std::int64_t k = position[table.cells[l]];
                const double a = table.weights[l] / probability;
                if (k == reference) {
                    scores.reference[j] = a;
                } else if (k >= 0) {
                    scores.positions.push_back(k > reference ? k - 1 : k);
                    scores.values.push_back(a);
                }
            }
        }
        scores.offsets.push_back(scores.positions.size());
    }
    return scores;
}

// sum_j n_j g_j g_j' with g_j = s_j - a_ref 1: the sparse part s s' per
// pattern, the dense remainder gathered in one scalar and one vector.
Eigen::MatrixXd parameter_information(const CountPatternScores& scores,
                                      const CountPatternTable& table, Eigen::Index F) {
    Eigen::MatrixXd I = Eigen::MatrixXd::Zero(F, F);
    double everywhere = 0.0;
    Eigen::VectorXd crossed = Eigen::VectorXd::Zero(F);
    for (std::size_t j = 0; j + 1 < scores.offsets.size(); ++j) {
        const double n = static_cast<double>(table.pattern_counts[j]);
        const double a_ref = scores.reference[j];
        for (std::size_t x = scores.offsets[j]; x < scores.offsets[j + 1]; ++x) {
            poll_interrupt(scores.offsets[j + 1] - scores.offsets[j]);
            const double nx = n * scores.values[x];
            for (std::size_t y = scores.offsets[j]; y < scores.offsets[j + 1]; ++y) {
                I(scores.positions[y], scores.positions[x]) += nx * scores.values[y];
            }
            crossed[scores.positions[x]] += nx * a_ref;
        }
        everywhere += n * a_ref * a_ref;
    }
    I.array() += everywhere;
    I.rowwise() -= crossed.transpose();
    I.colwise() -= crossed;
    return 0.5 * (I + I.transpose());
}

// Gram matrix of the rows sqrt(n_j) g_j': the products of the sparse parts
// come from the patterns met at each free position, the rest from the
// pattern sums and reference weights.
Eigen::MatrixXd pattern_gram(const CountPatternScores& scores, const CountPatternTable& table,
                             Eigen::Index F) {
    const auto P = static_cast<Eigen::Index>(table.pattern_counts.size());
    std::vector<std::size_t> start(static_cast<std::size_t>(F) + 1, 0);
    for (std::int64_t f : scores.positions) {
        ++start[static_cast<std::size_t>(f) + 1];
    }
    for (std::size_t f = 1; f < start.size(); ++f) {
        start[f] += start[f - 1];
    }
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    std::vector<Eigen::Index> pattern(scores.positions.size());
    std::vector<double> value(scores.positions.size());
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(P);
    for (Eigen::Index j = 0; j < P; ++j) {
        for (std::size_t x = scores.offsets[j]; x < scores.offsets[j + 1]; ++x) {
            const std::size_t at = fill[static_cast<std::size_t>(scores.positions[x])]++;
            pattern[at] = j;
            value[at] = scores.values[x];
            sums[j] += scores.values[x];
        }
    }
    // Patterns enter each list in ascending order, so y <= x fills the lower
    // triangle.
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(P, P);
    for (std::size_t f = 0; f + 1 < start.size(); ++f) {
        for (std::size_t x = start[f]; x < start[f + 1]; ++x) {
            poll_interrupt(x - start[f] + 1);
            for (std::size_t y = start[f]; y <= x; ++y) {
                G(pattern[x], pattern[y]) += value[x] * value[y];
            }
        }
    }
    const Eigen::Map<const Eigen::VectorXd> a_ref(scores.reference.data(), P);
    const Eigen::VectorXd root = Eigen::Map<const Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>>(
                                     table.pattern_counts.data(), P)
                                     .cast<double>()
                                     .cwiseSqrt();
    const auto free_count = static_cast<double>(F);
    for (Eigen::Index j = 0; j < P; ++j) {
        for (Eigen::Index i = j; i < P; ++i) {
            const double product = G(i, j) - a_ref[j] * sums[i] - a_ref[i] * sums[j] +
                                   a_ref[i] * a_ref[j] * free_count;
            G(i, j) = root[i] * root[j] * product;
            G(j, i) = G(i, j);
        }
    }
    return G;
}

// Rows g_j' M for every pattern.
Eigen::MatrixXd score_products(const CountPatternScores& scores, const Eigen::MatrixXd& M) {
    const auto P = static_cast<Eigen::Index>(scores.reference.size());
    const Eigen::RowVectorXd totals = M.colwise().sum();
    Eigen::MatrixXd out(P, M.cols());
    for (Eigen::Index j = 0; j < P; ++j) {
        Eigen::RowVectorXd row = -scores.reference[static_cast<std::size_t>(j)] * totals;
        for (std::size_t x = scores.offsets[j]; x < scores.offsets[j + 1]; ++x) {
            row += scores.values[x] * M.row(scores.positions[x]);
        }
        out.row(j) = row;
    }
    return out;
}

// Category counts of the support cells, one column per cell.
Eigen::MatrixXd support_compositions(const CountEmFit& fit, int K) {
    BinomialTable binomials = make_binomial_table(std::int64_t{K} + fit.slot_count + 2);
    Eigen::MatrixXd compositions(K, static_cast<Eigen::Index>(fit.support_codes.size()));
    for (std::size_t i = 0; i < fit.support_codes.size(); ++i) {
        const std::vector<int> counts =
            unrank_composition(binomials, fit.support_codes[i], K, fit.slot_count);
        compositions.col(static_cast<Eigen::Index>(i)) =
            Eigen::Map<const Eigen::VectorXi>(counts.data(), K).cast<double>();
    }
    return compositions;
}

Eigen::MatrixXd symmetric_part(const Eigen::MatrixXd& A) {
    return 0.5 * (A + A.transpose());
}

}  // namespace

double compute_count_multipliers(const CountPatternTable& table, const Eigen::VectorXd& p,
                                 Eigen::VectorXd& multiplier) {
    multiplier.setZero(p.size());
    for (std::size_t j = 0; j < table.pattern_counts.size(); ++j) {
        const std::size_t first = table.first_cell[j];
        const std::size_t last = first + table.cell_counts[j];
        double probability = 0.0;
        for (std::size_t l = first; l < last; ++l) {
            probability += table.weights[l] * p[table.cells[l]];
        }
        if (!(probability > kLikelihoodZero)) {
            continue;
        }
        const double factor = static_cast<double>(table.pattern_counts[j]) / probability;
        for (std::size_t l = first; l < last; ++l) {
            multiplier[table.cells[l]] += table.weights[l] * factor;
        }
    }
    const double placed = p.dot(multiplier);
    if (!(placed > kLikelihoodZero)) {
        return 0.0;
    }
    multiplier /= placed;
    return placed;
}

Result<CountEmFit> fit_count_em(const CountPatternTable& table, const EmOptions& options) {
    if (options.max_iter <= 0) {
        return Error::em_not_converged;
    }
    const auto S = static_cast<Eigen::Index>(table.cell_count);
    Eigen::VectorXd current = start_probabilities(table, options.start_alpha);
    Eigen::VectorXd next(S);
    Eigen::VectorXd multiplier(S);
    CountEmFit fit;
    BoundaryCells boundary;
    // The iterate that first met the tolerance stands when the settling
    // cannot finish within max_iter.
    Eigen::VectorXd first_converged;
    int first_converged_at = 0;
    for (int t = 1;; ++t) {
        poll_interrupt(table.cells.size() + static_cast<std::uint64_t>(S));
        if (compute_count_multipliers(table, current, multiplier) > 0.0) {
            next = current.cwiseProduct(multiplier);
        } else {
            next.setConstant(1.0 / static_cast<double>(S));
        }
        const double change = largest_change(next, current);
        current.swap(next);
        if (change < options.tol) {
            // Cells whose maximum is zero are set there and the fit goes on
            // without them; at the limit the fit stands as converged.
            if (t < options.max_iter && first_converged_at == 0) {
                first_converged = current;
                first_converged_at = t;
            }
            if (t < options.max_iter && compute_count_multipliers(table, current, multiplier) > 0.0 &&
                settle_boundary_cells(current, multiplier, boundary)) {
                continue;
            }
            fit.iterations = t;
            break;
        }
        if (t == options.max_iter) {
            if (first_converged_at == 0) {
                return Error::em_not_converged;
            }
            current.swap(first_converged);
            fit.iterations = first_converged_at;
            break;
        }
    }

    std::vector<double> kept;
    for (Eigen::Index c = 0; c < S; ++c) {
        if (current[c] > options.prune_tol) {
            fit.support_cells.push_back(static_cast<std::uint64_t>(c));
            fit.support_codes.push_back(table.cell_codes[static_cast<std::size_t>(c)]);
            kept.push_back(current[c]);
        }
    }
    if (kept.empty()) {
        return Error::numerical_error;
    }
    fit.probabilities = Eigen::Map<const Eigen::VectorXd>(kept.data(),
                                                          static_cast<Eigen::Index>(kept.size()));
    const double total = fit.probabilities.sum();
    if (total < kCellMassZero) {
        return Error::numerical_error;
    }
    fit.probabilities /= total;
    fit.slot_count = table.slot_count;
    for (std::uint32_t count : table.pattern_counts) {
        fit.item_count += count;
    }
    return fit;
}

Result<CountInformation> compute_count_information(const CountEmFit& fit,
                                                   const CountPatternTable& table,
                                                   double info_rcond) {
    CountInformation information;
    const Eigen::Index support = fit.probabilities.size();
    if (support < 2) {
        return information;
    }
    information.reference = find_reference_cell(fit.probabilities);
    information.scores = score_patterns(fit, table, information.reference);
    const Eigen::Index F = support - 1;
    const bool through_patterns =
        support > static_cast<Eigen::Index>(table.pattern_counts.size());
    const Eigen::MatrixXd matrix = through_patterns
                                       ? pattern_gram(information.scores, table, F)
                                       : parameter_information(information.scores, table, F);
    if (!matrix.allFinite()) {
        return Error::numerical_error;
    }
    Eigen::MatrixXd inverse = pseudo_inverse_psd(matrix, info_rcond);
    if (!inverse.allFinite()) {
        return Error::numerical_error;
    }
    (through_patterns ? information.pattern_inverse : information.inverse_information) =
        std::move(inverse);
    return information;
}

Eigen::MatrixXd pseudo_inverse_psd(Eigen::MatrixXd A, double rel_tol) {
    if (A.rows() == 0 || A.cols() == 0) {
        return Eigen::MatrixXd(A.rows(), A.cols());
    }
    if (A.rows() != A.cols()) {
        return Eigen::MatrixXd::Constant(A.rows(), A.cols(),
                                         std::numeric_limits<double>::quiet_NaN());
    }
    A = symmetric_part(A);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(A);
    if (solver.info() != Eigen::Success) {
        return Eigen::MatrixXd::Constant(A.rows(), A.cols(),
                                         std::numeric_limits<double>::quiet_NaN());
    }
    const Eigen::VectorXd& lambda = solver.eigenvalues();
    const double largest = lambda.maxCoeff();
    if (!(largest > 0) || !std::isfinite(largest)) {
        return Eigen::MatrixXd::Zero(A.rows(), A.cols());
    }
    const double r = std::isfinite(rel_tol) && rel_tol > 0 ? rel_tol : 0.0;
    const double tol = r * largest;
    const Eigen::VectorXd h = lambda.unaryExpr([tol](double l) { return l > tol ? 1.0 / l : 0.0; });
    const Eigen::MatrixXd& V = solver.eigenvectors();
    return V * h.asDiagonal() * V.transpose();
}

Result<Estimation> build_counts_fiml_estimation(const CountEmFit& fit,
                                                const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                const CountPatternTable& table,
                                                const CountInformation& information) {
    const auto K = static_cast<int>(weights.rows());
    const double m = fit.slot_count;
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);
    const Eigen::VectorXd& p = fit.probabilities;
    const Eigen::MatrixXd Cm = support_compositions(fit, K);

    // Mean disagreement over the ordered pairs of distinct ratings of a cell.
    const Eigen::VectorXd d =
        (((D * Cm).array() * Cm.array()).colwise().sum().matrix() - D.diagonal().transpose() * Cm)
            .transpose() /
        (m * (m - 1.0));
    const double observed = p.dot(d);
    const Eigen::VectorXd pbar = Cm * p / m;
    const double pooled = pbar.dot(D * pbar);
    const double uniform = D.sum() / (static_cast<double>(K) * static_cast<double>(K));

    Estimation result;
    result.estimates.resize(2);
    result.estimates << kappa_step(observed, pooled, kChanceZero),
        kappa_step(observed, uniform, kChanceZero);

    const Eigen::Index S = p.size();
    Eigen::MatrixXd gradient = Eigen::MatrixXd::Zero(2, S);
    if (chance_usable(pooled, kChanceZero)) {
        const Eigen::VectorXd e = Cm.transpose() * ((D + D.transpose()) * pbar) / m;
        gradient.row(0) = -((d * pooled - e * observed) / (pooled * pooled)).transpose();
    }
    if (chance_usable(uniform, kChanceZero)) {
        gradient.row(1) = -d.transpose() / uniform;
    }
    if (!gradient.allFinite()) {
        return Error::numerical_error;
    }

    const auto n = static_cast<Eigen::Index>(fit.item_count);
    result.vcov = Eigen::MatrixXd::Zero(2, 2);
    result.psi = Eigen::MatrixXd::Zero(n, 2);
    if (S < 2) {
        return result;
    }
    // Gradient in the free parameters: each free probability moves the
    // reference one the other way.
    const Eigen::Index reference = information.reference;
    Eigen::MatrixXd J(2, S - 1);
    for (Eigen::Index k = 0; k < S; ++k) {
        if (k != reference) {
            J.col(k > reference ? k - 1 : k) = gradient.col(k) - gradient.col(reference);
        }
    }

    // T: the influence value of one subject of each pattern.
    Eigen::MatrixXd T;
    const double scale = static_cast<double>(n);
    if (information.inverse_information.size() > 0) {
        const Eigen::MatrixXd M = information.inverse_information * J.transpose();
        result.vcov = symmetric_part(J * M);
        T = scale * score_products(information.scores, M);
    } else {
        const Eigen::VectorXd root = Eigen::Map<const Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>>(
                                         table.pattern_counts.data(),
                                         static_cast<Eigen::Index>(table.pattern_counts.size()))
                                         .cast<double>()
                                         .cwiseSqrt();
        const Eigen::MatrixXd B =
            root.asDiagonal() * score_products(information.scores, J.transpose());
        const Eigen::MatrixXd W = information.pattern_inverse * B;
        result.vcov = symmetric_part(W.transpose() * W);
        T = scale * root.cwiseInverse().asDiagonal() * W;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        result.psi.row(i) = T.row(table.item_pattern[static_cast<std::size_t>(i)]);
    }
    return result;
}

}  // namespace detail

Result<Estimation> estimate_fiml_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                        const Eigen::Ref<const Eigen::MatrixXd>& weights, int m,
                                        EmOptions options) {
    if (counts.rows() < 1 || m <= 1) {
        return Error::invalid_argument;
    }
    if (weights.rows() != weights.cols() || weights.rows() != counts.cols()) {
        return Error::dimension_mismatch;
    }
    auto table = detail::build_count_patterns(counts, m);
    if (auto* error = std::get_if<Error>(&table)) {
        return *error;
    }
    // Without a subject holding two ratings the pair distribution is free.
    if (!detail::holds_two_ratings(counts)) {
        return Error::not_identified;
    }
    const auto& patterns = std::get<detail::CountPatternTable>(table);
    auto fit = detail::fit_count_em(patterns, options);
    if (auto* error = std::get_if<Error>(&fit)) {
        return *error;
    }
    const auto& fitted = std::get<detail::CountEmFit>(fit);
    auto information = detail::compute_count_information(fitted, patterns, options.info_rcond);
    if (auto* error = std::get_if<Error>(&information)) {
        return *error;
    }
    return detail::build_counts_fiml_estimation(fitted, weights, patterns,
                                                std::get<detail::CountInformation>(information));
}

}  // namespace zentroval
