/*
 * Checks how a covariance matrix is inverted and how it is projected onto a structured form: one
 * variance and one covariance, or equal diagonal and equal off-diagonal blocks. The projections
 * are tested against direct averages and by a residual that is orthogonal to the structured
 * directions. Where plain averaging would give an inadmissible matrix, the tests follow the
 * repair: a negative covariance becomes zero, and eigenvalues are raised to 1e-12. Inversion and
 * projection report failure as an error code in the result.
 */
#include <gtest/gtest.h>

#include <limits>

#include "likelihood/covariance_projection.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::rows;
using testing::value_of;

// Eigen's self-adjoint solver reads only the lower triangle, so an asymmetric A yields the
// eigenvalues of a different matrix without any sign of it.
double smallest_eigenvalue(const Eigen::MatrixXd& A) {
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A).eigenvalues().minCoeff();
}

TEST(InvertCovariance, PositiveDefiniteIndefiniteAndSingular) {
    const Eigen::MatrixXd S = rows({{4, 1, 0.5}, {1, 3, -0.2}, {0.5, -0.2, 2}});
    const Eigen::MatrixXd inverse = value_of(invert_covariance(S));
    EXPECT_TRUE((S * inverse).isApprox(Eigen::MatrixXd::Identity(3, 3), 1e-14));
    // Equality is exact: the inverse must be symmetric to the last bit, not merely up to rounding.
    EXPECT_EQ(inverse, inverse.transpose());

    // Not positive definite but of full rank: the LU inverse.
    EXPECT_TRUE(value_of(invert_covariance(rows({{0, 1}, {1, 0}}))).isApprox(rows({{0, 1}, {1, 0}})));
    EXPECT_EQ(value_of(invert_covariance(rows({{-2}})))(0, 0), -0.5);

    struct Case {
        Eigen::MatrixXd S;
        Error code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three codes are kept apart: finite matrices that are singular or nearly so, entries that are
    // not finite, and shapes that cannot be inverted.
    const Case cases[] = {
        {rows({{1, 0}, {0, 1e-13}}), Error::singular_covariance},  // Cholesky, condition 1e-13
        {rows({{1, 1}, {1, 1}}), Error::singular_covariance},      // LU of rank 1
        {rows({{0}}), Error::singular_covariance},
        {rows({{1, nan}, {nan, 1}}), Error::numerical_error},
        {rows({{1, 0}, {0, std::numeric_limits<double>::infinity()}}), Error::numerical_error},
        {Eigen::MatrixXd::Identity(2, 3), Error::invalid_argument},
        {Eigen::MatrixXd(0, 0), Error::invalid_argument},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(invert_covariance(c.S)), c.code) << c.S;
    }
    // Just above the condition limit the inverse is still given.
    EXPECT_TRUE(std::holds_alternative<Eigen::MatrixXd>(invert_covariance(rows({{1, 0}, {0, 1e-11}}))));
}

TEST(CompoundSymmetry, IsTheLeastSquaresProjection) {
    EXPECT_EQ(value_of(project_compound_symmetry(rows({{2, 1}, {1, 2}}))), rows({{2, 1}, {1, 2}}));
    // The mean off-diagonal entry is -1. A negative covariance is set to 0, while the variance 2
    // stays.
    EXPECT_EQ(value_of(project_compound_symmetry(rows({{2, -1}, {-1, 2}}))),
              Eigen::MatrixXd(2.0 * Eigen::MatrixXd::Identity(2, 2)));
    EXPECT_EQ(error_of(project_compound_symmetry(Eigen::MatrixXd::Zero(3, 3))),
              Error::numerical_error);
    // A 1 x 1 matrix has no off-diagonal entry to average.
    EXPECT_EQ(error_of(project_compound_symmetry(rows({{1}}))), Error::numerical_error);
    EXPECT_EQ(error_of(project_compound_symmetry(Eigen::MatrixXd::Identity(2, 3))),
              Error::numerical_error);

    // Mean diagonal and mean off-diagonal entries are kept, and the residual
    // is orthogonal to both I and J.
    const Eigen::MatrixXd S = rows({{3, 1.2, 0.4}, {0.8, 2, 1.0}, {0.6, 1.4, 4}});
    const Eigen::MatrixXd C = value_of(project_compound_symmetry(S));
    EXPECT_NEAR(C.trace(), S.trace(), 1e-13);
    EXPECT_NEAR(C.sum(), S.sum(), 1e-13);
    // The sum is 14.4 and the trace 9, so the covariance is 5.4 / 6 = 0.9 and the variance 9 / 3 =
    // 3.
    EXPECT_NEAR(C(0, 1), (S.sum() - S.trace()) / 6.0, 1e-14);
    EXPECT_EQ(C, C.transpose());
    EXPECT_DOUBLE_EQ(C(0, 0), C(2, 2));
}

