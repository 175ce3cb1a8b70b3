/*
 * Pins down which arguments the agreement-weight builders refuse and which matrices they give for
 * small scores. Builders that take scores share a signature and sit in one table that the tests
 * loop over; identity and ordinal weights take none and are called directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loss/agreement_weights.h"
#include "test_helpers.h"

namespace zentroval::loss {
namespace {

using testing::error_of;
using testing::value_of;
using testing::vec;

using ScoredBuilder = Weights (*)(int, const Scores&);

struct ScoredCase {
    std::string name;
    ScoredBuilder build;
};

// A builder added here joins the loops over refusals and equal scores, but its values need their
// own entry among the hand-computed cases.
const std::vector<ScoredCase> kScored = {
    {"linear", linear_weights},     {"quadratic", quadratic_weights}, {"radical", radical_weights},
    {"ratio", ratio_weights},       {"circular", circular_weights},   {"bipolar", bipolar_weights},
};

TEST(AgreementWeights, NonPositiveCategoryCountIsInvalidForEveryBuilder) {
    for (int K : {0, -1}) {
        EXPECT_EQ(error_of(identity_weights(K)), Error::invalid_argument);
        EXPECT_EQ(error_of(ordinal_weights(K)), Error::invalid_argument);
        for (const auto& c : kScored) {
            // Three scores match neither K = 0 nor K = -1, so the category count must be judged
            // before the score length, or the error would be dimension_mismatch.
            EXPECT_EQ(error_of(c.build(K, vec({1, 2, 3}))), Error::invalid_argument) << c.name;
        }
    }
}

TEST(AgreementWeights, ScoreLengthMustMatch) {
    for (const auto& c : kScored) {
        EXPECT_EQ(error_of(c.build(3, vec({1, 2}))), Error::dimension_mismatch) << c.name;
    }
}

TEST(AgreementWeights, OneCategoryAndEqualScoresGiveIdentity) {
    for (const auto& c : kScored) {
        EXPECT_EQ(value_of(c.build(1, vec({4}))), Eigen::MatrixXd::Identity(1, 1)) << c.name;
        // Equal scores have range 2 - 2 = 0, so scaling by the range would divide 0 by 0.
        EXPECT_EQ(value_of(c.build(3, vec({2, 2, 2}))), Eigen::MatrixXd::Identity(3, 3)) << c.name;
    }
    EXPECT_EQ(value_of(ordinal_weights(1)), Eigen::MatrixXd::Identity(1, 1));
}

TEST(AgreementWeights, FirstRowsOfHandComputedSchemes) {
    struct Case {
        std::string name;
        Weights weights;
        Eigen::VectorXd first_row;
    };
    // Scores 1, 2, 3 have range 2, so the middle entry is 1 - 1/2 for linear and 1 - (1/2)^2 for
    // quadratic; ratio gives 1 - (1/3)^2 / (2/4)^2 = 5/9. Circular scores wrap round, so 4 is as
    // near to 1 as 2 is.
    const std::vector<Case> cases = {
        {"linear", linear_weights(3, vec({1, 2, 3})), vec({1, 0.5, 0})},
        {"quadratic", quadratic_weights(3, vec({1, 2, 3})), vec({1, 0.75, 0})},
        {"radical", radical_weights(3, vec({1, 2, 3})), vec({1, 1 - 1 / std::sqrt(2.0), 0})},
        {"ordinal", ordinal_weights(3), vec({1, 2.0 / 3.0, 0})},
        {"circular", circular_weights(4, vec({1, 2, 3, 4})), vec({1, 0.5, 0, 0.5})},
        {"ratio", ratio_weights(3, vec({1, 2, 3})), vec({1, 5.0 / 9.0, 0})},
        {"bipolar", bipolar_weights(3, vec({1, 2, 3})), vec({1, 2.0 / 3.0, 0})},
    };
    for (const auto& c : cases) {
        const Eigen::MatrixXd W = value_of(c.weights);
        EXPECT_TRUE(W.row(0).transpose().isApprox(c.first_row, 1e-12))
            << c.name << ": " << W.row(0);
        EXPECT_TRUE(W.isApprox(W.transpose())) << c.name;
        EXPECT_TRUE(W.diagonal().isOnes()) << c.name;
    }
}

TEST(AgreementWeights, RatioOfSymmetricScoresIsIdentity) {
    // The scores sum to 0, so the ratio of difference to sum, 2 / 0, is not finite.
    EXPECT_EQ(value_of(ratio_weights(2, vec({-1, 1}))), Eigen::MatrixXd::Identity(2, 2));
}

TEST(AgreementWeights, BipolarInnerCellsUseTheSharedScale) {
    const Eigen::MatrixXd W = value_of(bipolar_weights(3, vec({1, 2, 3})));
    // The raw disagreement here is 1 / (3 * 1) = 1/3, and the largest, in cell (0, 2), is 4 / (2 *
    // 2) = 1.
    EXPECT_NEAR(W(1, 2), 2.0 / 3.0, 1e-15);
}

}  // namespace
}  // namespace zentroval::loss
