#pragma once

#include <Eigen/Dense>
#include <vector>

namespace zentroval::detail {

// A multinomial EM step maps the probability pi_c of a cell to pi_c * m_c,
// where the multiplier m_c is (1/N) times the sum, over the patterns that
// list the cell, of n_p w_pc / pi(p) (w_pc is 1 for categorical tuples and
// the chance of the observed part for count compositions). At the maximum
// m_c = 1 on every cell with positive probability and m_c <= 1 on every cell
// at zero. A cell whose maximum is zero therefore decays only geometrically,
// at rate m_c, and an EM stopped by its change per step leaves it far above
// any pruning threshold: the information is then taken off the maximum and
// the standard errors depend on where the EM stopped. Checking the
// multipliers of a settled iterate puts such cells at zero instead.
//
// Use: run the EM to its tolerance; compute the multipliers of the iterate,
// zero cells included; call settle_boundary_cells; while it returns true,
// run the EM on from the changed iterate and check again. Zero stays zero
// under the EM, so the fit finishes on the remaining cells.

// How far below or above 1 a multiplier must be to count. Interior cells of
// a settled fit sit within about tol / pi_c of 1; boundary cells of rating
// data sit between 0.04 and 0.99. A small interior cell that a coarse tol
// leaves below the margin comes back at the next check.
inline constexpr double kBoundaryMultiplierMargin = 1e-3;

// Cells taken to zero so far, with the probability each held then; a cell
// given back once is never zeroed again, so the checks end.
struct BoundaryCells {
    Eigen::VectorXd held;
    std::vector<bool> given_back;
};

// Zeroes every cell with positive probability whose multiplier is below
// 1 - margin; gives its probability back to every zeroed cell whose
// multiplier is above 1 + margin, as the fit without it is then no maximum.
// When anything changed the probabilities are rescaled to their former sum
// and the call returns true.
bool settle_boundary_cells(Eigen::Ref<Eigen::VectorXd> probabilities,
                           const Eigen::Ref<const Eigen::VectorXd>& multipliers,
                           BoundaryCells& cells);

}  // namespace zentroval::detail
