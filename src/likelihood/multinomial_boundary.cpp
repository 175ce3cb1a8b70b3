/*
 * Moves cells between positive and zero probability by comparing each multiplier with 1, and keeps
 * what a zeroed cell held in the caller's record, so the same record has to go through every check
 * of one fit.
 */
#include "likelihood/multinomial_boundary.h"

namespace zentroval::detail {

bool settle_boundary_cells(Eigen::Ref<Eigen::VectorXd> probabilities,
                           const Eigen::Ref<const Eigen::VectorXd>& multipliers,
                           BoundaryCells& cells) {
    const Eigen::Index S = probabilities.size();
    // A record of another length, such as a fresh one, starts over with nothing held.
    if (cells.held.size() != S) {
        cells.held = Eigen::VectorXd::Zero(S);
        cells.given_back.assign(static_cast<std::size_t>(S), false);
    }
    const double before = probabilities.sum();
    bool changed = false;
    for (Eigen::Index c = 0; c < S; ++c) {
        const double m = multipliers[c];
        const auto at = static_cast<std::size_t>(c);
        if (probabilities[c] > 0) {
            if (!cells.given_back[at] && m < 1.0 - kBoundaryMultiplierMargin) {
                cells.held[c] = probabilities[c];
                probabilities[c] = 0.0;
                changed = true;
            }
        } else if (cells.held[c] > 0 && m > 1.0 + kBoundaryMultiplierMargin) {
            probabilities[c] = cells.held[c];
            cells.given_back[at] = true;
            changed = true;
        }
    }
    if (changed) {
        const double after = probabilities.sum();
        if (after > 0) {
            // Zeroing the last of 0.5, 0.3 and 0.2 gives the factor 1 / 0.8, hence 0.625 and
            // 0.375.
            probabilities *= before / after;
        }
    }
    return changed;
}

}  // namespace zentroval::detail