// The 2 x 2 blocks of a 6 x 6 matrix (three raters of two components).
Eigen::MatrixXd block(const Eigen::MatrixXd& M, int r, int s) { return M.block(2 * r, 2 * s, 2, 2); }

TEST(BlockVarianceComponents, AveragesBlocksAndKeepsTheStructure) {
    Eigen::MatrixXd structured(4, 4);
    structured << Eigen::MatrixXd::Identity(2, 2), 0.5 * Eigen::MatrixXd::Identity(2, 2),
        0.5 * Eigen::MatrixXd::Identity(2, 2), Eigen::MatrixXd::Identity(2, 2);
    EXPECT_TRUE(value_of(project_block_variance_components(structured, 2)).isApprox(structured));

    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(6, 6);
    for (int j = 0; j < 6; ++j) {
        for (int i = 0; i < 6; ++i) {
            S(i, j) = 0.3 + 0.1 * ((3 * i + 5 * j) % 7) + (i == j ? 2.0 : 0.0);
        }
    }
    const Eigen::MatrixXd C = value_of(project_block_variance_components(S, 2));
    Eigen::Matrix2d diagonal = Eigen::Matrix2d::Zero();
    Eigen::Matrix2d off = Eigen::Matrix2d::Zero();
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s) {
            (r == s ? diagonal : off) += block(S, r, s);
        }
    }
    // Six off-diagonal blocks with their transposes make twelve terms, three diagonal blocks with
    // theirs make six. The transposes are needed because S is not symmetric: S(0, 1) = 0.8 but
    // S(1, 0) = 0.6. A diagonal block averages to E + G, not to E alone.
    const Eigen::Matrix2d G = (off + off.transpose()) / 12.0;
    const Eigen::Matrix2d E_plus_G = (diagonal + diagonal.transpose()) / 6.0;
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s) {
            EXPECT_TRUE(block(C, r, s).isApprox(r == s ? E_plus_G : G, 1e-14)) << r << s;
        }
    }
    // The residual is orthogonal to every structured direction.
    const Eigen::MatrixXd residual = S - C;
    Eigen::Matrix2d residual_diagonal = Eigen::Matrix2d::Zero();
    Eigen::Matrix2d residual_off = Eigen::Matrix2d::Zero();
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s) {
            (r == s ? residual_diagonal : residual_off) += block(residual, r, s);
        }
    }
    // Only the symmetric part has to vanish: the structured blocks are symmetric and cannot take
    // up the antisymmetric part of S.
    EXPECT_LT((residual_diagonal + residual_diagonal.transpose()).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LT((residual_off + residual_off.transpose()).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(BlockVarianceComponents, RepairsNegativeComponents) {
    // Off-diagonal blocks larger than the diagonal ones: E is negative.
    Eigen::MatrixXd S(4, 4);
    S << rows({{1, 0.2}, {0.2, 1}}), rows({{2, 0}, {0, 0.5}}),  //
        rows({{2, 0}, {0, 0.5}}), rows({{1, 0.2}, {0.2, 1}});
    // Averaging gives G = (2, 0; 0, 0.5) and E = (1, 0.2; 0.2, 1) - G = (-1, 0.2; 0.2, 0.5), which
    // has a negative eigenvalue.
    const Eigen::MatrixXd C = value_of(project_block_variance_components(S, 2));
    const Eigen::MatrixXd G = C.block(0, 2, 2, 2);
    const Eigen::MatrixXd E = C.block(0, 0, 2, 2) - G;
    // The factor 0.99 leaves room for rounding when an eigenvalue sits on the floor of 1e-12.
    EXPECT_GT(smallest_eigenvalue(E), 1e-12 * 0.99);
    // With R = 2 raters the eigenvalues of the whole matrix are those of E and of E + 2 G, so both
    // must be positive for C to be positive definite.
    EXPECT_GT(smallest_eigenvalue(E + 2.0 * G), 1e-12 * 0.99);
    EXPECT_TRUE(C.block(2, 2, 2, 2).isApprox(C.block(0, 0, 2, 2)));
    // E + R G = (3, 0.2; 0.2, 1.5) is positive definite and keeps its value,
    // so a row of blocks still sums to it once E is floored and G follows.
    EXPECT_TRUE((C.block(0, 0, 2, 2) + C.block(0, 2, 2, 2)).isApprox(rows({{3, 0.2}, {0.2, 1.5}}), 1e-12));
    EXPECT_TRUE(C.block(2, 0, 2, 2).isApprox(G, 1e-15));
}

TEST(BlockVarianceComponents, RejectsShapes) {
    // In order: 3 is no multiple of 2, a single rater has no off-diagonal block, a block size of
    // 0, and a matrix that is not square.
    EXPECT_EQ(error_of(project_block_variance_components(Eigen::MatrixXd::Identity(3, 3), 2)),
              Error::numerical_error);
    EXPECT_EQ(error_of(project_block_variance_components(Eigen::MatrixXd::Identity(2, 2), 2)),
              Error::numerical_error);
    EXPECT_EQ(error_of(project_block_variance_components(Eigen::MatrixXd::Identity(4, 4), 0)),
              Error::numerical_error);
    EXPECT_EQ(error_of(project_block_variance_components(Eigen::MatrixXd::Identity(4, 2), 2)),
              Error::numerical_error);
    Eigen::MatrixXd with_nan = Eigen::MatrixXd::Identity(4, 4);
    with_nan(1, 2) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(error_of(project_block_variance_components(with_nan, 2)), Error::numerical_error);
    // K = 1 is compound symmetry without the sign rule.
    EXPECT_TRUE(value_of(project_block_variance_components(rows({{2, 1}, {1, 2}}), 1))
                    .isApprox(rows({{2, 1}, {1, 2}})));
}

TEST(FloorEigenvalues, LeavesAdmissibleMatricesAndRaisesTheRest) {
    // Smallest eigenvalue exactly 1e-12, not exactly symmetric: returned as given.
    const Eigen::MatrixXd edge = rows({{1e-12, 1e-30}, {0, 1}});
    // The solver sees only the lower triangle, so the eigenvalues are 1e-12 and 1. Exact equality
    // shows that the matrix is not rebuilt from its eigenvectors, which could lose the stray
    // 1e-30.
    EXPECT_EQ(floor_eigenvalues(edge), edge);

    const Eigen::MatrixXd indefinite = rows({{1, 2}, {2, 1}});  // eigenvalues 3 and -1
    const Eigen::MatrixXd floored = floor_eigenvalues(indefinite);
    const Eigen::VectorXd values =
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(floored).eigenvalues();
    // Eigen returns the eigenvalues in increasing order, so entry 0 is the raised one.
    EXPECT_NEAR(values[0], 1e-12, 1e-15);
    EXPECT_NEAR(values[1], 3.0, 1e-14);
    EXPECT_TRUE(floored.isApprox(floored.transpose()));
}

}  // namespace
}  // namespace zentroval::detail
