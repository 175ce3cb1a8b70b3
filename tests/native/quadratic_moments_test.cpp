#include "moment/quadratic_moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gwise_test_helpers.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::error_of;
using testing::value_of;
using testing::vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Complete-data coefficients as functionals of subject masses pi.
Eigen::Vector3d weighted_kappas(const Eigen::MatrixXd& x, const Eigen::VectorXd& pi, double c) {
    const double R = static_cast<double>(x.cols());
    const Eigen::RowVectorXd means = pi.transpose() * x;
    const Eigen::MatrixXd centred = x.rowwise() - means;
    const Eigen::MatrixXd sigma = centred.transpose() * pi.asDiagonal() * centred;
    const double S = sigma.sum();
    const double T = sigma.trace();
    const double D = (means.array() - means.mean()).square().sum();
    const double O = S - T;
    return {O / ((R - 1) * T + R * D), (O - D) / ((R - 1) * (T + D)),
            1.0 - (T + D - S / R) * (2.0 / (R - 1)) / c};
}

TEST(QuadraticMoments, HandComputedValuesWithMissingRatings) {
    // Rater 0 misses subject 3, rater 1 misses subject 1; both rate subjects 0 and 2.
    const Eigen::MatrixXd x = (Eigen::MatrixXd(4, 2) << 1, 2, 2, kNaN, 3, 4, kInf, 5).finished();
    const auto e = value_of(research::estimate_quadratic(x, vec({1, 2, 3, 4, 5})));
    // Means 2 and 11/3; variances 2/3 and 14/9 over each rater's own subjects;
    // covariance 1 about the means over the shared subjects. S = 38/9, T = 20/9,
    // D = 25/18, uniform chance 4.
    EXPECT_NEAR(e.estimates[0], 0.4, 1e-14);
    EXPECT_NEAR(e.estimates[1], 11.0 / 65.0, 1e-14);
    EXPECT_NEAR(e.estimates[2], 0.25, 1e-14);
    // Subject 3: z = (8/27, 8/27, 80/27); kappa_1 row (1/5, -7/25, -4/25).
    EXPECT_NEAR(e.psi(3, 0), -13.44 / 27.0, 1e-13);
    EXPECT_TRUE(e.vcov.isApprox(e.psi.transpose() * e.psi / 16.0, 1e-12));
    EXPECT_EQ(e.null_frac.size(), 0);
    EXPECT_EQ(e.se_cutoff_ratio.size(), 0);

    const Eigen::MatrixXi observed = x.array().isFinite().cast<int>();
    const auto m = value_of(detail::compute_quadratic_moments(x, observed, 4));
    EXPECT_NEAR(m.means[1], 11.0 / 3.0, 1e-14);
    EXPECT_NEAR(m.covariance(0, 1), 1.0, 1e-14);
    EXPECT_NEAR(m.covariance(1, 0), 1.0, 1e-14);
    EXPECT_NEAR(m.covariance(0, 0), 2.0 / 3.0, 1e-14);
    EXPECT_NEAR(m.covariance(1, 1), 14.0 / 9.0, 1e-14);
    EXPECT_NEAR(m.influence(3, 2), 80.0 / 27.0, 1e-13);
    EXPECT_EQ(m.rater_count, 2);
}

TEST(QuadraticMoments, CompleteDataInfluenceIsTheDerivativeOfTheCoefficients) {
    const Eigen::MatrixXd x =
        (Eigen::MatrixXd(6, 3) << 1, 2, 2, 3, 3, 4, 2, 2, 1, 5, 4, 5, 4, 3, 3, 1, 2, 1).finished();
    const int n = 6;
    const double c = 4.0;
    const auto e = value_of(research::estimate_quadratic(x, vec({1, 2, 3, 4, 5})));
    const Eigen::VectorXd uniform = Eigen::VectorXd::Constant(n, 1.0 / n);
    EXPECT_TRUE(e.estimates.isApprox(weighted_kappas(x, uniform, c), 1e-12));
    const double h = 1e-6;
    for (int k = 0; k < n; ++k) {
        Eigen::VectorXd towards = Eigen::VectorXd::Zero(n);
        towards[k] = 1.0;
        const Eigen::Vector3d derivative = (weighted_kappas(x, (1 - h) * uniform + h * towards, c) -
                                            weighted_kappas(x, (1 + h) * uniform - h * towards, c)) /
                                           (2 * h);
        for (int p = 0; p < 3; ++p) {
            EXPECT_NEAR(e.psi(k, p), derivative[p], 1e-6) << "subject " << k << " coefficient " << p;
        }
    }
    EXPECT_TRUE(e.vcov.isApprox(e.psi.transpose() * e.psi / double(n * n), 1e-12));
}

