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

// From the number of subjects each rater rated (length R) and each pair of
// raters rated together (R by R; read only for ipw).
Result<InverseWeights> inverse_weights_from_counts(const Eigen::VectorXi& rater_counts,
                                                   const Eigen::MatrixXi& pair_counts, int n,
                                                   Reweighting mode);

// observed: n by R, 1 where a rating is present and 0 where it is missing.
Result<InverseWeights> compute_inverse_weights(const Eigen::Ref<const Eigen::MatrixXi>& observed,
                                               int n, int R, Reweighting mode);

}  // namespace zentroval::detail
