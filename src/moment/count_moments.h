#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"

namespace zentroval {

namespace detail {

// Pooled-chance and uniform-chance coefficients of a count table (subjects by
// categories), in that order. Rows may hold any number of ratings.
Result<Estimation> estimate_counts_weighted(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                            const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                            CountWeighting weighting);

}  // namespace detail

Result<Estimation> estimate_available_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                             const Eigen::Ref<const Eigen::MatrixXd>& weights);

namespace research {

Result<Estimation> estimate_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                   const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                   CountWeighting weighting);

}  // namespace research

}  // namespace zentroval
