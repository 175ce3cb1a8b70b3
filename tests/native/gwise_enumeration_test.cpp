/*
 * Tests the counting and summing layer beneath the g-wise estimators. One group checks that each
 * subset of g raters is observed together on some subject; another walks subsets and tuples in
 * lexicographic order. The sum tests average a distance over category tuples, with either one
 * pooled distribution or one distribution for each rater, and compare the result with closed forms
 * or plain loops. The last group covers the budgets that refuse oversized work and the rules for
 * g. The require functions return a Check, which is empty when the input is accepted and otherwise
 * holds the error.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/tuple_observation.h"
#include "loss/gwise_distance.h"
#include "moment/gwise_enumeration.h"
#include "test_helpers.h"

namespace {

using namespace zentroval;
using namespace zentroval::detail;

// Kept at namespace scope because a TupleSumContext stores a pointer to its distance, which must
// outlive the sum.
const loss::GwiseCategoricalDistance kHubert3{3, loss::gwise_kernels::hubert_categorical};

// Exact binomial coefficient for small arguments.
std::int64_t choose(int R, int g) {
    std::int64_t c = 1;
    // Multiplying before dividing keeps each step whole, since c equals C(R, t) after step t. For
    // C(5, 2) it runs 5 * 1 / 1 = 5, then 5 * 4 / 2 = 10.
    for (int t = 1; t <= g; ++t) c = c * (R - t + 1) / t;
    return c;
}

TEST(TupleObservationCheck, RefusesEveryUncoveredSubset) {
    Eigen::MatrixXi complete = Eigen::MatrixXi::Ones(4, 3);
    EXPECT_FALSE(require_complete_tuple_observation(complete, 2));
    EXPECT_FALSE(require_complete_tuple_observation(complete, 3));

    Eigen::MatrixXi silent = complete;
    // With rater 2 absent everywhere, the pairs (0,2) and (1,2) have no subject, although (0,1) is
    // still covered.
    silent.col(2).setZero();
    EXPECT_EQ(require_complete_tuple_observation(silent, 2), Error::not_identified);

    // Every pair met, the triple never did.
    Eigen::MatrixXi pairs(3, 3);
    pairs << 1, 1, 0,
             1, 0, 1,
             0, 1, 1;
    EXPECT_FALSE(require_complete_tuple_observation(pairs, 2));
    EXPECT_EQ(require_complete_tuple_observation(pairs, 3), Error::not_identified);

    // Only the last subset in lexicographic order is uncovered.
    Eigen::MatrixXi last(2, 4);
    last << 1, 1, 1, 0,
            1, 1, 0, 1;
    EXPECT_EQ(require_complete_tuple_observation(last, 2), Error::not_identified);
    // One subject rated by everybody covers each pair, so a single row is enough.
    EXPECT_FALSE(require_complete_tuple_observation(Eigen::MatrixXi::Ones(1, 4), 2));
}

TEST(TupleObservationCheck, RefusesBadShapes) {
    const Eigen::MatrixXi complete = Eigen::MatrixXi::Ones(2, 3);
    // The tuple size must lie between 2 and the number of raters, here 3, so 4 fails as well as
    // the values below 2.
    for (int g : {1, 0, -1, 4}) {
        EXPECT_EQ(require_complete_tuple_observation(complete, g), Error::invalid_argument) << g;
    }
    EXPECT_EQ(require_complete_tuple_observation(Eigen::MatrixXi::Ones(0, 3), 2),
              Error::invalid_argument);
    EXPECT_EQ(require_complete_tuple_observation(Eigen::MatrixXi::Ones(3, 1), 2),
              Error::invalid_argument);
}

std::vector<RaterList> walked_combinations(int R, int g) {
    std::vector<RaterList> out;
    for_each_combination(R, g, [&](const RaterList& c) { out.push_back(c); });
    return out;
}

TEST(RaterEnumeration, SubsetsAndTuplesInLexicographicOrder) {
    const auto all = walked_combinations(4, 4);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (RaterList{0, 1, 2, 3}));

    const auto pairs = walked_combinations(4, 2);
    const std::vector<RaterList> expected{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    EXPECT_EQ(pairs, expected);

    const auto triples = walked_combinations(5, 3);
    ASSERT_EQ(triples.size(), 10u);
    EXPECT_EQ(triples.front(), (RaterList{0, 1, 2}));
    EXPECT_EQ(triples.back(), (RaterList{2, 3, 4}));

    std::vector<RaterList> tuples;
    for_each_tuple(3, 2, [&](const RaterList& t) { tuples.push_back(t); });
    ASSERT_EQ(tuples.size(), 9u);
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            // The last position moves fastest and a rater may repeat, so tuple (a, b) sits at
            // index 3 * a + b; (1, 2) is number 5.
            EXPECT_EQ(tuples[static_cast<std::size_t>(3 * a + b)], (RaterList{a, b}));
        }
    }

    // A walk may start from any subset and runs on from there.
    RaterList current{1, 2, 3};
    // The starting subset is stored first because next_combination moves the list in place before
    // the loop stores it. From (1,2,3) it reaches (1,2,4), (1,3,4) and (2,3,4), then returns
    // false.
    std::vector<RaterList> rest{current};
    while (next_combination(5, current)) rest.push_back(current);
    EXPECT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[1], (RaterList{1, 2, 4}));
    EXPECT_EQ(rest.back(), (RaterList{2, 3, 4}));
    EXPECT_TRUE(walked_combinations(3, 4).empty());
}

TEST(RaterEnumeration, CountsMatchTheBinomialCoefficients) {
    for (int R = 2; R <= 9; ++R) {
        for (int g = 2; g <= R; ++g) {
            const auto subsets = walked_combinations(R, g);
            EXPECT_EQ(static_cast<std::int64_t>(subsets.size()), choose(R, g));
            EXPECT_EQ(rater_combination_count(R, g), choose(R, g));
            // Strictly increasing neighbours rule out duplicates, so a matching count means that
            // no subset was missed.
            for (std::size_t k = 1; k < subsets.size(); ++k) {
                EXPECT_LT(subsets[k - 1], subsets[k]);
            }
        }
    }
    // Beyond any list that memory could hold, the count is still exact.
    EXPECT_EQ(rater_combination_count(30, 15), 155117520);
    // The literal is needed because choose() would overflow on its last step: 32 times C(62, 30)
    // is about 1.4e19, past the 64-bit maximum of about 9.2e18.
    EXPECT_EQ(rater_combination_count(62, 31), 465428353255261088);
}

TEST(RaterEnumeration, LongListsNeedNoDeepStack) {
    // A walk that recursed once per position would need 200000 nested calls here. Taking g equal
    // to R leaves one subset, and one category leaves one tuple, so the length is the sole burden.
    const int g = 200000;
    const auto all = walked_combinations(g, g);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].back(), g - 1);
    const loss::GwiseCategoricalDistance one{1, loss::gwise_kernels::frechet_nominal};
    EXPECT_EQ(expected_pooled_distance(one, Eigen::VectorXd::Ones(1), g), 0.0);
}

TEST(TupleSums, HubertKernelGivesOneMinusAgreementProbability) {
    const Eigen::VectorXd p = zentroval::testing::vec({0.2, 0.3, 0.5});
    for (int g = 2; g <= 4; ++g) {
        // The Hubert distance is 0 just when all g draws agree, which has probability p1^g + p2^g
        // + p3^g. For g = 2 that is 0.04 + 0.09 + 0.25 = 0.38, so the expected distance is 0.62.
        EXPECT_NEAR(expected_pooled_distance(kHubert3, p, g), 1.0 - p.array().pow(g).sum(), 1e-15);
        const Eigen::MatrixXd table = tabulate_pooled_given_one(kHubert3, p, g);
        for (int j = 0; j < g; ++j) {
            for (int c = 0; c < 3; ++c) {
                // With position j fixed at category c, the other g - 1 draws must also be c to
                // agree. For g = 3 and p = 0.5 the entry is 1 - 0.25 = 0.75, the same in each row
                // j because the draws share one distribution.
                EXPECT_NEAR(table(j, c), 1.0 - std::pow(p[c], g - 1), 1e-15);
            }
        }
    }
}

TEST(TupleSums, AddToTheAccumulator) {
    const Eigen::VectorXd p = zentroval::testing::vec({0.2, 0.3, 0.5});
    std::vector<int> tuple(3, 0);
    std::vector<int> buffer(3, 0);
    double sum = 0.0;
    TupleSumContext context;
    context.g = 3;
    context.distance = &kHubert3;
    context.pooled = p.data();
    context.tuple = tuple.data();
    context.accumulator = &sum;
    accumulate_tuples_pooled(3, 3, 0, buffer.data(), context);
    // The second call adds to the first result instead of replacing it, so a caller must set the
    // accumulator to its starting value.
    accumulate_tuples_pooled(3, 3, 0, buffer.data(), context);
    EXPECT_NEAR(sum, 2.0 * (1.0 - p.array().pow(3).sum()), 1e-15);
}

int kernel_calls = 0;

double counted_kernel(const int*, int, int) {
    ++kernel_calls;
    // A nonzero distance lets a wrongly visited tuple show in the sum as well as in the call
    // count.
    return 1.0;
}

// No category leaves no tuple: no leaf, no probability read (there is none
// to read), the accumulator as it was.
TEST(TupleSums, NoCategoriesVisitNoTuple) {
    using Sum = void (*)(int, int, int, int*, const TupleSumContext&);
    const Sum sums[] = {accumulate_tuples_pooled, accumulate_tuples_pooled_given_one,
                        accumulate_tuples_by_rater, accumulate_tuples_by_rater_given_one};
    const loss::GwiseCategoricalDistance counted{0, counted_kernel};
    std::vector<int> tuple(3, 0);
    std::vector<int> buffer(3, 0);
    // Starting from 1.5 instead of 0 tells an untouched accumulator from one that was reset.
    double sum = 1.5;
    TupleSumContext context;
    context.g = 3;
    context.distance = &counted;
    context.tuple = tuple.data();
    context.accumulator = &sum;
    for (const Sum step : sums) {
        for (int free_count = 1; free_count <= 3; ++free_count) {
            step(0, free_count, 0, buffer.data(), context);
        }
    }
    EXPECT_EQ(kernel_calls, 0);
    EXPECT_EQ(sum, 1.5);
}

// Independent reading of the by-rater sums: three nested loops.
TEST(TupleSums, ByRaterSumsMatchNestedLoops) {
    Eigen::MatrixXd P(4, 3);
    P << 0.2, 0.3, 0.5,
         0.6, 0.1, 0.3,
         0.25, 0.25, 0.5,
         0.9, 0.05, 0.05;
    const loss::GwiseCategoricalDistance nominal{3, loss::gwise_kernels::frechet_nominal};
    // The raters are out of order and skip rater 1, so a sum that used the position as the row of
    // P would give a different value.
    const RaterList raters{3, 0, 2};
    double full = 0.0;
    Eigen::MatrixXd given = Eigen::MatrixXd::Zero(3, 3);
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int c = 0; c < 3; ++c) {
                const int codes[3] = {a, b, c};
                const double d = nominal.kernel(codes, 3, 3);
                const double pa = P(3, a), pb = P(0, b), pc = P(2, c);
                full += pa * pb * pc * d;
                // The factor of the fixed position is left out, because the table holds the
                // expected distance given that code. Weighting row 0 by P(3, a) and summing over a
                // gives back the full sum.
                given(0, a) += pb * pc * d;
                given(1, b) += pa * pc * d;
                given(2, c) += pa * pb * d;
            }
        }
    }
    EXPECT_NEAR(expected_by_rater_distance(nominal, P, raters), full, 1e-15);
    EXPECT_LT((tabulate_by_rater_given_one(nominal, P, raters) - given).cwiseAbs().maxCoeff(),
              1e-15);
}

TEST(TupleBudget, PowerRuleIsExactAndCannotOverflow) {
    // The limit is inclusive: 3^4 = 81 passes at 81 and fails at 80. A limit of 0 or less refuses
    // even 1^2 = 1.
    EXPECT_FALSE(require_power_within(3, 4, 81));
    EXPECT_EQ(require_power_within(3, 4, 80), Error::not_supported);
    EXPECT_FALSE(require_power_within(5, 3, 125));
    EXPECT_EQ(require_power_within(5, 3, 124), Error::not_supported);
    for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-5}}) {
        EXPECT_EQ(require_power_within(1, 2, limit), Error::not_supported);
        EXPECT_EQ(require_power_within(3, 2, limit), Error::not_supported);
    }
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(require_power_within(std::numeric_limits<std::int32_t>::max(), 3, largest),
              Error::not_supported);
    // The square of 2^31 - 1 is about 4.6e18 and still fits in 64 bits, while its cube above does
    // not. Likewise 2^62 fits and 2^63 is one past the maximum.
    EXPECT_FALSE(require_power_within(std::numeric_limits<std::int32_t>::max(), 2, largest));
    EXPECT_FALSE(require_power_within(2, 62, largest));
    EXPECT_EQ(require_power_within(2, 63, largest), Error::not_supported);
    EXPECT_FALSE(require_power_within(1, 1000000, 1));
}

TEST(TupleBudget, SubsetCountRuleIsExact) {
    for (int R = 2; R <= 30; ++R) {
        for (int g = 2; g <= R; ++g) {
            const std::int64_t count = choose(R, g);
            EXPECT_FALSE(require_combinations_within(R, g, count)) << R << " " << g;
            // When g equals R there is one subset, so count - 1 is a limit of 0, which this rule
            // lets through; hence the empty Check in that case.
            EXPECT_EQ(require_combinations_within(R, g, count - 1),
                      count > 1 ? Check(Error::not_supported) : Check())
                << R << " " << g;
        }
    }
    EXPECT_EQ(require_combinations_within(40, 20, 2000000), Error::not_supported);
    EXPECT_FALSE(require_combinations_within(40, 20, 137846528820));
    EXPECT_EQ(require_combinations_within(40, 20, 137846528819), Error::not_supported);
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(require_combinations_within(2000000000, 1000, largest), Error::not_supported);
    // Choosing all two billion raters is a single subset, so a limit of 1 is enough however large
    // g is.
    EXPECT_FALSE(require_combinations_within(2000000000, 2000000000, 1));
    // A limit below 1 is the tuple budget's to refuse.
    EXPECT_FALSE(require_combinations_within(5, 2, 0));
}

TEST(GwiseOptionsRules, EffectiveGAndShape) {
    // A g of 0 or below stands for all raters, so both calls give 5; a positive g is kept as it
    // is.
    EXPECT_EQ(effective_g(GwiseOptions{0, 10}, 5), 5);
    EXPECT_EQ(effective_g(GwiseOptions{-3, 10}, 5), 5);
    EXPECT_EQ(effective_g(GwiseOptions{3, 10}, 5), 3);
    EXPECT_FALSE(require_gwise_shape(1, 2, GwiseOptions{0, 1}));
    EXPECT_FALSE(require_gwise_shape(1, 5, GwiseOptions{5, 1}));
    EXPECT_EQ(require_gwise_shape(1, 5, GwiseOptions{1, 1}), Error::invalid_argument);
    EXPECT_EQ(require_gwise_shape(1, 5, GwiseOptions{6, 1}), Error::invalid_argument);
    EXPECT_EQ(require_gwise_shape(0, 5, GwiseOptions{2, 1}), Error::invalid_argument);
    // With one rater, g = 0 resolves to 1, which is below the smallest tuple size.
    EXPECT_EQ(require_gwise_shape(3, 1, GwiseOptions{0, 1}), Error::invalid_argument);
}

}  // namespace
