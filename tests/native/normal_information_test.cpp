/*
 * Tests the index, gradient and linear-solve helpers of the normal likelihood, then its scores and
 * information matrix. Scores are compared with central differences of a log-likelihood written
 * directly from the density, and the information with central differences of the summed scores, so
 * the second check builds on the first. Both run at an EM fit and at a point moved away from it.
 * In every case the parameters are the means followed by the lower triangle of Sigma column by
 * column, and the information is averaged over subjects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "likelihood/normal_em.h"
#include "likelihood/normal_information.h"
#include "normal_fixtures.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using namespace testing;

// Column 0 takes slots 0 to 2, column 1 takes 3 and 4, and column 2 takes 5. The matrix is
// symmetric, so either order of the indices finds the slot.
TEST(VechIndex, LowerTriangleColumnByColumn) {
    Eigen::MatrixXi three(3, 3);
    three << 0, 1, 2, 1, 3, 4, 2, 4, 5;
    EXPECT_EQ(make_vech_index(3), three);
    Eigen::MatrixXi two(2, 2);
    two << 0, 1, 1, 2;
    EXPECT_EQ(make_vech_index(2), two);
    EXPECT_EQ(make_vech_index(0).size(), 0);
}

TEST(VechGradient, CountsBothOffDiagonalEntries) {
    EXPECT_EQ(compute_vech_gradient(Eigen::MatrixXd::Identity(3, 3)), testing::vec({1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(compute_vech_gradient(Eigen::MatrixXd::Ones(3, 3)), testing::vec({1, 2, 2, 1, 2, 1}));
    // The gradient of Sigma -> sum A .* Sigma, read through the vech slots.
    const Eigen::MatrixXd A = rows({{1, 2}, {5, 7}});
    // The off-diagonal slot is the sum 2 + 5 = 7, since one parameter drives both entries. The
    // last 7 is the diagonal entry A(1, 1).
    EXPECT_EQ(compute_vech_gradient(A), testing::vec({1, 7, 7}));
}

TEST(SolveFullRank, RefusesRankDeficientAndNonSquareSystems) {
    EXPECT_EQ(value_of(solve_full_rank(rows({{2}}), rows({{4}}))), rows({{2}}));
    const Eigen::MatrixXd A = rows({{3, 1}, {1, 2}});
    const Eigen::MatrixXd B = rows({{1, 0, 2}, {0, 1, 3}});
    // Checks the product A X against B, so no inverse has to be written out by hand.
    EXPECT_TRUE((A * value_of(solve_full_rank(A, B))).isApprox(B, 1e-14));
    // A right-hand side without columns is valid and gives a solution without columns.
    EXPECT_EQ(value_of(solve_full_rank(A, Eigen::MatrixXd(2, 0))).cols(), 0);
    // The second row is twice the first, so the rank is 1. The next two systems are wide and tall,
    // and both are refused as well.
    EXPECT_EQ(error_of(solve_full_rank(rows({{1, 2}, {2, 4}}), rows({{1}, {1}}))),
              Error::numerical_error);
    EXPECT_EQ(error_of(solve_full_rank(rows({{1, 2, 3}, {0, 1, 1}}), rows({{1}, {1}}))),
              Error::numerical_error);
    EXPECT_EQ(error_of(solve_full_rank(rows({{1}, {2}}), rows({{1}, {1}}))), Error::numerical_error);
    // The matrix has full rank, but the solution 1e600 overflows, so a result that is not finite
    // must be reported as an error too.
    EXPECT_EQ(error_of(solve_full_rank(rows({{1e-300}}), rows({{1e300}}))), Error::numerical_error);
}

// (mu, Sigma) moved along parameter t of theta by h: sigma_jk moves both entries.
void shift(int t, double h, Eigen::VectorXd& mu, Eigen::MatrixXd& Sigma) {
    const int R = int(mu.size());
    if (t < R) {
        mu[t] += h;
        return;
    }
    // With R = 3, parameter 4 is slot 1, which moves Sigma(1, 0) and Sigma(0, 1). Keeping Sigma
    // symmetric makes the numerical derivative match the doubled off-diagonal gradient.
    const Eigen::MatrixXi V = make_vech_index(R);
    for (int k = 0; k < R; ++k)
        for (int j = k; j < R; ++j)
            if (R + V(j, k) == t) {
                Sigma(j, k) += h;
                // A diagonal entry is its own mirror image, so without this test it would move by
                // 2h.
                if (j != k) Sigma(k, j) += h;
            }
}

// Observed-data log-likelihood of one subject, written from the density.
double subject_loglik(const Eigen::RowVectorXd& x, const Eigen::VectorXd& mu,
                      const Eigen::MatrixXd& Sigma) {
    // Only finite ratings enter, so the density is the marginal one of the observed columns.
    std::vector<Eigen::Index> o;
    for (Eigen::Index j = 0; j < x.size(); ++j)
        if (std::isfinite(x[j])) o.push_back(j);
    Eigen::MatrixXd S(o.size(), o.size());
    Eigen::VectorXd e(o.size());
    for (std::size_t a = 0; a < o.size(); ++a) {
        e[a] = x[o[a]] - mu[o[a]];
        for (std::size_t b = 0; b < o.size(); ++b) S(a, b) = Sigma(o[a], o[b]);
    }
    // The term in log(2 pi) is left out: it does not depend on the parameters and cancels in the
    // differences.
    return -0.5 * (std::log(S.determinant()) + e.dot(S.inverse() * e));
}

struct Point {
    Eigen::VectorXd mu;
    Eigen::MatrixXd Sigma;
};

// The EM fit and a point away from it, where the residual sums do not vanish.
std::vector<Point> points_of(const NormalEmFit& f) {
    Point away{f.mu, f.Sigma};
    // The shift differs by column, running from 0.3 to -0.4, so mixed-up columns do not cancel
    // out.
    away.mu += Eigen::VectorXd::LinSpaced(f.mu.size(), 0.3, -0.4);
    away.Sigma.diagonal() *= 1.3;
    // Both mirror entries get the same value, as the likelihood needs a symmetric Sigma.
    away.Sigma(1, 0) = away.Sigma(0, 1) = away.Sigma(0, 1) - 0.2;
    return {{f.mu, f.Sigma}, away};
}

TEST(NormalScores, AreGradientsOfEachSubjectsLogLikelihood) {
    const NormalEmFit f = value_of(fit_normal_em(normal_ratings(25, 3, 1, 0.4, 8), 1000, 1e-10,
                                                 CovarianceModel::saturated, MeanModel::free, 1));
    const Eigen::MatrixXi V = make_vech_index(3);
    const double h = 1e-6;
    for (const Point& at : points_of(f)) {
        const Eigen::MatrixXd scores =
            value_of(compute_normal_scores(at.mu, at.Sigma, f.data, f.patterns, V));
        // No subject is dropped, because normal_ratings always leaves rater 0 observed. The 9
        // columns are 3 means and 6 covariances.
        ASSERT_EQ(scores.rows(), 25);
        ASSERT_EQ(scores.cols(), 9);
        for (int t = 0; t < 9; ++t) {
            Point up = at, down = at;
            shift(t, h, up.mu, up.Sigma);
            shift(t, -h, down.mu, down.Sigma);
            for (Eigen::Index i = 0; i < 25; ++i) {
                const double numeric = (subject_loglik(f.data.row(i), up.mu, up.Sigma) -
                                        subject_loglik(f.data.row(i), down.mu, down.Sigma)) /
                                       (2 * h);
                EXPECT_NEAR(scores(i, t), numeric, 1e-6) << "subject " << i << " parameter " << t;
            }
        }
    }
}

TEST(NormalInformation, IsTheDerivativeOfTheSummedScores) {
    const NormalEmFit f = value_of(fit_normal_em(normal_ratings(60, 4, 1, 0.35, 12), 1000, 1e-10,
                                                 CovarianceModel::saturated, MeanModel::free, 1));
    // Several patterns are required, or the sum over patterns would hardly be tested.
    ASSERT_GT(f.patterns.size(), 3u);
    // 4 means and 4 * 5 / 2 = 10 covariances.
    const int R = 4, P = 14;
    const int n = int(f.data.rows());
    const Eigen::MatrixXi V = make_vech_index(R);
    const double h = 1e-5;
    for (const Point& at : points_of(f)) {
        const Eigen::MatrixXd I =
            value_of(compute_normal_information(at.mu, at.Sigma, f.patterns, V, n, R));
        ASSERT_EQ(I.rows(), P);
        Eigen::MatrixXd numeric(P, P);
        for (int t = 0; t < P; ++t) {
            Point up = at, down = at;
            shift(t, h, up.mu, up.Sigma);
            shift(t, -h, down.mu, down.Sigma);
            const Eigen::VectorXd g_up =
                value_of(compute_normal_scores(up.mu, up.Sigma, f.data, f.patterns, V)).colwise().sum();
            const Eigen::VectorXd g_down =
                value_of(compute_normal_scores(down.mu, down.Sigma, f.data, f.patterns, V))
                    .colwise()
                    .sum();
            // The minus sign turns the slope of the scores into information, and n turns the sum
            // over subjects into an average.
            numeric.col(t) = -(g_up - g_down) / (2 * h * n);
        }
        // The bound is absolute for small matrices and grows with the largest entry of I.
        EXPECT_LT((I - numeric).cwiseAbs().maxCoeff(), 1e-6 * std::max(1.0, I.cwiseAbs().maxCoeff()));
        EXPECT_EQ(I, I.transpose());
    }
}

TEST(NormalInformation, CompleteDataMeanBlockIsTheInverseCovariance) {
    const NormalEmFit f = value_of(fit_normal_em(normal_ratings(30, 3, 1, 0.0, 6), 100, 1e-10,
                                                 CovarianceModel::saturated, MeanModel::free, 1));
    // With complete data each subject contributes the inverse of Sigma to the mean block, so the
    // average is that inverse. The block between means and covariances depends on the residual
    // sums, which are zero at the fit.
    const Eigen::MatrixXd I =
        value_of(compute_normal_information(f.mu, f.Sigma, f.patterns, make_vech_index(3), 30, 3));
    EXPECT_TRUE(I.topLeftCorner(3, 3).isApprox(f.Sigma.inverse(), 1e-10));
    // At the fit the means and covariances are orthogonal.
    EXPECT_LT(I.topRightCorner(3, 6).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(NormalInformation, SingleColumnPatternTouchesOnlyItsOwnParameters) {
    // Built by hand for two subjects with ratings 1 and 3 in column 1, so the sum is 4 and the sum
    // of squares 1 + 9 = 10. These fields must agree with each other.
    MissingPattern only_c1;
    only_c1.rows = {0, 1};
    only_c1.observed = {1};
    only_c1.missing = {0, 2};
    only_c1.data = rows({{1.0}, {3.0}});
    only_c1.sums = testing::vec({4.0});
    only_c1.crossprod = rows({{10.0}});
    const Eigen::VectorXd mu = testing::vec({0, 1.5, 0});
    const Eigen::MatrixXd Sigma = rows({{1, 0.2, 0.1}, {0.2, 2, 0.3}, {0.1, 0.3, 1}});
    const Eigen::MatrixXi V = make_vech_index(3);
    const Eigen::MatrixXd I = value_of(compute_normal_information(mu, Sigma, {only_c1}, V, 2, 3));
    // The matrix passed as ratings is never filled. The expected scores follow from the data held
    // in the pattern.
    const Eigen::MatrixXd scores =
        value_of(compute_normal_scores(mu, Sigma, Eigen::MatrixXd(2, 3), {only_c1}, V));
    // Index 1 is the mean of column 1, and 3 + 3 = 6 is its variance, after the three means.
    const int mean = 1, variance = 3 + V(1, 1);
    for (int t = 0; t < 9; ++t) {
        for (int u = 0; u < 9; ++u) {
            // Exact zeros are expected, as unobserved columns should contribute nothing at all.
            // The entry joining mean and variance is left out, because the residuals sum to 1 and
            // not to 0.
            if ((t != mean && t != variance) || (u != mean && u != variance)) {
                EXPECT_EQ(I(t, u), 0.0) << t << "," << u;
            }
        }
        if (t != mean && t != variance) {
            EXPECT_EQ(scores.col(t).cwiseAbs().sum(), 0.0);
        }
    }
    // One column of variance 2 and residuals -0.5, 1.5: hand-computed values.
    EXPECT_NEAR(I(mean, mean), 0.5, 1e-14);
    EXPECT_NEAR(scores(0, mean), -0.25, 1e-14);
    // The residual 1.5 over the variance 2 is 0.75; half its square less 1 / (2 * 2) gives
    // 0.03125.
    EXPECT_NEAR(scores(1, variance), 0.5 * 0.75 * 0.75 - 0.25, 1e-14);
    // -(n / (2 s^2) - Q / s^3) / n with n = 2, s = 2 and Q = 2.5.
    EXPECT_NEAR(I(variance, variance), 0.03125, 1e-14);
}

TEST(NormalInformation, SingularObservedBlockIsReported) {
    // The first subject lacks column 2, so there is one incomplete and one complete pattern.
    const Eigen::MatrixXd X = rows({{1, 2, kMissing}, {2, 4, 1}, {3, 6, 0}});
    auto patterns = value_of(group_missing_patterns(X));
    // The block of the first two columns has determinant 1 * 4 - 2 * 2 = 0, so it cannot be
    // inverted for either pattern.
    const Eigen::MatrixXd Sigma = rows({{1, 2, 0}, {2, 4, 0}, {0, 0, 1}});
    const Eigen::VectorXd mu = Eigen::VectorXd::Zero(3);
    const Eigen::MatrixXi V = make_vech_index(3);
    EXPECT_EQ(error_of(compute_normal_scores(mu, Sigma, X, patterns, V)), Error::singular_covariance);
    EXPECT_EQ(error_of(compute_normal_information(mu, Sigma, patterns, V, 3, 3)),
              Error::singular_covariance);
}

}  // namespace
}  // namespace zentroval::detail
