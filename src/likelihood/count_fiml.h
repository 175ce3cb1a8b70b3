#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "likelihood/count_patterns.h"
#include "likelihood/fiml_information.h"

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

// EM over the cells of the table, then pruning. The next iterate is the
// current one times a per-cell multiplier (the expected complete count per
// unit probability, relative to all subjects placed), so a cell that the fit
// drives to 0 shows a multiplier below 1.
Result<CountEmFit> fit_count_em(const CountPatternTable& table, const EmOptions& options);

// Multipliers of one EM step at p (S cells); returns the total they are taken
// relative to, or 0 when no pattern has a usable probability.
double compute_count_multipliers(const CountPatternTable& table, const Eigen::VectorXd& p,
                                 Eigen::VectorXd& multiplier);

// The information of the fit, in the categorical likelihood's form: a
// pattern's score weighs each completion by its weight.
Result<DualInformation> compute_count_information(
    const CountEmFit& fit, const CountPatternTable& table, double info_rcond,
    InformationRoute route = InformationRoute::automatic);

// Coefficients, delta-method covariance and influence values of a fit. A
// non-finite gradient entry is numerical_error.
Result<Estimation> build_counts_fiml_estimation(const CountEmFit& fit,
                                                const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                const CountPatternTable& table,
                                                const DualInformation& information);

}  // namespace detail

}  // namespace zentroval
