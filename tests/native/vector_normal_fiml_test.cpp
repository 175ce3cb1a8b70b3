/*
 * Checks the weighted quadratic agreement estimator for ratings with K components per rater, and
 * its Kronecker weight matrices, against independent calculations. Columns run rater by rater, so
 * component k of rater r is column K * r + k, and mu and the blocks of Sigma follow the same
 * order. Most tests draw ratings, fit them under tight options, and compare the result with the
 * one-component estimator, with block sums over the fitted mu and Sigma, with a closed form, or
 * with refits for the influence values. The last test covers rejected arguments and the tolerances
 * just inside which a fit must still succeed.
 */
#include "likelihood/vector_normal_fiml.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "likelihood/covariance_projection.h"
#include "likelihood/normal_fiml.h"
#include "normal_fiml_fixtures.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::error_of;
using testing::expect_influence_matches_jackknife;
using testing::kMissing;
using testing::normal_ratings;
using testing::relative_gap;
using testing::tight_options;
using testing::rows;
using testing::value_of;
using testing::vec;


// S, T and D summed block by block from their definitions.
Eigen::Vector3d weighted_kappas(const Eigen::VectorXd& mu, const Eigen::MatrixXd& Sigma,
                                const Eigen::MatrixXd& Ws, double c) {
    // K comes from the weight matrix and R from the length of mu, which must be a multiple of K. R
    // must be at least 2, since every coefficient divides by R - 1.
    const int K = static_cast<int>(Ws.rows());
    const int R = static_cast<int>(mu.size()) / K;
    double S = 0.0;
    double T = 0.0;
    Eigen::VectorXd average = Eigen::VectorXd::Zero(K);
    for (int r = 0; r < R; ++r) {
        average += mu.segment(r * K, K) / R;
        for (int s = 0; s < R; ++s) {
            // The sum of elementwise products is the trace of Ws times the block, because Ws is
            // symmetric. S takes all rater pairs, T only a rater with itself, so S - T is the
            // covariance between different raters.
            const double term = Ws.cwiseProduct(Sigma.block(r * K, s * K, K, K)).sum();
            S += term;
            if (r == s) T += term;
        }
    }
    double D = 0.0;
    for (int r = 0; r < R; ++r) {
        const Eigen::VectorXd d = mu.segment(r * K, K) - average;
        D += d.dot(Ws * d);
    }
    const double O = S - T;
    // With R = 2, K = 1, Ws = 1, c = 6, unit variances, covariance 0.5 and equal means: S = 3, T =
    // 2, D = 0, O = 1, giving 0.5, 0.5 and 1 - 2 * (2 - 1.5) / 6 = 0.833. Means 0 and 2 make D =
    // 2, and the first two become 1/6 and -0.25. Only the third depends on c.
    return {O / ((R - 1.0) * T + R * D), (O - D) / ((R - 1.0) * (T + D)),
            1.0 - 2.0 / (R - 1.0) * (T + D - S / R) / c};
}

// Types 0, 1 and 2 put Ws in every block, in the diagonal blocks only, and in the centred pattern
// I - J / R.
TEST(VectorNormalFiml, KroneckerWeights) {
    const Eigen::Matrix2d Ws = rows({{2, 0.5}, {0.5, 1}});
    const Eigen::MatrixXd J = detail::make_kron_weight_matrix(3, 2, Ws, 0);
    const Eigen::MatrixXd I = detail::make_kron_weight_matrix(3, 2, Ws, 1);
    const Eigen::MatrixXd C = detail::make_kron_weight_matrix(3, 2, Ws, 2);
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s) {
            const Eigen::MatrixXd same = (r == s ? 1.0 : 0.0) * Ws;
            EXPECT_EQ(J.block(2 * r, 2 * s, 2, 2), Ws);
            EXPECT_EQ(I.block(2 * r, 2 * s, 2, 2), same);
            // Diagonal blocks are 2/3 Ws and the others -1/3 Ws, so the entry 2 becomes 4/3 or
            // -2/3. Division by 3 rounds, hence a tolerance here where the other two types must
            // match exactly.
            EXPECT_LT((C.block(2 * r, 2 * s, 2, 2) - (same - Ws / 3.0)).cwiseAbs().maxCoeff(), 1e-15);
        }
    }
    // An unknown type falls back to type 0, and zero raters give an empty matrix.
    EXPECT_EQ(detail::make_kron_weight_matrix(3, 2, Ws, 7), J);
    EXPECT_EQ(detail::make_kron_weight_matrix(0, 2, Ws, 1).size(), 0);
    // Type 2 is the spread of the rater means around their average.
    const Eigen::VectorXd mu = vec({1, 2, 4, -1, 0.5, 3});
    const Eigen::Vector2d average = (mu.segment(0, 2) + mu.segment(2, 2) + mu.segment(4, 2)) / 3.0;
    double spread = 0.0;
    for (int r = 0; r < 3; ++r) {
        const Eigen::Vector2d d = mu.segment(2 * r, 2) - average;
        spread += d.dot(Ws * d);
    }
    // Both sides are about 15.1667 for these means: the raters contribute 1.2778, 9.7778 and
    // 4.1111.
    EXPECT_NEAR(mu.dot(C * mu), spread, 1e-12);
}

