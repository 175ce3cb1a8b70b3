#pragma once

#include <Eigen/Dense>

#include "core/result.h"

namespace zentroval::detail {

// Cholesky inverse with a condition test; a matrix that is not positive
// definite falls back to a full-pivoting LU at full rank. Codes:
// invalid_argument (not square, empty), numerical_error (non-finite input or
// output), singular_covariance (ill-conditioned or rank-deficient).
Result<Eigen::MatrixXd> invert_covariance(const Eigen::Ref<const Eigen::MatrixXd>& S);

// Sigma = J_R (x) G + I_R (x) E for R raters of K components each; column j
// of the ratings is component j % K of rater j / K.
struct VarianceComponents {
    Eigen::MatrixXd G;
    Eigen::MatrixXd E;
};

Eigen::MatrixXd expand_variance_components(const VarianceComponents& model, Eigen::Index raters);

// Nearest u J + t I (least squares); a negative mean off-diagonal entry gives
// the mean diagonal entry times I.
Result<Eigen::MatrixXd> project_compound_symmetry(const Eigen::Ref<const Eigen::MatrixXd>& S);

// Nearest J_R (x) G + I_R (x) E for R raters of K components each, with E and
// E + R G floored to positive definite.
Result<Eigen::MatrixXd> project_block_variance_components(
    const Eigen::Ref<const Eigen::MatrixXd>& S, int K);

// The same two projections read from the only sums of S they depend on: the
// sum of its R diagonal K x K blocks and the sum of all its blocks. Under one
// component (components < 2) the projection is the compound-symmetric one.
Result<VarianceComponents> project_block_sums(const Eigen::Ref<const Eigen::MatrixXd>& diagonal_sum,
                                              const Eigen::Ref<const Eigen::MatrixXd>& total_sum,
                                              Eigen::Index raters, int components);

// Raises every eigenvalue of the symmetric part below 1e-12 to 1e-12; a matrix
// that needs no raising comes back as it was given.
Eigen::MatrixXd floor_eigenvalues(const Eigen::Ref<const Eigen::MatrixXd>& A);

}  // namespace zentroval::detail
