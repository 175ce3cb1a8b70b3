/*
 * Checks jackknife_covariance, which turns a matrix of replicates by estimates into a covariance,
 * against a small worked case, a case without spread and inputs it must refuse.
 */
#include <gtest/gtest.h>

#include <limits>

#include "moment/jackknife.h"
#include "test_helpers.h"

namespace zentroval::research {
namespace {

using testing::error_of;
using testing::value_of;

TEST(JackknifeCovariance, HandComputed) {
    // Column means (2, 1); centred rows (-1, 1), (0, -1), (1, 0).
    Eigen::MatrixXd replicates(3, 2);
    replicates << 1, 2, 2, 0, 3, 1;
    Eigen::MatrixXd expected(2, 2);
    // Sums of centred products: 1 + 0 + 1 = 2, -1 + 0 + 0 = -1 and 1 + 1 + 0 = 2. The factor (n -
    // 1) / n is 2 / 3.
    expected << 2, -1, -1, 2;
    EXPECT_TRUE(value_of(jackknife_covariance(replicates)).isApprox(expected * (2.0 / 3.0)));
}

TEST(JackknifeCovariance, IdenticalRowsGiveZero) {
    const Eigen::MatrixXd replicates = Eigen::MatrixXd::Constant(5, 3, 0.7);
    // A precision of 0.0 accepts exact zeros only, so rounding in the column means must not show.
    EXPECT_TRUE(value_of(jackknife_covariance(replicates)).isZero(0.0));
}

TEST(JackknifeCovariance, RefusedInputs) {
    EXPECT_EQ(error_of(jackknife_covariance(Eigen::MatrixXd::Ones(1, 2))), Error::invalid_argument);
    EXPECT_EQ(error_of(jackknife_covariance(Eigen::MatrixXd(4, 0))), Error::invalid_argument);
    Eigen::MatrixXd with_nan = Eigen::MatrixXd::Ones(3, 2);
    // The shape is valid here, so the non-finite value is reported as a numerical error and not as
    // a bad argument.
    with_nan(1, 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(error_of(jackknife_covariance(with_nan)), Error::numerical_error);
}

}  // namespace
}  // namespace zentroval::research
