/*
 * Turns a table of category counts into two agreement coefficients with a covariance, in the order
 * estimate_fiml_counts sets: group rows into patterns, fit cell probabilities by EM, derive the
 * information of the fit, then apply the delta method. One CountPatternTable is built first and
 * read by the later stages, so its cell numbering has to stay fixed. fit_count_em narrows the
 * cells to a support, after which probabilities and gradients are indexed by support position, not
 * table cell. score_patterns translates between the two through support_cells, and
 * support_compositions recovers category counts from support_codes.
 */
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

// Starting point of the EM: alpha on every cell plus an equal split of each pattern's subjects
// over its completions, ignoring the completion weights. A pattern of 6 subjects with 3
// completions adds 2 to each of those cells. The sum is then scaled to 1.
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
        // An all-zero start makes the first multiplier pass return 0, and fit_count_em then falls
        // back to uniform probabilities.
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

// Size of one EM step, compared with tol by fit_count_em. A NaN result fails that comparison, so
// an undefined step cannot pass for convergence.
double largest_change(const Eigen::VectorXd& next, const Eigen::VectorXd& current) {
    double change = 0.0;
    for (Eigen::Index c = 0; c < next.size(); ++c) {
        const double step = std::abs(next[c] - current[c]);
        // std::max(change, step) would keep change when step is NaN and so lose it, hence the
        // early return.
        if (std::isnan(step)) {
            return step;
        }
        change = std::max(change, step);
    }
    return change;
}

// The pattern scores: each completion on the support carries its weight.
std::vector<PatternScore> score_patterns(const CountEmFit& fit, const CountPatternTable& table,
                                         std::int64_t reference) {
    // Inverse of support_cells: table cell to position in fit.probabilities, with -1 for cells
    // that were pruned.
    std::vector<std::int64_t> position(static_cast<std::size_t>(table.cell_count), -1);
    for (std::size_t k = 0; k < fit.support_cells.size(); ++k) {
        position[fit.support_cells[k]] = static_cast<std::int64_t>(k);
    }
    std::vector<PatternScore> scores(table.pattern_counts.size());
    std::vector<Completion> completions;
    for (std::size_t j = 0; j < scores.size(); ++j) {
        completions.clear();
        const std::size_t first = table.first_cell[j];
        for (std::size_t l = first; l < first + table.cell_counts[j]; ++l) {
            const std::int64_t k = position[table.cells[l]];
            // Completions on pruned cells are dropped, since they have no entry in
            // fit.probabilities.
            if (k >= 0) {
                completions.push_back({k, table.weights[l]});
            }
        }
        scores[j] = score_completions(completions, fit.probabilities, reference);
    }
    return scores;
}

// Category counts of the support cells, one column per cell.
Eigen::MatrixXd support_compositions(const CountEmFit& fit, int K) {
    // Unranking asks for binomials up to n = K + slot_count, and n has to stay below the table's
    // size.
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

}  // namespace

// One E-step written as factors on p. A pattern's probability is the weighted sum of p over its
// completions, and each completion receives weight * count / probability. With p = (0.5, 0.5),
// unit weights, 3 subjects that fit cell 0 alone and 1 subject that fits both, the raw factors are
// 6 + 1 = 7 and 1. Dividing by the 4 subjects placed gives 1.75 and 0.25, so the next iterate is
// (0.875, 0.125).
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
        // Written as a negated comparison so that a NaN probability is skipped too. Skipped
        // patterns add nothing to the total below, so the step stays normalised over the subjects
        // that were placed.
        if (!(probability > kLikelihoodZero)) {
            continue;
        }
        const double factor = static_cast<double>(table.pattern_counts[j]) / probability;
        for (std::size_t l = first; l < last; ++l) {
            multiplier[table.cells[l]] += table.weights[l] * factor;
        }
    }
    // This equals the number of subjects in the patterns used, up to rounding, and dividing by it
    // makes p times multiplier sum to 1. On a return of 0 the multiplier is left unscaled and must
    // not be used.
    const double placed = p.dot(multiplier);
    if (!(placed > kLikelihoodZero)) {
        return 0.0;
    }
    multiplier /= placed;
    return placed;
}

Result<CountEmFit> fit_count_em(const CountPatternTable& table, const EmOptions& options) {
    // The loop below has no condition of its own and compares t with max_iter for equality, so a
    // limit below 1 would never be met.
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
            // No pattern had a usable probability at this iterate, so the fit restarts from equal
            // mass on the cells.
            next.setConstant(1.0 / static_cast<double>(S));
        }
        const double change = largest_change(next, current);
        current.swap(next);
        if (change < options.tol) {
            // Cells whose maximum is zero are set there and the fit goes on
            // without them; at the limit the fit stands as converged.
            if (t < options.max_iter && first_converged_at == 0) {
                // Copied before settle_boundary_cells is handed current, and only at the first
                // convergence, so there is a converged iterate to return if later rounds run out
                // of iterations.
                first_converged = current;
                first_converged_at = t;
            }
            // The multipliers at hand belong to the previous iterate, so they are computed again
            // at current before the boundary cells are judged by them.
            if (t < options.max_iter && compute_count_multipliers(table, current, multiplier) > 0.0 &&
                settle_boundary_cells(current, multiplier, boundary)) {
                // This skips the limit test at the end of the loop, which is harmless because t <
                // max_iter was just established.
                continue;
            }
            fit.iterations = t;
            break;
        }
        if (t == options.max_iter) {
            // Reaching the limit is an error only if no earlier iterate met the tolerance;
            // otherwise that iterate is restored along with its own iteration number.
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
        // Cells are visited in ascending order and cell_codes is sorted, so support_cells,
        // support_codes and kept stay parallel and ascending. The comparison is strict: a cell
        // exactly at prune_tol is dropped.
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
    // Pruning removed some mass, so the kept probabilities are scaled back to sum to 1.
    fit.probabilities /= total;
    fit.slot_count = table.slot_count;
    for (std::uint32_t count : table.pattern_counts) {
        fit.item_count += count;
    }
    return fit;
}

