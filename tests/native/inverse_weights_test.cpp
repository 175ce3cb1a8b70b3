/*
 * Checks the weights that make up for missing ratings, and the centring of kernel influence
 * values. The weight tests pass a 0/1 matrix of subjects by raters to compute_inverse_weights and
 * compare its rater and pair weights across the reweighting modes; the last test fills
 * KernelMoments by hand and reads its influence vector.
 */
#include <gtest/gtest.h>

#include "moment/inverse_weights.h"
#include "moment/kernel_moments.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::value_of;

TEST(InverseWeights, NoneIgnoresTheObservationMatrix) {
    Eigen::MatrixXi observed(3, 2);
    // Filled row by row: rater 0 rated subjects 0 and 1, rater 1 rated nobody. A reciprocal share
    // for rater 1 would divide by zero, but this mode needs no shares.
    observed << 1, 0, 1, 0, 0, 0;
    const auto w = value_of(compute_inverse_weights(observed, 3, 2, Reweighting::none));
    EXPECT_TRUE(w.rater.isOnes());
    EXPECT_TRUE(w.pair.isOnes());
}

TEST(InverseWeights, EmptyRaterIsRefusedWhenReweighting) {
    Eigen::MatrixXi observed(3, 2);
    observed << 1, 0, 1, 0, 0, 0;
    for (auto mode : {Reweighting::ipw, Reweighting::gwet}) {
        EXPECT_EQ(error_of(compute_inverse_weights(observed, 3, 2, mode)),
                  Error::rater_zero_observations);
    }
}

TEST(InverseWeights, IpwPairWeightsFollowCoObservation) {
    // Raters 0 and 1 share 3 of 10 subjects; rater 2 never meets rater 1.
    Eigen::MatrixXi observed = Eigen::MatrixXi::Zero(10, 3);
    // Rater 0 rates subjects 0 to 4, rater 1 subjects 0 to 2, rater 2 subjects 5 to 9 and also 3.
    // The counts are 5, 3 and 6 of 10, so rater 0 has weight 10 / 5 = 2.
    observed.block(0, 0, 3, 2).setOnes();
    observed.block(3, 0, 2, 1).setOnes();
    observed.block(5, 2, 5, 1).setOnes();
    observed(3, 2) = 1;
    const auto w = value_of(compute_inverse_weights(observed, 10, 3, Reweighting::ipw));
    EXPECT_DOUBLE_EQ(w.rater[0], 2.0);
    // Shares are counts divided by n, so the weights are exact reciprocals of those quotients.
    EXPECT_EQ(w.pair(0, 1), 1.0 / (3.0 / 10.0));
    // A pair without a common subject gets weight 0 in place of an infinite reciprocal.
    EXPECT_EQ(w.pair(1, 2), 0.0);
    EXPECT_EQ(w.pair(2, 1), 0.0);
    EXPECT_DOUBLE_EQ(w.pair(0, 0), 2.0);

    // This mode weights raters only: 3 and 6 ratings of 10 give 10 / 3 and 10 / 6, while each pair
    // keeps weight 1.
    const auto g = value_of(compute_inverse_weights(observed, 10, 3, Reweighting::gwet));
    EXPECT_TRUE(g.pair.isOnes());
    EXPECT_DOUBLE_EQ(g.rater[1], 10.0 / 3.0);
    EXPECT_DOUBLE_EQ(g.rater[2], 10.0 / 6.0);
}

TEST(InverseWeights, CompleteDataGivesUnitWeightsUnderEveryMode) {
    const Eigen::MatrixXi observed = Eigen::MatrixXi::Ones(4, 3);
    for (auto mode : {Reweighting::none, Reweighting::ipw, Reweighting::gwet}) {
        const auto w = value_of(compute_inverse_weights(observed, 4, 3, mode));
        EXPECT_TRUE(w.rater.isOnes());
        EXPECT_TRUE(w.pair.isOnes());
    }
}

TEST(KernelMoments, InfluenceIsCentredOnTheStatistic) {
    KernelMoments zero(4);
    // With all sums at zero only the centring term is left: -2 * 0.25 = -0.5.
    EXPECT_TRUE(zero.influence(0.25, 4).isConstant(-0.5));

    KernelMoments ones(5);
    // Each row and column averages 5 / 5 = 1, which is the statistic itself, so no subject
    // deviates from it.
    ones.row_sums.setConstant(5.0);
    ones.column_sums.setConstant(5.0);
    ones.total = 25.0;
    EXPECT_TRUE(ones.influence(1.0, 5).isZero());

    KernelMoments empty(0);
    EXPECT_EQ(empty.influence(0.0, 1).size(), 0);
}

}  // namespace
}  // namespace zentroval::detail
