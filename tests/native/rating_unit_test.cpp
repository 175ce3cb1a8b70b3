/*
 * Tests the change of unit applied to ratings: measure a location, scale and spread for each
 * component, standardize the ratings with them, then carry a mean vector and covariance back. The
 * same measured unit has to serve both directions, or the restored moments would not be in the
 * ratings' unit. Further cases cover ratings without variation, without any finite value, and at
 * both ends of the double range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "likelihood/rating_unit.h"
#include "normal_fixtures.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using namespace testing;

TEST(RatingUnit, MeanAndDeviationOfEachComponent) {
    // Two raters of two components: component 0 holds 1, 3, 5 and 7,
    // component 1 holds 3, 7 and 2 (the infinity is missing).
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::MatrixXd x =
        rows({{1, 3, 5, kMissing}, {3, 7, 7, 2}, {kMissing, kMissing, kMissing, inf}});
    // Component c of rater r sits in column r * 2 + c, so component 0 pools columns 0 and 2. Its
    // squared deviations from 4 are 9, 1, 1 and 9, and dividing by the count, not the count less
    // one, gives 5. The spread is the range in units of the scale, (7 - 1) / sqrt(5).
    const RatingUnit unit = measure_rating_unit(x, 2);
    EXPECT_NEAR(unit.location[0], 4.0, 1e-15);
    EXPECT_NEAR(unit.scale[0], std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(unit.spread[0], 6.0 / std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(unit.location[1], 4.0, 1e-15);
    EXPECT_NEAR(unit.scale[1], std::sqrt(14.0 / 3.0), 1e-15);
    EXPECT_NEAR(unit.spread[1], 5.0 / std::sqrt(14.0 / 3.0), 1e-15);

    Eigen::MatrixXd z = x;
    standardize_ratings(z, unit);
    EXPECT_NEAR(z(1, 2), 3.0 / std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(z(0, 1), -1.0 / std::sqrt(14.0 / 3.0), 1e-15);
    EXPECT_TRUE(std::isnan(z(0, 3)));
    EXPECT_TRUE(std::isinf(z(2, 3)));

    // A mean maps to location + scale * mu, and a covariance entry is multiplied by the scales of
    // both its components. Entry (1, 2) pairs component 1 with component 0, hence sqrt(14 / 3) *
    // sqrt(5).
    Eigen::VectorXd mu = vec({0, 1, 0, 1});
    Eigen::MatrixXd Sigma = Eigen::MatrixXd::Ones(4, 4);
    restore_rating_unit(mu, Sigma, unit);
    EXPECT_NEAR(mu[1], 4.0 + std::sqrt(14.0 / 3.0), 1e-14);
    EXPECT_NEAR(mu[2], 4.0, 1e-15);
    EXPECT_NEAR(Sigma(0, 2), 5.0, 1e-14);
    EXPECT_NEAR(Sigma(1, 2), std::sqrt(5.0 * 14.0 / 3.0), 1e-14);
}

TEST(RatingUnit, RatingsThatDoNotVaryAreOnlyCentred) {
    // A scale of 1 instead of 0 keeps the division defined. The spread tells the two cases apart:
    // 0 for constant ratings, NaN when there are none.
    const RatingUnit unit = measure_rating_unit(rows({{2, 2}, {2, kMissing}}), 1);
    EXPECT_EQ(unit.location[0], 2.0);
    EXPECT_EQ(unit.scale[0], 1.0);
    EXPECT_EQ(unit.spread[0], 0.0);
    const RatingUnit none = measure_rating_unit(rows({{kMissing, kMissing}}), 1);
    EXPECT_EQ(none.scale[0], 1.0);
    EXPECT_TRUE(std::isnan(none.spread[0]));
}

// Ratings near the largest double, whose differences overflow, and
// subnormal ones, the reciprocal of whose power of two would overflow: their
// location and scale, in units of `unit`, are measured to rounding.
TEST(RatingUnit, RatingsAtEitherEndOfTheDoublesKeepTheirUnit) {
    struct Case {
        std::string label;
        Eigen::MatrixXd x;
        double unit;
        double location;
        double scale;
        double spread;
        Eigen::MatrixXd z;
        double tolerance;
    };
    const double top = 1.7e308;
    const double subnormal_scale = std::sqrt(1.04);
    const std::vector<Case> cases = {
        {"near the largest double", rows({{top, -top}, {-top, top}}), top, 0.0, 1.0, 2.0, rows({{1, -1}, {-1, 1}}),
         1e-15},
        // Subnormal doubles here hold about 13 digits.
        {"subnormal", rows({{1e-310, 2e-310, 3e-310, 4e-310, 2e-310}}), 1e-310, 2.4, subnormal_scale,
         3.0 / subnormal_scale, (vec({1, 2, 3, 4, 2}).array() - 2.4).matrix().transpose() / subnormal_scale,
         1e-12},
    };
    for (const Case& c : cases) {
        const RatingUnit unit = measure_rating_unit(c.x, 1);
        // Dividing by the case's unit brings values to order one; compared directly, subnormal
        // numbers would pass the tolerance whatever they were. The spread has no unit already.
        EXPECT_NEAR(unit.location[0] / c.unit, c.location, c.tolerance) << c.label;
        EXPECT_NEAR(unit.scale[0] / c.unit, c.scale, c.tolerance) << c.label;
        EXPECT_NEAR(unit.spread[0], c.spread, c.tolerance) << c.label;
        Eigen::MatrixXd z = c.x;
        standardize_ratings(z, unit);
        EXPECT_TRUE(z.isApprox(c.z, c.tolerance)) << c.label << "\n" << z;
    }
}

}  // namespace
}  // namespace zentroval::detail