Result<DualInformation> compute_count_information(const CountEmFit& fit,
                                                  const CountPatternTable& table,
                                                  double info_rcond, InformationRoute route) {
    // With a single support cell its probability is fixed at 1, which leaves no free parameter and
    // hence an empty information.
    if (fit.probabilities.size() < 2) {
        return DualInformation{};
    }
    // The probabilities sum to 1, so one cell serves as reference and the parameter count is the
    // support size less one. The scores and the decomposition have to be given the same reference.
    const std::int64_t reference = find_reference_cell(fit.probabilities);
    return decompose_information(score_patterns(fit, table, reference), table.pattern_counts,
                                 reference, fit.probabilities.size() - 1, info_rcond,
                                 InformationSpace::automatic, route);
}

Result<Estimation> build_counts_fiml_estimation(const CountEmFit& fit,
                                                const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                const CountPatternTable& table,
                                                const DualInformation& information) {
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
    // In d the quadratic form also pairs every rating with itself, which the diagonal term takes
    // off before dividing by the m(m - 1) ordered pairs. With disagreement 1 between two
    // categories and 0 within them, counts (2, 1) and m = 3 give 4 / 6.
    const double observed = p.dot(d);
    // Expected share of each category among the m ratings; pooled chance disagreement is that of
    // two independent draws from it.
    const Eigen::VectorXd pbar = Cm * p / m;
    const double pooled = pbar.dot(D * pbar);
    const double uniform = D.sum() / (static_cast<double>(K) * static_cast<double>(K));

    Estimation result;
    result.estimates.resize(2);
    result.estimates << kappa_step(observed, pooled, kChanceZero),
        kappa_step(observed, uniform, kChanceZero);

    const Eigen::Index S = p.size();
    // One row per coefficient, in the order of estimates, and one column per support cell. A row
    // stays zero when its chance term is not usable, which avoids the division.
    Eigen::MatrixXd gradient = Eigen::MatrixXd::Zero(2, S);
    if (chance_usable(pooled, kChanceZero)) {
        // e is the derivative of pooled with respect to p; D + D' covers a D that is not
        // symmetric. The row is then the quotient rule for 1 - observed / pooled.
        const Eigen::VectorXd e = Cm.transpose() * ((D + D.transpose()) * pbar) / m;
        gradient.row(0) = -((d * pooled - e * observed) / (pooled * pooled)).transpose();
    }
    if (chance_usable(uniform, kChanceZero)) {
        // The uniform chance term does not depend on p, so only observed contributes.
        gradient.row(1) = -d.transpose() / uniform;
    }
    if (!gradient.allFinite()) {
        return Error::numerical_error;
    }

    FimlVariance variance;
    if (const Check failed = take_value(
            compute_information_variance(information, table.pattern_counts, table.item_pattern, gradient),
            variance)) {
        return *failed;
    }
    result.vcov = std::move(variance.vcov);
    result.psi = std::move(variance.psi);
    return result;
}

}  // namespace detail

Result<Estimation> estimate_fiml_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                        const Eigen::Ref<const Eigen::MatrixXd>& weights, int m,
                                        EmOptions options) {
    // A single slot has no pair of ratings, and m(m - 1) would later be a zero divisor.
    if (counts.rows() < 1 || m <= 1) {
        return Error::invalid_argument;
    }
    if (weights.rows() != weights.cols() || weights.rows() != counts.cols()) {
        return Error::dimension_mismatch;
    }
    detail::CountPatternTable patterns;
    if (const Check failed = take_value(detail::build_count_patterns(counts, m), patterns)) {
        return *failed;
    }
    // Without a subject holding two ratings the pair distribution is free.
    if (!detail::holds_two_ratings(counts)) {
        return Error::not_identified;
    }
    detail::CountEmFit fitted;
    if (const Check failed = take_value(detail::fit_count_em(patterns, options), fitted)) {
        return *failed;
    }
    detail::DualInformation information;
    if (const Check failed = take_value(
            detail::compute_count_information(fitted, patterns, options.info_rcond), information)) {
        return *failed;
    }
    return detail::build_counts_fiml_estimation(fitted, weights, patterns, information);
}

}  // namespace zentroval
