#include "likelihood/covariance_projection.h"

#include <cmath>

#include "core/thresholds.h"

namespace zentroval::detail {

namespace {

bool all_finite(const Eigen::Ref<const Eigen::MatrixXd>& M) {
    return M.array().isFinite().all();
}

Eigen::MatrixXd symmetrised(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    return (X + X.transpose()) / 2.0;
}

}  // namespace

Result<Eigen::MatrixXd> invert_covariance(const Eigen::Ref<const Eigen::MatrixXd>& S) {
    if (S.rows() != S.cols() || S.rows() == 0) {
        return Error::invalid_argument;
    }
    if (!all_finite(S)) {
        return Error::numerical_error;
    }
    const Eigen::Index size = S.rows();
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

Result<Eigen::MatrixXd> project_compound_symmetry(const Eigen::Ref<const Eigen::MatrixXd>& S) {
    const Eigen::Index b = S.rows();
    if (b < 2 || S.cols() != b || !all_finite(S)) {
        return Error::numerical_error;
    }
    const double size = static_cast<double>(b);
    const double trace = S.trace();
    const double m = S.sum() / size;
    const double t = (trace - m) / (size - 1.0);
    if (m >= t) {
        const double u = (m - t) / size;
        const double largest = size * u + t;
        if (!std::isfinite(t) || !std::isfinite(u) || !std::isfinite(largest) ||
            !(t > kLikelihoodZero) || !(largest > kLikelihoodZero)) {
            return Error::numerical_error;
        }
        Eigen::MatrixXd out = Eigen::MatrixXd::Constant(b, b, u);
        out.diagonal().array() += t;
        return out;
    }
    // A negative common covariance is outside the model: keep the variance only.
    const double variance = trace / size;
    if (!std::isfinite(variance) || !(variance > kLikelihoodZero)) {
        return Error::numerical_error;
    }
    return Eigen::MatrixXd(variance * Eigen::MatrixXd::Identity(b, b));
}

Eigen::MatrixXd floor_eigenvalues(const Eigen::Ref<const Eigen::MatrixXd>& A) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetrised(A));
    Eigen::VectorXd values = eigen.eigenvalues();
    if (values.minCoeff() >= kLikelihoodZero) {
        return A;
    }
    values = values.cwiseMax(kLikelihoodZero);
    return eigen.eigenvectors() * values.asDiagonal() * eigen.eigenvectors().transpose();
}

Result<Eigen::MatrixXd> project_block_variance_components(
    const Eigen::Ref<const Eigen::MatrixXd>& S, int K) {
    if (K < 1) {
        return Error::numerical_error;
    }
    const Eigen::Index P = S.rows();
    if (P < 2 * static_cast<Eigen::Index>(K) || P % K != 0 || S.cols() != P || !all_finite(S)) {
        return Error::numerical_error;
    }
    const Eigen::Index R = P / K;
    const double raters = static_cast<double>(R);
    Eigen::MatrixXd diagonal_sum = Eigen::MatrixXd::Zero(K, K);
    Eigen::MatrixXd off_diagonal_sum = Eigen::MatrixXd::Zero(K, K);
    for (Eigen::Index s = 0; s < R; ++s) {
        for (Eigen::Index r = 0; r < R; ++r) {
            auto& sum = r == s ? diagonal_sum : off_diagonal_sum;
            sum += S.block(r * K, s * K, K, K);
        }
    }
    Eigen::MatrixXd G = symmetrised(off_diagonal_sum / (raters * (raters - 1.0)));
    Eigen::MatrixXd E = symmetrised(diagonal_sum / raters - G);
    Eigen::MatrixXd B = E + raters * G;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen_E(E);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen_B(B);
    if (eigen_E.info() != Eigen::Success || eigen_B.info() != Eigen::Success) {
        return Error::numerical_error;
    }
    if (eigen_E.eigenvalues().minCoeff() < kLikelihoodZero ||
        eigen_B.eigenvalues().minCoeff() < kLikelihoodZero) {
        E = floor_eigenvalues(E);
        B = floor_eigenvalues(B);
        G = symmetrised((B - E) / raters);
    }
    Eigen::MatrixXd out(P, P);
    for (Eigen::Index s = 0; s < R; ++s) {
        for (Eigen::Index r = 0; r < R; ++r) {
            out.block(r * K, s * K, K, K) = r == s ? Eigen::MatrixXd(E + G) : G;
        }
    }
    if (!all_finite(out)) {
        return Error::numerical_error;
    }
    return out;
}

}  // namespace zentroval::detail
