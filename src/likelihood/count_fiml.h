#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "likelihood/count_patterns.h"

namespace zentroval {

// Pooled-chance and uniform-chance kappas of a count table whose rows may
// hold fewer ratings than the m rating slots of a subject, by maximum
// likelihood over the compositions of m. Reads max_iter, tol, prune_tol,
// start_alpha and info_rcond.
Result<Estimation> estimate_fiml_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                        const Eigen::Ref<const Eigen::MatrixXd>& weights, int m,
                                        EmOptions options);

namespace detail {

// Fitted cell probabilities over the support (cells kept after pruning, in
// ascending code order).
struct CountEmFit {
    Eigen::VectorXd probabilities;
    std::vector<std::uint64_t> support_codes;
    std::vector<std::uint64_t> support_cells;
    std::int32_t slot_count = 0;
    std::uint64_t item_count = 0;
    std::int32_t iterations = 0;
};

// The score of log P_j in the free parameters (every support probability but
// the reference one) is a_k - a_ref at each free position k: the pattern's own
// support cells carry a_k = w_l / P_j, every other position 0. Only the own
// cells are stored, with their free positions ascending.
struct CountPatternScores {
    std::vector<std::size_t> offsets;  // P + 1
    std::vector<std::int64_t> positions;
    std::vector<double> values;
    std::vector<double> reference;  // a_ref per pattern
};

// The information sum_j n_j g_j g_j' is (S' - 1) square. When the support is
// larger than the number of patterns its pseudo-inverse is reached through
// the pattern Gram matrix of the rows sqrt(n_j) g_j' instead, which has the
// same non-zero eigenvalues: then inverse_information is empty and
// pattern_inverse holds the pseudo-inverse of the Gram matrix. Everything is
// empty for a support of one cell.
struct CountInformation {
    Eigen::MatrixXd inverse_information;
    Eigen::MatrixXd pattern_inverse;
    std::int64_t reference = 0;
    CountPatternScores scores;
};

// EM over the cells of the table, then pruning. The next iterate is the
// current one times a per-cell multiplier (the expected complete count per
// unit probability, relative to all subjects placed), so a cell that the fit
// drives to 0 shows a multiplier below 1.
Result<CountEmFit> fit_count_em(const CountPatternTable& table, const EmOptions& options);

// Multipliers of one EM step at p (S cells); returns the total they are taken
// relative to, or 0 when no pattern has a usable probability.
double compute_count_multipliers(const CountPatternTable& table, const Eigen::VectorXd& p,
                                 Eigen::VectorXd& multiplier);

Result<CountInformation> compute_count_information(const CountEmFit& fit,
                                                   const CountPatternTable& table,
                                                   double info_rcond);

// Pseudo-inverse of the symmetric part of A, keeping eigenvalues above
// rel_tol times the largest: quiet NaN throughout when the eigen-solver
// fails, zero when no eigenvalue is positive and finite.
Eigen::MatrixXd pseudo_inverse_psd(Eigen::MatrixXd A, double rel_tol);

// Coefficients, delta-method covariance and influence values of a fit. A
// non-finite gradient entry is numerical_error.
Result<Estimation> build_counts_fiml_estimation(const CountEmFit& fit,
                                                const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                const CountPatternTable& table,
                                                const CountInformation& information);

}  // namespace detail

}  // namespace zentroval
