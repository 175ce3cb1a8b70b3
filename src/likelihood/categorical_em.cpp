#include "likelihood/categorical_em.h"

#include <algorithm>
#include <cmath>

#include "core/interrupt.h"
#include "core/thresholds.h"
#include "likelihood/multinomial_boundary.h"

namespace zentroval::detail {

namespace {

// A cell that no pattern lists never receives mass from a pattern, so all such
// cells hold one common value at every step. The iterate therefore keeps one
// entry per listed cell and that common value, and the EM never sweeps the
// whole cell space.
struct ListedCells {
    std::vector<std::uint64_t> cells;  // ascending, distinct
    std::vector<std::uint32_t> slot;   // per entry of the table's cells, its position in cells
    std::uint64_t unlisted = 0;        // number of cells that no pattern lists
};

ListedCells index_listed_cells(const CategoricalPatternTable& table) {
    ListedCells listed;
    listed.cells = table.cells;
    std::sort(listed.cells.begin(), listed.cells.end());
    listed.cells.erase(std::unique(listed.cells.begin(), listed.cells.end()), listed.cells.end());
    listed.slot.reserve(table.cells.size());
    for (std::uint64_t cell : table.cells) {
        const auto at = std::lower_bound(listed.cells.begin(), listed.cells.end(), cell);
        listed.slot.push_back(static_cast<std::uint32_t>(at - listed.cells.begin()));
    }
    listed.unlisted = table.cell_count - listed.cells.size();
    return listed;
}

struct Iterate {
    Eigen::VectorXd listed;
    double unlisted = 0.0;
};

Iterate start_iterate(const CategoricalPatternTable& table, const ListedCells& cells,
                      double alpha) {
    Iterate start{Eigen::VectorXd::Constant(static_cast<Eigen::Index>(cells.cells.size()), alpha),
                  alpha};
    for (std::size_t p = 0; p < table.pattern_counts.size(); ++p) {
        const std::uint32_t m = table.cell_counts[p];
        if (m == 0) {
            continue;
        }
        const double share = static_cast<double>(table.pattern_counts[p]) / static_cast<double>(m);
        for (std::uint32_t k = 0; k < m; ++k) {
            start.listed[cells.slot[table.first_cell[p] + k]] += share;
        }
    }
    // Only when cells are unlisted: 0 * alpha is NaN for an infinite alpha.
    double total = start.listed.sum();
    if (cells.unlisted > 0) {
        total += static_cast<double>(cells.unlisted) * start.unlisted;
    }
    if (total < kCellMassZero) {
        start.listed.setZero();
        start.unlisted = 0.0;
    } else {
        start.listed /= total;
        start.unlisted /= total;
    }
    return start;
}

// Visits every pattern whose probability under the current iterate is above
// zero with its slots and its factor n_p / pi(p).
template <class Visit>
void for_each_weighed_pattern(const CategoricalPatternTable& table, const ListedCells& cells,
                              const Eigen::VectorXd& current, Visit&& visit) {
    for (std::size_t p = 0; p < table.pattern_counts.size(); ++p) {
        const std::uint32_t m = table.cell_counts[p];
        const std::uint32_t* slot = cells.slot.data() + table.first_cell[p];
        double mass = 0.0;
        for (std::uint32_t k = 0; k < m; ++k) {
            mass += current[slot[k]];
        }
        if (m == 0 || !(mass > kLikelihoodZero)) {
            continue;
        }
        visit(slot, m, static_cast<double>(table.pattern_counts[p]) / mass);
    }
}

// One E and M step before smoothing and scaling: each pattern spreads its
// subjects over its cells in proportion to the current iterate.
void distribute_patterns(const CategoricalPatternTable& table, const ListedCells& cells,
                         const Eigen::VectorXd& current, Eigen::VectorXd& next) {
    next.setZero();
    for_each_weighed_pattern(table, cells, current,
                             [&](const std::uint32_t* slot, std::uint32_t m, double factor) {
                                 for (std::uint32_t k = 0; k < m; ++k) {
                                     next[slot[k]] += current[slot[k]] * factor;
                                 }
                             });
}

// The EM multiplier of every listed cell, cells at zero included.
void pattern_multipliers(const CategoricalPatternTable& table, const ListedCells& cells,
                         const Eigen::VectorXd& current, double N, Eigen::VectorXd& multipliers) {
    multipliers.setZero();
    for_each_weighed_pattern(table, cells, current,
                             [&](const std::uint32_t* slot, std::uint32_t m, double factor) {
                                 for (std::uint32_t k = 0; k < m; ++k) {
                                     multipliers[slot[k]] += factor;
                                 }
                             });
    multipliers /= N;
}

// Cells above the threshold in ascending index order. Unlisted cells pass only
// when their common value does, which needs a negative threshold.
void retain_cells(const ListedCells& cells, const Iterate& fitted, std::uint64_t cell_count,
                  double threshold, std::vector<std::uint64_t>& support,
                  std::vector<double>& values) {
    if (cells.unlisted > 0 && fitted.unlisted > threshold) {
        std::size_t next = 0;
        for (std::uint64_t c = 0; c < cell_count; ++c) {
            poll_interrupt();
            double value = fitted.unlisted;
            if (next < cells.cells.size() && cells.cells[next] == c) {
                value = fitted.listed[static_cast<Eigen::Index>(next++)];
            }
            if (value > threshold) {
                support.push_back(c);
                values.push_back(value);
            }
        }
        return;
    }
    for (std::size_t j = 0; j < cells.cells.size(); ++j) {
        const double value = fitted.listed[static_cast<Eigen::Index>(j)];
        if (value > threshold) {
            support.push_back(cells.cells[j]);
            values.push_back(value);
        }
    }
}

}  // namespace

Result<CategoricalEmFit> fit_categorical_em(const CategoricalPatternTable& table, int K,
                                            EmOptions options) {
    std::uint64_t N = 0;
    for (std::uint32_t count : table.pattern_counts) {
        N += count;
    }
    CategoricalEmFit fit;
    fit.category_count = K;
    fit.rater_count = table.rater_count;
    fit.item_count = N;
    fit.converged = true;
    const std::uint64_t Q = table.cell_count;
    if (Q == 0) {
        return fit;
    }

    const ListedCells cells = index_listed_cells(table);
    Iterate current = start_iterate(table, cells, options.start_alpha);

    const double phi = options.flatten;
    if (!table.pattern_counts.empty() && N > 0) {
        const double phi_plus = phi > 0 ? phi : 0.0;
        const double T = static_cast<double>(N) + phi_plus;
        int limit = options.max_iter;
        double tolerance = options.tol;
        double smoothing = 0.0;
        if (phi_plus > 0) {
            smoothing = phi_plus / static_cast<double>(Q);
            limit = std::max(limit, static_cast<int>(std::trunc(std::min(1e6, 300.0 * T / phi_plus))));
            // std::max keeps a NaN tol as it is, so such a fit never converges.
            tolerance = std::max(tolerance, phi_plus * 1e-4 / T);
        }
        if (limit < 1) {
            return Error::em_not_converged;
        }
        Iterate next{Eigen::VectorXd(current.listed.size()), 0.0};
        BoundaryCells boundary;
        // The iterate that first met the tolerance stands when the settling
        // cannot finish within the iteration limit.
        Iterate first_converged;
        int first_converged_at = 0;
        for (int t = 1;; ++t) {
            poll_interrupt(table.cells.size() + cells.cells.size());
            distribute_patterns(table, cells, current.listed, next.listed);
            next.listed = (next.listed.array() + smoothing) / T;
            next.unlisted = smoothing / T;
            bool undefined = false;
            double delta = 0.0;
            for (Eigen::Index j = 0; j < next.listed.size(); ++j) {
                const double change = std::abs(next.listed[j] - current.listed[j]);
                undefined = undefined || std::isnan(change);
                delta = std::max(delta, change);
            }
            if (cells.unlisted > 0) {
                const double change = std::abs(next.unlisted - current.unlisted);
                undefined = undefined || std::isnan(change);
                delta = std::max(delta, change);
            }
            std::swap(current, next);
            if (!undefined && delta < tolerance) {
                // Smoothing keeps every cell off the boundary. At the limit
                // the fit stands as converged.
                if (smoothing == 0.0 && t < limit) {
                    if (first_converged_at == 0) {
                        first_converged = current;
                        first_converged_at = t;
                    }
                    pattern_multipliers(table, cells, current.listed, T, next.listed);
                    if (settle_boundary_cells(current.listed, next.listed, boundary)) {
                        continue;
                    }
                }
                fit.iterations = t;
                break;
            }
            if (t == limit) {
                if (first_converged_at == 0) {
                    return Error::em_not_converged;
                }
                current = std::move(first_converged);
                fit.iterations = first_converged_at;
                break;
            }
        }
    }

    double threshold = options.prune_tol;
    // std::max keeps a NaN prune_tol as it is, so such a fit keeps no cell.
    if (phi > 0) {
        threshold = std::max(threshold, 2.0 * (phi / static_cast<double>(Q)) /
                                             (static_cast<double>(N) + phi));
    }
    std::vector<double> values;
    retain_cells(cells, current, Q, threshold, fit.support, values);
    if (values.empty()) {
        return Error::numerical_error;
    }
    fit.probabilities = Eigen::Map<const Eigen::VectorXd>(values.data(),
                                                          static_cast<Eigen::Index>(values.size()));
    const double total = fit.probabilities.sum();
    if (total < kCellMassZero) {
        return Error::numerical_error;
    }
    fit.probabilities /= total;
    return fit;
}

}  // namespace zentroval::detail
