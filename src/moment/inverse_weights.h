#pragma once

#include <Eigen/Dense>

#include "core/result.h"

namespace zentroval::detail {

// How raters and rater pairs are reweighted for unequal availability.
// Values outside the list behave like ipw.
enum class Reweighting : int {
    none = 0,
    ipw = 1,
    gwet = 2,
};

struct InverseWeights {
    Eigen::VectorXd rater;
    Eigen::MatrixXd pair;
};

// observed: n by R, 1 where a rating is present and 0 where it is missing.
Result<InverseWeights> compute_inverse_weights(const Eigen::Ref<const Eigen::MatrixXi>& observed,
                                               int n, int R, Reweighting mode);

}  // namespace zentroval::detail
