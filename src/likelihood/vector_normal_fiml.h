#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"

namespace zentroval {

// Quadratic agreement of vector ratings (K components per rater, in adjacent
// columns) under a normal model fitted by full-information ML. Two ratings x
// and y of a subject disagree by (x - y)' W (x - y), W symmetric positive
// semi-definite. The uniform chance is sum_k W(k, k) d_k^2 / 6 over the
// component ranges d_k, given or (ranges empty) taken from the data.
Result<NormalFimlEstimation> estimate_vector_quadratic_normal_fiml(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, int K,
    const Eigen::Ref<const Eigen::MatrixXd>& W, EmOptions options,
    const Eigen::Ref<const Eigen::VectorXd>& ranges);

namespace detail {

// Block weights over R raters of K components: type 0 is J_R (x) Ws (every
// rater pair), 1 is I_R (x) Ws (each rater with itself), 2 is
// (I_R - J_R / R) (x) Ws (spread of the rater means); any other type is 0.
Eigen::MatrixXd make_kron_weight_matrix(int R, int K, const Eigen::Ref<const Eigen::MatrixXd>& Ws,
                                        int type);

}  // namespace detail

}  // namespace zentroval
