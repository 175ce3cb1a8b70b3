#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "likelihood/rating_unit.h"

namespace zentroval {

// Quadratic agreement of continuous ratings under a normal model fitted by
// full-information ML: rater-specific, pooled and uniform chance, in that
// order. The uniform chance comes from the scale points when given (twice
// their population variance), otherwise from the range of the finite ratings.
Result<NormalFimlEstimation> estimate_quadratic_normal_fiml(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings,
    const Eigen::Ref<const Eigen::VectorXd>& scale_values, EmOptions options);

namespace detail {

// The same with the uniform chance disagreement c already fixed.
Result<NormalFimlEstimation> estimate_quadratic_from_normal_fit(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, EmOptions options, double c);

// Agreement of R raters with K components each, the disagreement of two
// ratings x, y being (x - y)' Ws (x - y), fitted on the ratings standardized
// by unit (K = Ws.rows() components). Ws and c belong to the standardized
// ratings; mu and Sigma come back in the ratings' own unit. With K = 1 and
// Ws = (1) this is the continuous-rating estimator.
Result<NormalFimlEstimation> estimate_quadratic_in_unit(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, const RatingUnit& unit,
    const Eigen::Ref<const Eigen::MatrixXd>& Ws, EmOptions options, double c);

// Maps the variance-components parameters (means, then vech of G, then vech
// of E, for Sigma = J_R (x) G + I_R (x) E) to the saturated ones of L columns.
// Means are one per column, or under the common mean one per component.
Eigen::MatrixXd build_variance_components_design(int L, std::int32_t mean, int K);

}  // namespace detail

}  // namespace zentroval
