/*
 * Runs a table of small matrices through one adapter to check the rule that each rater must rate
 * and each pair of raters must share a subject.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "core/pairwise_observation.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

// Presents the matrix as a (subject, rater) predicate; an empty result means the requirement
// holds.
Check check(const Eigen::MatrixXi& observed) {
    return require_pairwise_observation(observed.rows(), static_cast<int>(observed.cols()),
                                        [&](std::ptrdiff_t i, int r) { return observed(i, r) != 0; });
}

TEST(PairwiseObservation, EveryRaterAndPairMustMeet) {
    struct Case {
        std::string name;
        Eigen::MatrixXi observed;
        bool identified;
    };
    auto rows = [](std::initializer_list<std::initializer_list<double>> values) {
        return Eigen::MatrixXi(testing::rows(values).cast<int>());
    };
    // A link through a third rater is not enough: in {{1, 0, 1}, {0, 1, 1}} raters 0 and 1 both
    // meet rater 2 but not each other. Without raters there is nothing to violate, so that case
    // passes, while two raters without subjects fail.
    const std::vector<Case> cases = {
        {"complete", Eigen::MatrixXi::Ones(2, 3), true},
        {"pairs met on different subjects", rows({{1, 1, 0}, {0, 1, 1}, {1, 0, 1}}), true},
        {"a rater never rates", rows({{1, 0}, {1, 0}}), false},
        {"two raters never meet", rows({{1, 0, 1}, {0, 1, 1}}), false},
        {"the last pair is the one missing", rows({{1, 1, 0}, {1, 0, 1}}), false},
        {"no subjects", Eigen::MatrixXi::Zero(0, 2), false},
        {"any non-zero value counts as rated", rows({{2, -3}}), true},
        {"no raters", Eigen::MatrixXi::Zero(3, 0), true},
    };
    for (const auto& c : cases) {
        const Check result = check(c.observed);
        EXPECT_EQ(!result.has_value(), c.identified) << c.name;
        if (result) {
            EXPECT_EQ(*result, Error::not_identified) << c.name;
        }
    }
}

}  // namespace
}  // namespace zentroval::detail