TEST(VectorNormalFiml, OneComponentIsTheContinuousEstimator) {
    const Eigen::MatrixXd x = normal_ratings(60, 3, 1, 0.2, 4);
    const Eigen::MatrixXd one = Eigen::MatrixXd::Ones(1, 1);
    for (const std::int32_t covariance : {CovarianceModel::saturated, CovarianceModel::variance_components}) {
        const EmOptions options = tight_options(covariance);
        // With K = 1 and unit weight the results must be identical, not merely close, so any
        // difference in the order of arithmetic between the two estimators fails here.
        const auto vector = value_of(estimate_vector_quadratic_normal_fiml(x, 1, one, options, Eigen::VectorXd()));
        const auto scalar = value_of(estimate_quadratic_normal_fiml(x, Eigen::VectorXd(), options));
        EXPECT_EQ(vector.estimates, scalar.estimates) << covariance;
        EXPECT_EQ(vector.vcov, scalar.vcov) << covariance;
        EXPECT_EQ(vector.psi, scalar.psi) << covariance;
        EXPECT_EQ(vector.Sigma, scalar.Sigma) << covariance;
        EXPECT_EQ(vector.iterations, scalar.iterations) << covariance;
    }
    // A single given range r is the chance scale r^2 / 6.
    const auto ranged = value_of(estimate_vector_quadratic_normal_fiml(x, 1, 2.0 * one, tight_options(),
                                                                       vec({6})));
    const auto scaled = value_of(detail::estimate_quadratic_from_normal_fit(x, tight_options(), 6.0));
    EXPECT_LT(relative_gap(ranged.estimates, scaled.estimates), 1e-12);
}

TEST(VectorNormalFiml, WeightedStatisticsOfTwoComponents) {
    const Eigen::MatrixXd x = normal_ratings(80, 3, 2, 0.2, 8);
    const Eigen::MatrixXd W = rows({{1.0, 0.4}, {0.4, 0.5}});
    const auto e = value_of(estimate_vector_quadratic_normal_fiml(x, 2, W, tight_options(), vec({6, 6})));
    // Only the diagonal of W enters the chance scale, 6 + 3 = 9; the off-diagonal 0.4 acts through
    // S, T and D.
    const double c = 6.0 * 6.0 / 6.0 + 0.5 * 6.0 * 6.0 / 6.0;
    EXPECT_LT(relative_gap(e.estimates, weighted_kappas(e.mu, e.Sigma, W, c)), 1e-12);
    EXPECT_EQ(e.mu.size(), 6);
    EXPECT_EQ(e.psi.rows(), 80);
    EXPECT_TRUE(e.converged);

    // Observed ranges: component k spans the finite values of columns k, k + 2, k + 4.
    const auto observed = value_of(estimate_vector_quadratic_normal_fiml(x, 2, W, tight_options(), Eigen::VectorXd()));
    double observed_c = 0.0;
    for (int k = 0; k < 2; ++k) {
        // Starting from opposite infinities lets the first finite value set both ends. The range
        // is pooled over raters, giving one range per component.
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < 80; ++i) {
                const double v = x(i, 2 * r + k);
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
        }
        observed_c += W(k, k) * (hi - lo) * (hi - lo) / 6.0;
    }
    // Uses mu and Sigma from the fit with given ranges, so it also requires that the choice of
    // ranges leaves the fit itself unchanged.
    EXPECT_LT(relative_gap(observed.estimates, weighted_kappas(e.mu, e.Sigma, W, observed_c)), 1e-12);
}

