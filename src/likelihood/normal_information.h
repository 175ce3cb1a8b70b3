#pragma once

#include <Eigen/Dense>
#include <vector>

#include "core/result.h"
#include "likelihood/normal_patterns.h"

namespace zentroval::detail {

// Saturated parameters of an R-column normal model: the R means, then the
// lower triangle of Sigma column by column ("vech"). V(j, k) = V(k, j) is the
// slot of sigma_jk within the covariance part, so its place in theta is R + V.
Eigen::MatrixXi make_vech_index(int R);

// Gradient over the vech slots of Sigma -> sum_jk A(j, k) Sigma(j, k).
Eigen::VectorXd compute_vech_gradient(const Eigen::Ref<const Eigen::MatrixXd>& A);

// A X = B by full-pivoting LU; a non-square or rank-deficient A, or a
// non-finite solution, is numerical_error.
Result<Eigen::MatrixXd> solve_full_rank(const Eigen::Ref<const Eigen::MatrixXd>& A,
                                        const Eigen::Ref<const Eigen::MatrixXd>& B);

// Per-subject gradients of the observed-data log-likelihood (rows of data,
// of which only the count is read), with zeros for unobserved columns.
Result<Eigen::MatrixXd> compute_normal_scores(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                              const Eigen::Ref<const Eigen::MatrixXd>& Sigma,
                                              const Eigen::Ref<const Eigen::MatrixXd>& data,
                                              const std::vector<MissingPattern>& patterns,
                                              const Eigen::Ref<const Eigen::MatrixXi>& V);

// Exact observed information divided by n, from the pattern statistics.
Result<Eigen::MatrixXd> compute_normal_information(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                                   const Eigen::Ref<const Eigen::MatrixXd>& Sigma,
                                                   const std::vector<MissingPattern>& patterns,
                                                   const Eigen::Ref<const Eigen::MatrixXi>& V,
                                                   int n, int R);

}  // namespace zentroval::detail