// Every coefficient is a ratio of quadratic terms, so shrinking the ratings
// and the scale together changes none, down to chance terms near 1e-6.
TEST(QuadraticMoments, SmallScalesGiveTheCoefficientsOfTheirShape) {
    const Eigen::MatrixXd x =
        (Eigen::MatrixXd(6, 3) << 1, 2, 2, 3, 3, 4, 2, 2, 1, 5, 4, 5, 4, 3, 3, 1, 2, 1).finished();
    const Eigen::VectorXd scale = vec({1, 2, 3, 4, 5});
    const auto whole = value_of(research::estimate_quadratic(x, scale));
    const auto small = value_of(research::estimate_quadratic(1e-3 * x, 1e-3 * scale));
    ASSERT_TRUE(whole.estimates.allFinite());
    EXPECT_TRUE(small.estimates.isApprox(whole.estimates, 1e-9));
    EXPECT_TRUE(small.psi.isApprox(whole.psi, 1e-9));
}

TEST(QuadraticMoments, IdenticalRatersAgreePerfectly) {
    const auto e = value_of(
        research::estimate_quadratic((Eigen::MatrixXd(3, 2) << 1, 1, 2, 2, 3, 3).finished(), vec({1, 2, 3})));
    EXPECT_NEAR(e.estimates[0], 1.0, 1e-14);
    EXPECT_NEAR(e.estimates[1], 1.0, 1e-14);
    EXPECT_NEAR(e.estimates[2], 1.0, 1e-14);
}

TEST(QuadraticMoments, RefusedInputs) {
    struct Case {
        std::string name;
        Eigen::MatrixXd x;
        Eigen::VectorXd scale;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"no scale points", (Eigen::MatrixXd(2, 2) << 1, 2, 3, 4).finished(), Eigen::VectorXd(0),
         Error::invalid_argument},
        {"no subjects", Eigen::MatrixXd(0, 2), vec({1, 2}), Error::invalid_argument},
        {"one rater", (Eigen::MatrixXd(3, 1) << 1, 2, 3).finished(), vec({1, 2}), Error::invalid_argument},
        {"empty scale before missing rater", (Eigen::MatrixXd(2, 2) << 1, kNaN, 2, kNaN).finished(),
         Eigen::VectorXd(0), Error::invalid_argument},
        {"rater never rates", (Eigen::MatrixXd(2, 2) << 1, kNaN, 2, kInf).finished(), vec({1, 2}),
         Error::not_identified},
        {"raters never meet", (Eigen::MatrixXd(3, 3) << 1, kNaN, 1, kNaN, 2, 2, 3, kNaN, 3).finished(),
         vec({1, 2}), Error::not_identified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(research::estimate_quadratic(c.x, c.scale)), c.expected) << c.name;
    }
    const Eigen::MatrixXd x = (Eigen::MatrixXd(2, 2) << 1, kNaN, 2, kNaN).finished();
    EXPECT_EQ(error_of(detail::compute_quadratic_moments(x, x.array().isFinite().cast<int>(), 2)),
              Error::invalid_argument);
}

TEST(QuadraticMoments, ConstantEqualRatersLeaveOnlyUniformChance) {
    const auto e = value_of(
        research::estimate_quadratic((Eigen::MatrixXd(3, 2) << 2, 2, 2, 2, 2, 2).finished(), vec({1, 2, 3})));
    EXPECT_TRUE(std::isnan(e.estimates[0]));
    EXPECT_TRUE(std::isnan(e.estimates[1]));
    EXPECT_DOUBLE_EQ(e.estimates[2], 1.0);
    EXPECT_TRUE(e.vcov.isZero(0.0));
    EXPECT_TRUE(e.psi.leftCols(2).isZero(0.0));
    EXPECT_EQ(e.psi.cols(), 3);
}

