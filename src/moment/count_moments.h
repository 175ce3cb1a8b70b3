#pragma once

#include <Eigen/Dense>
#include <optional>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"

namespace zentroval {

namespace detail {

// Pooled-chance and uniform-chance coefficients of a count table (subjects by
// categories), in that order. Rows may hold any number of ratings. Psi goes
// into `psi` when given, which must be n by 2.
Result<Estimation> estimate_counts_weighted(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                            const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                            CountWeighting weighting,
                                            std::optional<PsiStorage> psi = std::nullopt);

}  // namespace detail

Result<Estimation> estimate_available_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                             const Eigen::Ref<const Eigen::MatrixXd>& weights);
// The same with psi written into caller-held storage, n by 2.
Result<Estimation> estimate_available_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                             const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                             PsiStorage psi);

namespace research {

Result<Estimation> estimate_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                   const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                   CountWeighting weighting);

}  // namespace research

}  // namespace zentroval
