/*
 * Fits covariance matrices to a structure in which raters share a common block G and have an extra
 * block E on the diagonal, and inverts covariance matrices. The projections need just two
 * summaries of the input, the sum of its diagonal blocks and the sum of all its blocks, so callers
 * may hand over the sums directly or a full matrix that is reduced to them. The resulting
 * VarianceComponents is turned back into a full matrix by expand_variance_components. Positive
 * definiteness is judged on E and on E + raters * G, whose eigenvalues together are those of the
 * full matrix.
 */
#include "likelihood/covariance_projection.h"

#include <cmath>
#include <utility>

#include "core/thresholds.h"

namespace zentroval::detail {

namespace {

bool all_finite(const Eigen::Ref<const Eigen::MatrixXd>& M) {
    return M.array().isFinite().all();
}

// Averages out rounding asymmetry, which matters because Eigen's self-adjoint solver reads one
// triangle only.
Eigen::MatrixXd symmetrised(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    return (X + X.transpose()) / 2.0;
}

}  // namespace

// Tries a Cholesky factorisation first and falls back to a pivoted LU when that fails. A matrix
// that factors but is too badly conditioned is reported as singular and does not reach the LU.
Result<Eigen::MatrixXd> invert_covariance(const Eigen::Ref<const Eigen::MatrixXd>& S) {
    if (S.rows() != S.cols() || S.rows() == 0) {
        return Error::invalid_argument;
    }
    if (!all_finite(S)) {
        return Error::numerical_error;
    }
    const Eigen::Index size = S.rows();
    // Reads the lower triangle only, whereas the LU below uses the full matrix, so S is expected
    // to be symmetric.
    const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(S);
    if (llt.info() == Eigen::Success) {
        const double rcond = llt.rcond();
        if (!std::isfinite(rcond) || rcond <= kLikelihoodZero) {
            return Error::singular_covariance;
        }
        const Eigen::MatrixXd inverse = llt.solve(Eigen::MatrixXd::Identity(size, size));
        if (!all_finite(inverse)) {
            return Error::numerical_error;
        }
        return symmetrised(inverse);
    }
    // Not positive definite: an indefinite matrix of full rank still inverts.
    Eigen::FullPivLU<Eigen::MatrixXd> lu(S);
    // The threshold has to be set before rank() is called, as it decides which pivots count as
    // non-zero.
    lu.setThreshold(kLikelihoodZero);
    if (lu.rank() < size) {
        return Error::singular_covariance;
    }
    Eigen::MatrixXd inverse = lu.solve(Eigen::MatrixXd::Identity(size, size));
    if (!all_finite(inverse)) {
        return Error::numerical_error;
    }
    return inverse;
}

// Diagonal blocks are G + E, all others G. With K = 1, G = 0.3, E = 0.7 and two raters the result
// is 1 on the diagonal and 0.3 off it.
Eigen::MatrixXd expand_variance_components(const VarianceComponents& model, Eigen::Index raters) {
    const Eigen::Index K = model.G.rows();
    const Eigen::MatrixXd within = model.G + model.E;
    Eigen::MatrixXd out(raters * K, raters * K);
    for (Eigen::Index s = 0; s < raters; ++s) {
        for (Eigen::Index r = 0; r < raters; ++r) {
            out.block(r * K, s * K, K, K) = r == s ? within : model.G;
        }
    }
    return out;
}

namespace {

// From the trace and the sum of all entries of a size x size matrix.
Result<VarianceComponents> project_compound_sums(double trace, double sum, Eigen::Index b) {
    if (b < 2 || !std::isfinite(trace) || !std::isfinite(sum)) {
        return Error::numerical_error;
    }
    const double size = static_cast<double>(b);
    // m is the eigenvalue along the constant vector once the matrix is averaged to compound
    // symmetry, and t is the one shared by the remaining directions. For a 2 x 2 matrix with 2 on
    // the diagonal and 1 off it, trace 4 and sum 6 give m = 3, t = 1 and a common covariance u =
    // 1.
    const double m = sum / size;
    const double t = (trace - m) / (size - 1.0);
    if (m >= t) {
        const double u = (m - t) / size;
        const double largest = size * u + t;
        if (!std::isfinite(t) || !std::isfinite(u) || !std::isfinite(largest) ||
            !(t > kLikelihoodZero) || !(largest > kLikelihoodZero)) {
            return Error::numerical_error;
        }
        return VarianceComponents{Eigen::MatrixXd::Constant(1, 1, u),
                                  Eigen::MatrixXd::Constant(1, 1, t)};
    }
    // A negative common covariance is outside the model: keep the variance only.
    const double variance = trace / size;
    // Reached for instance with trace 4 and sum 2 at size 2, where m = 1 lies below t = 3; the
    // result is then G = 0 and E = 2.
    if (!std::isfinite(variance) || !(variance > kLikelihoodZero)) {
        return Error::numerical_error;
    }
    return VarianceComponents{Eigen::MatrixXd::Zero(1, 1), Eigen::MatrixXd::Constant(1, 1, variance)};
}

Result<VarianceComponents> project_component_sums(const Eigen::Ref<const Eigen::MatrixXd>& diagonal_sum,
                                                  const Eigen::Ref<const Eigen::MatrixXd>& total_sum,
                                                  Eigen::Index R) {
    const Eigen::Index K = diagonal_sum.rows();
    if (K < 1 || R < 2 || diagonal_sum.cols() != K || total_sum.rows() != K ||
        total_sum.cols() != K || !all_finite(diagonal_sum) || !all_finite(total_sum)) {
        return Error::numerical_error;
    }
    const double raters = static_cast<double>(R);
    // The R(R - 1) off-diagonal blocks average to G and the R diagonal blocks to G + E. For K = 1,
    // R = 3, a diagonal sum of 6 and a total of 12 give G = 1, E = 1 and B = 4.
    Eigen::MatrixXd G = symmetrised((total_sum - diagonal_sum) / (raters * (raters - 1.0)));
    Eigen::MatrixXd E = symmetrised(diagonal_sum / raters - G);
    Eigen::MatrixXd B = E + raters * G;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen_E(E);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen_B(B);
    if (eigen_E.info() != Eigen::Success || eigen_B.info() != Eigen::Success) {
        return Error::numerical_error;
    }
    // Only E and B are held to the floor, not G. With K = 1, R = 2, a diagonal sum of 4 and a
    // total of 2, G = -1 is kept because E = 3 and B = 1 are positive; project_compound_sums would
    // set it to 0.
    if (eigen_E.eigenvalues().minCoeff() < kLikelihoodZero ||
        eigen_B.eigenvalues().minCoeff() < kLikelihoodZero) {
        E = floor_eigenvalues(E);
        B = floor_eigenvalues(B);
        // G has to be derived again from the floored pair so that E + raters * G still equals B.
        G = symmetrised((B - E) / raters);
    }
    if (!all_finite(G) || !all_finite(E + G)) {
        return Error::numerical_error;
    }
    return VarianceComponents{std::move(G), std::move(E)};
}

// The diagonal-block and all-block sums of a square matrix of K x K blocks.
struct BlockSums {
    Eigen::MatrixXd diagonal;
    Eigen::MatrixXd total;
};

// Expects a square S whose size is a multiple of K; leftover rows would be ignored by the integer
// division.
BlockSums sum_blocks(const Eigen::Ref<const Eigen::MatrixXd>& S, Eigen::Index K) {
    const Eigen::Index R = S.rows() / K;
    BlockSums sums{Eigen::MatrixXd::Zero(K, K), Eigen::MatrixXd::Zero(K, K)};
    for (Eigen::Index s = 0; s < R; ++s) {
        for (Eigen::Index r = 0; r < R; ++r) {
            sums.total += S.block(r * K, s * K, K, K);
            if (r == s) {
                sums.diagonal += S.block(r * K, s * K, K, K);
            }
        }
    }
    return sums;
}

}  // namespace

Result<VarianceComponents> project_block_sums(const Eigen::Ref<const Eigen::MatrixXd>& diagonal_sum,
                                              const Eigen::Ref<const Eigen::MatrixXd>& total_sum,
                                              Eigen::Index raters, int components) {
    // With one component the blocks are single numbers, so the diagonal sum is the trace and the
    // stricter compound-symmetry rule applies, which admits no negative common covariance.
    if (components < 2) {
        if (diagonal_sum.size() != 1 || total_sum.size() != 1) {
            return Error::numerical_error;
        }
        return project_compound_sums(diagonal_sum(0, 0), total_sum(0, 0), raters);
    }
    return project_component_sums(diagonal_sum, total_sum, raters);
}

// Treats each row of S as a rater with one component; trace and sum are enough to determine the
// projection.
Result<Eigen::MatrixXd> project_compound_symmetry(const Eigen::Ref<const Eigen::MatrixXd>& S) {
    const Eigen::Index b = S.rows();
    if (b < 2 || S.cols() != b || !all_finite(S)) {
        return Error::numerical_error;
    }
    VarianceComponents model;
    if (const Check failed = take_value(project_compound_sums(S.trace(), S.sum(), b), model)) {
        return *failed;
    }
    return expand_variance_components(model, b);
}

// Raises eigenvalues below kLikelihoodZero to that value and rebuilds the matrix with its
// eigenvectors unchanged.
Eigen::MatrixXd floor_eigenvalues(const Eigen::Ref<const Eigen::MatrixXd>& A) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetrised(A));
    Eigen::VectorXd values = eigen.eigenvalues();
    if (values.minCoeff() >= kLikelihoodZero) {
        // Nothing to raise: the input is returned as given, which avoids the rounding of a
        // rebuild.
        return A;
    }
    values = values.cwiseMax(kLikelihoodZero);
    return eigen.eigenvectors() * values.asDiagonal() * eigen.eigenvectors().transpose();
}

Result<Eigen::MatrixXd> project_block_variance_components(
    const Eigen::Ref<const Eigen::MatrixXd>& S, int K) {
    // Has to come before the remainder P % K below, which is undefined for K = 0.
    if (K < 1) {
        return Error::numerical_error;
    }
    const Eigen::Index P = S.rows();
    // At least two raters are needed to separate G from E. With K = 3, a 12 x 12 matrix stands for
    // 4 raters, while sizes 3 and 10 are rejected.
    if (P < 2 * static_cast<Eigen::Index>(K) || P % K != 0 || S.cols() != P || !all_finite(S)) {
        return Error::numerical_error;
    }
    const BlockSums sums = sum_blocks(S, K);
    VarianceComponents model;
    if (const Check failed =
            take_value(project_component_sums(sums.diagonal, sums.total, P / K), model)) {
        return *failed;
    }
    return expand_variance_components(model, P / K);
}

}  // namespace zentroval::detail