TEST(VectorNormalFiml, InfluenceMatchesRefitJackknife) {
    const Eigen::MatrixXd x = normal_ratings(200, 3, 2, 0.2, 6);
    const Eigen::MatrixXd W = rows({{1.0, -0.3}, {-0.3, 0.6}});
    for (const std::int32_t covariance : {CovarianceModel::saturated, CovarianceModel::variance_components}) {
        const EmOptions options = tight_options(covariance);
        expect_influence_matches_jackknife(
            x,
            [&](const Eigen::MatrixXd& y) {
                // Fixed ranges keep the chance scale constant over the refits. An observed range
                // would jump whenever the subject holding an extreme value is left out.
                return estimate_vector_quadratic_normal_fiml(y, 2, W, options, vec({8, 8}));
            },
            covariance == CovarianceModel::saturated ? "saturated" : "components");
    }
}

TEST(VectorNormalFiml, VarianceComponentsUseTheComponentCount) {
    const Eigen::MatrixXd x = normal_ratings(50, 3, 2, 0.2, 12);
    const Eigen::MatrixXd W = Eigen::MatrixXd::Identity(2, 2);
    EmOptions options = tight_options(CovarianceModel::variance_components);
    const auto e = value_of(estimate_vector_quadratic_normal_fiml(x, 2, W, options, vec({6, 6})));
    // The K argument must win over this option; 5 would not even divide the 6 columns.
    options.components = 5;
    const auto other = value_of(estimate_vector_quadratic_normal_fiml(x, 2, W, options, vec({6, 6})));
    EXPECT_EQ(e.psi, other.psi);
    // Every off-diagonal block is one G, every diagonal block one E + G.
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s) {
            // The reference is a view into e.Sigma, so e must outlive it. Block (0, 1) is also
            // compared with block (1, 0), which makes G symmetric.
            const auto reference = r == s ? e.Sigma.block(0, 0, 2, 2) : e.Sigma.block(0, 2, 2, 2);
            EXPECT_LT((e.Sigma.block(2 * r, 2 * s, 2, 2) - reference).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
}

TEST(VectorNormalFiml, CommonMeanOnCompleteDataIsTheClosedFormFit) {
    // One mean per component over all raters and subjects, and the covariance
    // around it projected onto J (x) G + I (x) E.
    const int n = 40;
    // Zero missing share matters: the plain column means and cross-products below equal the
    // likelihood fit only when every rating is present.
    const Eigen::MatrixXd x = normal_ratings(n, 3, 2, 0.0, 14);
    const auto e = value_of(estimate_vector_quadratic_normal_fiml(
        x, 2, Eigen::MatrixXd::Identity(2, 2),
        tight_options(CovarianceModel::variance_components, MeanModel::common), vec({6, 6})));
    Eigen::Vector2d m = Eigen::Vector2d::Zero();
    for (int r = 0; r < 3; ++r) m += x.middleCols(2 * r, 2).colwise().mean().transpose() / 3.0;
    const Eigen::VectorXd mu = m.replicate(3, 1);
    const Eigen::MatrixXd centred = x.rowwise() - mu.transpose();
    const Eigen::MatrixXd Sigma = value_of(
        detail::project_block_variance_components(centred.transpose() * centred / n, 2));
    EXPECT_LT((e.mu - mu).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT(relative_gap(e.Sigma, Sigma), 1e-8);
    expect_influence_matches_jackknife(
        normal_ratings(200, 3, 2, 0.2, 15),
        [](const Eigen::MatrixXd& y) {
            return estimate_vector_quadratic_normal_fiml(
                y, 2, rows({{1.0, 0.2}, {0.2, 0.8}}),
                tight_options(CovarianceModel::variance_components, MeanModel::common), vec({8, 8}));
        },
        "common mean");
}

TEST(VectorNormalFiml, ArgumentChecks) {
    const Eigen::MatrixXd x = normal_ratings(20, 2, 2, 0.0, 1);
    const Eigen::MatrixXd I2 = Eigen::MatrixXd::Identity(2, 2);
    EmOptions bad_model;
    bad_model.covariance = 2;
    const EmOptions plain;
    const Eigen::VectorXd none;
    // One rejected call: the arguments, the error it must return, and a label printed on failure.
    struct Case {
        Eigen::MatrixXd ratings;
        int K;
        Eigen::MatrixXd W;
        EmOptions options;
        Eigen::VectorXd ranges;
        Error expected;
        const char* label;
    };
    // Several rows break more than one rule and so pin the order of checks. The first also has a
    // bad column count and a wrongly sized W, yet must report the covariance model. Matrices built
    // from sizes alone hold unset values, so those rows must fail on shape. In the last row the
    // chance scale is 1e-14 * 36 / 6 = 6e-14.
    const Case cases[] = {
        {Eigen::MatrixXd(0, 6), 4, I2, bad_model, none, Error::invalid_argument, "covariance model 2 first"},
        {x.leftCols(3), 2, I2, plain, none, Error::dimension_mismatch, "columns not a multiple of K"},
        {Eigen::MatrixXd(20, 6), 4, I2, plain, none, Error::dimension_mismatch, "6 columns, K = 4"},
        {x, 0, I2, plain, none, Error::dimension_mismatch, "K = 0"},
        {Eigen::MatrixXd(20, 0), 1, I2, plain, none, Error::dimension_mismatch, "no columns"},
        {x, 4, Eigen::MatrixXd::Identity(4, 4), plain, none, Error::invalid_argument, "one rater"},
        {x, 2, Eigen::MatrixXd::Identity(3, 3), plain, none, Error::dimension_mismatch, "W not K by K"},
        {x, 2, rows({{1, kMissing}, {kMissing, 1}}), plain, none, Error::dimension_mismatch, "W with NaN"},
        {x, 2, rows({{1, 0.5}, {0.5 + 1e-9, 1}}), plain, none, Error::invalid_argument, "W asymmetric"},
        {x, 2, rows({{1, 0}, {0, -1e-7}}), plain, none, Error::invalid_argument, "W indefinite"},
        {x, 2, I2, plain, vec({6}), Error::dimension_mismatch, "one range for two components"},
        {x, 2, I2, plain, vec({6, 0}), Error::invalid_argument, "zero range"},
        {x, 2, I2, plain, vec({6, -1}), Error::invalid_argument, "negative range"},
        {x, 2, I2, plain, vec({6, kMissing}), Error::invalid_argument, "NaN range"},
        {x, 2, Eigen::MatrixXd::Zero(2, 2), plain, none, Error::invalid_argument, "W = 0"},
        {x, 2, rows({{0, 0}, {0, 1e-14}}), plain, vec({6, 6}), Error::invalid_argument, "chance 6e-14"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(estimate_vector_quadratic_normal_fiml(c.ratings, c.K, c.W, c.options, c.ranges)),
                  c.expected)
            << c.label;
    }
    // Columns 1 and 3 are the second component of both raters, so that component has no finite
    // value from which to observe a range.
    Eigen::MatrixXd one_component_missing = x;
    one_component_missing.col(1).setConstant(kMissing);
    one_component_missing.col(3).setConstant(kMissing);
    EXPECT_EQ(error_of(estimate_vector_quadratic_normal_fiml(one_component_missing, 2, I2, plain, none)),
              Error::invalid_argument);
    // Within the tolerances the estimator runs, on the symmetric part of W.
    const auto nearly = value_of(estimate_vector_quadratic_normal_fiml(
        x, 2, rows({{1, 0.5}, {0.5 + 1e-11, 1}}), tight_options(), vec({6, 6})));
    // Averaging 0.5 + 1e-11 with 0.5 gives 0.5 + 5e-12, the off-diagonal entry written here. The
    // gap of 1e-11 is accepted while 1e-9 is rejected in the table above.
    const auto exact = value_of(estimate_vector_quadratic_normal_fiml(
        x, 2, rows({{1, 0.5 + 5e-12}, {0.5 + 5e-12, 1}}), tight_options(), vec({6, 6})));
    EXPECT_EQ(nearly.estimates, exact.estimates);
    // An eigenvalue of -1e-9 passes as rounding, while -1e-7 is rejected above.
    EXPECT_TRUE(std::holds_alternative<NormalFimlEstimation>(estimate_vector_quadratic_normal_fiml(
        x, 2, rows({{1, 0}, {0, -1e-9}}), tight_options(), vec({6, 6}))));
    // The coefficients do not change with the scale of W; a chance scale of
    // 1.2e-10 is still above the cut-off 1e-12.
    const auto unit = value_of(estimate_vector_quadratic_normal_fiml(x, 2, I2, tight_options(), vec({6, 6})));
    const auto tiny = estimate_vector_quadratic_normal_fiml(x, 2, 1e-11 * I2, tight_options(), vec({6, 6}));
    // Stops the test if the call returned an error, since std::get would then throw.
    ASSERT_TRUE(std::holds_alternative<NormalFimlEstimation>(tiny));
    EXPECT_LT(relative_gap(std::get<NormalFimlEstimation>(tiny).estimates, unit.estimates), 1e-9);
}

}  // namespace
}  // namespace zentroval