// Points without spread, and points so narrow against the ratings that the
// uniform chance in the ratings' unit, though above zero, leaves no double
// for the coefficient or for its influence row.
TEST(QuadraticMoments, DegenerateScaleMakesOnlyUniformChanceNaN) {
    struct Case {
        std::string name;
        Eigen::MatrixXd x;
        Eigen::VectorXd scale;
    };
    const Eigen::MatrixXd x = (Eigen::MatrixXd(4, 2) << 1, 2, 2, 2, 3, 4, 4, 5).finished();
    const std::vector<Case> cases = {
        {"one point", x, vec({3})},
        {"equal points", x, vec({2, 2, 2})},
        {"a NaN point", x, vec({1, kNaN})},
        {"chance below the smallest double", x, vec({1e-200, 3e-200, 5e-200})},
        // Perfect agreement gives 1 - 0 / c = 1, but c = 2e-310 puts the
        // row's entries, 2 / (2 c) and 2 / c, beyond the largest double.
        {"influence row beyond the largest double", (Eigen::MatrixXd(3, 2) << 0, 0, 1, 1, 2, 2).finished(),
         vec({0, 2e-155})},
        // Observed disagreement 2 (5 - 1 / 5) / 4 = 2.4 against c = 2 * 7.8e-155^2,
        // about 1.2e-308: their ratio, about 2e308, is beyond the largest
        // double, while the row's entries, 2 / (4 c) about 4e307 at most, are not.
        {"disagreement beyond the largest double",
         (Eigen::MatrixXd(2, 5) << 1, -1, 1, -1, 1, -1, 1, -1, 1, -1).finished(), vec({-7.8e-155, 7.8e-155})},
    };
    for (const auto& c : cases) {
        const auto e = value_of(research::estimate_quadratic(c.x, c.scale));
        EXPECT_TRUE(std::isfinite(e.estimates[0])) << c.name;
        EXPECT_TRUE(std::isnan(e.estimates[2])) << c.name;
        EXPECT_EQ(e.vcov.row(2).norm(), 0.0) << c.name;
        EXPECT_EQ(e.vcov.col(2).norm(), 0.0) << c.name;
        EXPECT_TRUE(e.psi.col(2).isZero(0.0)) << c.name;
    }
}

// The uniform chance is judged on the points in their own unit, not after it
// is carried into the ratings' unit: points 1 to 5 (c = 4) against ratings
// 1e5 x, whose squared differences 1, 0, 1, 1 average 0.75e10, give
// 1 - 0.75e10 / 4, although c carried into the ratings' span (4e5) is
// 4 / 4e5^2 = 2.5e-11.
TEST(QuadraticMoments, NarrowPointsStillGiveTheUniformChance) {
    const Eigen::MatrixXd x = (Eigen::MatrixXd(4, 2) << 1, 2, 2, 2, 3, 4, 4, 5).finished();
    const auto e = value_of(research::estimate_quadratic(1e5 * x, vec({1, 2, 3, 4, 5})));
    EXPECT_NEAR(e.estimates[2] / (1.0 - 1.875e9), 1.0, 1e-12);
    EXPECT_FALSE(e.psi.col(2).isZero(0.0));
}

// Points far wider than the ratings: a chance beyond the largest double
// leaves the ratings' disagreement nothing against it.
TEST(QuadraticMoments, ScaleFarWiderThanTheRatingsGivesFullUniformAgreement) {
    const Eigen::MatrixXd x = (Eigen::MatrixXd(4, 2) << 1, 2, 2, 2, 3, 4, 4, 5).finished();
    const auto e = value_of(research::estimate_quadratic(x, vec({1e200, 3e200, 5e200})));
    EXPECT_EQ(e.estimates[2], 1.0);
    EXPECT_TRUE(e.psi.col(2).isZero(0.0));
}

// psi against refits without each subject, with missing ratings, in the
// ratings' own unit and far from it with the points mapped alike.
TEST(QuadraticMoments, InfluenceMatchesDeleteOneRefits) {
    std::mt19937 rng(120);
    std::normal_distribution<double> normal;
    std::bernoulli_distribution missing(0.2);
    const int n = 300;
    const int R = 4;
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        const double subject = normal(rng);
        for (int r = 0; r < R; ++r) {
            x(i, r) = missing(rng) && r > 0 ? kNaN : 3 + 0.2 * r + subject + 0.7 * normal(rng);
        }
    }
    const Eigen::VectorXd points = vec({1, 2, 3, 4, 5});
    struct Unit {
        std::string label;
        double offset, scale;
    };
    for (const Unit& unit : {Unit{"as given", 0, 1}, Unit{"far from zero, in small units", 1e6, 1e-3}}) {
        const Eigen::MatrixXd mapped = (unit.offset + unit.scale * x.array()).matrix();
        const Eigen::VectorXd mapped_points = (unit.offset + unit.scale * points.array()).matrix();
        zentroval::testing::expect_influence_matches_jackknife(
            mapped, [&](const Eigen::MatrixXd& m) { return research::estimate_quadratic(m, mapped_points); }, 0.1,
            unit.label);
    }
}

}  // namespace
}  // namespace zentroval
