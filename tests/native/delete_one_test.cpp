/*
 * Checks kappa coefficients and their delete-one replicates for complete category codes,
 * continuous ratings under a loss function, and tables of counts per subject. A coefficient is 1
 * minus observed over chance disagreement. The central check refits the data without a subject and
 * compares the outcome with the replicate row of the full fit. Small hand-computed tables fix the
 * absolute values, and sorted sums for continuous losses are held against an enumeration of pairs.
 * The last test passes caller-held storage, expecting the same bits as in owned results and no
 * write when a call is refused.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "loss/agreement_weights.h"
#include "moment/delete_one.h"
#include "enumerated_kernels.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using testing::enumerated_identity;
using testing::enumerated_linear;
using testing::enumerated_quadratic;
using testing::error_of;
using testing::value_of;
using testing::vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Local kernels, so that these tests do not depend on the loss factories.
double same_or_not(double x, double y, double, double) { return std::abs(x - y) < 1e-9 ? 0.0 : 1.0; }
double absolute_gap(double x, double y, double, double) { return std::abs(x - y); }
// Not symmetric, so that the order of the two ratings matters.
double lopsided(double x, double y, double lower, double upper) {
    // The 0.3 * x term counts the first rating only: on a range of width 1 the pair (2, 1) costs
    // 1.6 and (1, 2) costs 1.3, so swapping the two raters changes the result.
    return (std::abs(x - y) + 0.3 * x) / (upper - lower);
}
double undefined_far_apart(double x, double y, double, double) {
    // NaN stands for a loss that has no value at that distance, which the estimator has to report
    // as an error. Gaps up to and including 5 are defined, so a test can keep the gaps within
    // subjects small and meet NaN only between subjects.
    return std::abs(x - y) > 5.0 ? kNaN : std::abs(x - y);
}

// A copy of x without one row, with the order kept. The target index k moves only when a row is
// copied. dropped has to be a row of x: otherwise nothing is skipped and the last copy lands past
// the end of out.
template <class Matrix>
Matrix without_row(const Matrix& x, Index dropped) {
    Matrix out(x.rows() - 1, x.cols());
    for (Index i = 0, k = 0; i < x.rows(); ++i) {
        if (i != dropped) out.row(k++) = x.row(i);
    }
    return out;
}

// Treats NaN as equal to NaN, since a replicate without chance disagreement has no coefficient.
// The tolerance is 1e-12 up to magnitude 1 and relative above it, so an expected 1000 allows 1e-9.
// If only the actual value is NaN, the comparison fails.
void expect_same(double expected, double actual, const char* what, Index row) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " row " << row;
    } else {
        EXPECT_NEAR(expected, actual, 1e-12 * std::max(1.0, std::abs(expected)))
            << what << " row " << row;
    }
}

// Row i of the replicates must be the estimator's own full-sample output on
// the data without subject i.
void expect_replicates_are_refits(const KappaDeleteOneEstimation& full, Index n,
                                  const std::function<KappaDeleteOneEstimation(Index)>& refit) {
    // The row counts are checked first because the loop indexes up to n. A failed ASSERT returns
    // from this helper only, and the calling test goes on.
    ASSERT_EQ(full.leave_one_out.rows(), n);
    ASSERT_EQ(full.chance_leave_one_out.rows(), n);
    for (Index i = 0; i < n; ++i) {
        // The refit sees n - 1 subjects, and the estimators refuse two, so callers need n of at
        // least 4. Only the estimate and chance of the refit are used, not its own replicates.
        const auto reduced = refit(i);
        for (Index j = 0; j < full.estimate.size(); ++j) {
            expect_same(reduced.estimate[j], full.leave_one_out(i, j), "coefficient", i);
            expect_same(reduced.chance[j], full.chance_leave_one_out(i, j), "chance", i);
        }
    }
}

// Weights without symmetry and with a free diagonal: the losses 1 - w lie between 0 and 1.5, and
// even agreement can cost something. Code that assumes a zero diagonal or swaps rows and columns
// gives other numbers here.
MatrixXd random_weights(std::mt19937& rng, int K) {
    std::uniform_real_distribution<double> cell(-0.5, 1.0);
    MatrixXd W(K, K);
    for (Index j = 0; j < K; ++j) {
        for (Index i = 0; i < K; ++i) W(i, j) = cell(rng);
    }
    return W;
}

TEST(LossMatrix, ShapeAndFiniteness) {
    EXPECT_EQ(error_of(detail::make_loss_matrix(MatrixXd(0, 0))), Error::dimension_mismatch);
    EXPECT_EQ(error_of(detail::make_loss_matrix(MatrixXd::Ones(2, 3))), Error::dimension_mismatch);
    MatrixXd W = MatrixXd::Identity(2, 2);
    W(0, 1) = std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_of(detail::make_loss_matrix(W)), Error::invalid_argument);
    W(0, 1) = 0.25;
    MatrixXd L(2, 2);
    L << 0, 0.75, 1, 0;
    // The loss is 1 - W entry by entry: 0.25 at (0, 1) becomes 0.75, and the 0 at (1, 0) becomes
    // 1.
    EXPECT_EQ(value_of(detail::make_loss_matrix(W)), L);
}

TEST(ChanceFromRaterCounts, HandComputedWithLowerRaterOnTheLeft) {
    // Raters' counts over categories (0, 1) on 4 subjects; t = (5, 3).
    MatrixXd Q(2, 2);
    Q << 3, 1, 2, 2;
    // Three chance models come from one count matrix. Rater against rater: (3 * 2 + 1 * 2) / 16.
    // Pooled over raters: 2 * 5 * 3 / 64. Uniform over categories: the mean entry of the loss
    // matrix, 2 / 4.
    const auto identity = detail::compute_chance_from_rater_counts(Q, MatrixXd::Ones(2, 2) - MatrixXd::Identity(2, 2), 4);
    EXPECT_DOUBLE_EQ(identity[0], 8.0 / 16.0);
    EXPECT_DOUBLE_EQ(identity[1], 30.0 / 64.0);
    EXPECT_DOUBLE_EQ(identity[2], 0.5);
    // Only a category-0 rating of the earlier rater against a category-1
    // rating of the later one costs: 3 * 2 of 16 pairs.
    MatrixXd L(2, 2);
    L << 0, 1, 0, 0;
    const auto lopsided_chance = detail::compute_chance_from_rater_counts(Q, L, 4);
    EXPECT_DOUBLE_EQ(lopsided_chance[0], 6.0 / 16.0);
    EXPECT_DOUBLE_EQ(lopsided_chance[1], 15.0 / 64.0);
    EXPECT_DOUBLE_EQ(lopsided_chance[2], 0.25);
}

TEST(DeleteOneCodes, HandComputedCohenKappa) {
    MatrixXi codes(4, 2);
    codes << 0, 0, 1, 1, 0, 1, 0, 0;
    // The raters' counts are (3, 1) and (2, 2), the same Q as in the chance test above. One
    // subject of four differs, so Do = 1/4 and the pooled coefficient is 1 - (1/4) / (30/64) =
    // 7/15.
    const auto out = value_of(delete_one_kappa_complete(codes, MatrixXd::Identity(2, 2)));
    EXPECT_DOUBLE_EQ(out.estimate[0], 0.5);
    EXPECT_DOUBLE_EQ(out.estimate[1], 7.0 / 15.0);
    EXPECT_DOUBLE_EQ(out.estimate[2], 0.5);
    EXPECT_EQ(out.chance, vec({0.5, 30.0 / 64.0, 0.5}));
    EXPECT_EQ(out.item_disagreement, vec({0, 0, 1, 0}));
    // Without the discordant subject the rest agree perfectly.
    EXPECT_EQ(out.leave_one_out.row(2), vec({1, 1, 1}).transpose());
    // Without subject 1: Q = (3, 0; 2, 1), Do = 1/3, De_pair = 3/9, De_pool = 10/36.
    EXPECT_DOUBLE_EQ(out.chance_leave_one_out(1, 0), 3.0 / 9.0);
    EXPECT_DOUBLE_EQ(out.chance_leave_one_out(1, 1), 10.0 / 36.0);
    // Do and De_pair are both 1/3, hence 0. Uniform chance stays at 0.5 whichever subject goes,
    // which gives 1/3 in the last column.
    EXPECT_DOUBLE_EQ(out.leave_one_out(1, 0), 0.0);
    EXPECT_DOUBLE_EQ(out.leave_one_out(1, 2), 1.0 - (1.0 / 3.0) / 0.5);
}

TEST(DeleteOneCodes, ReplicatesEqualRefitsWithoutTheSubject) {
    std::mt19937 rng(11);
    for (int K : {1, 2, 4}) {
        for (int R : {2, 3, 5}) {
            const Index n = 9;
            std::uniform_int_distribution<int> category(0, K - 1);
            MatrixXi codes(n, R);
            for (Index i = 0; i < n; ++i) {
                for (Index r = 0; r < R; ++r) codes(i, r) = category(rng);
            }
            const MatrixXd W = random_weights(rng, K);
            const auto full = value_of(delete_one_kappa_complete(codes, W));
            expect_replicates_are_refits(full, n, [&](Index i) {
                return value_of(delete_one_kappa_complete(without_row(codes, i), W));
            });
            // Chance of each replicate from the counts with the subject removed.
            MatrixXd Q = MatrixXd::Zero(R, K);
            for (Index i = 0; i < n; ++i) {
                for (Index r = 0; r < R; ++r) Q(r, codes(i, r)) += 1.0;
            }
            for (Index i = 0; i < n; ++i) {
                // Dropping a subject takes one count from each rater, so the row sums of Q fall to
                // n - 1, and that is the subject count handed on.
                MatrixXd reduced = Q;
                for (Index r = 0; r < R; ++r) reduced(r, codes(i, r)) -= 1.0;
                const auto chance = detail::compute_chance_from_rater_counts(
                    reduced, MatrixXd::Ones(K, K) - W, static_cast<int>(n - 1));
                for (Index j = 0; j < 3; ++j) {
                    expect_same(chance[j], full.chance_leave_one_out(i, j), "counts chance", i);
                }
            }
        }
    }
}

TEST(DeleteOneCodes, RefusedInputs) {
    const MatrixXd W = MatrixXd::Identity(3, 3);
    MatrixXi codes(3, 2);
    codes << 0, 1, 2, 2, 1, 0;
    // With two subjects a replicate would rest on a single one, and with one rater there is no
    // pair to compare.
    EXPECT_EQ(error_of(delete_one_kappa_complete(MatrixXi(codes.topRows(2)), W)), Error::invalid_argument);
    EXPECT_EQ(error_of(delete_one_kappa_complete(MatrixXi(codes.leftCols(1)), W)), Error::invalid_argument);
    EXPECT_EQ(error_of(delete_one_kappa_complete(codes, MatrixXd::Identity(3, 2))), Error::dimension_mismatch);
    for (int bad : {-1, 3}) {
        MatrixXi with_bad = codes;
        with_bad(2, 1) = bad;
        EXPECT_EQ(error_of(delete_one_kappa_complete(with_bad, W)), Error::invalid_argument) << bad;
    }
    // The shape of the weights is judged before the codes.
    MatrixXi missing = codes;
    missing(0, 0) = -1;
    EXPECT_EQ(error_of(delete_one_kappa_complete(missing, MatrixXd::Identity(3, 2))), Error::dimension_mismatch);
}

TEST(DeleteOneCodes, ItemDisagreementOnlyForLossesInTheUnitRange) {
    MatrixXi codes(3, 2);
    codes << 0, 1, 1, 1, 0, 0;
    MatrixXd W = MatrixXd::Identity(2, 2);
    EXPECT_EQ(value_of(delete_one_kappa_complete(codes, W)).item_disagreement, vec({1, 0, 0}));
    // One loss outside [0, 1] removes the item disagreements of the whole table, including
    // subjects 1 and 2, whose own losses are 0. The coefficients and replicates are still given.
    W(0, 1) = -1.0;  // L(0, 1) = 2
    const auto out = value_of(delete_one_kappa_complete(codes, W));
    EXPECT_EQ(out.item_disagreement.size(), 0);
    EXPECT_EQ(out.estimate.size(), 3);
    EXPECT_EQ(out.leave_one_out.rows(), 3);
    EXPECT_EQ(out.chance_leave_one_out.rows(), 3);
}

TEST(DeleteOneCodes, LossesWithinRoundingOfTheUnitRangeKeepTheirItems) {
    MatrixXi codes(3, 2);
    codes << 0, 1, 1, 1, 0, 0;
    MatrixXd W = MatrixXd::Identity(2, 2);
    // The loss is -5e-11 here and about -1e-9 in the second case, so the tolerance at the edge of
    // the range lies between the two.
    W(0, 0) = 1.0 + 5e-11;  // L(0, 0) just below 0, within rounding
    EXPECT_EQ(value_of(delete_one_kappa_complete(codes, W)).item_disagreement.size(), 3);
    W(0, 0) = 1.0 + 1e-9;
    EXPECT_EQ(value_of(delete_one_kappa_complete(codes, W)).item_disagreement.size(), 0);
}

// Scaling every loss leaves each coefficient as it is, down to chance
// disagreements far below rounding of 1.
TEST(DeleteOne, SmallLossesGiveTheCoefficientsOfTheirScale) {
    MatrixXi codes(5, 3);
    codes << 0, 1, 1, 2, 2, 2, 0, 0, 1, 1, 2, 0, 0, 0, 0;
    const MatrixXd unit = MatrixXd::Ones(3, 3) - MatrixXd::Identity(3, 3);
    // The off-diagonal losses become 1e-8. Recovering them as 1 - W cancels about half of the
    // digits and leaves a relative error near 1e-8, so the comparison below uses 1e-6 and not
    // 1e-12.
    const MatrixXd W = MatrixXd::Ones(3, 3) - 1e-8 * unit;
    const auto small = value_of(delete_one_kappa_complete(codes, W));
    const auto whole = value_of(delete_one_kappa_complete(codes, MatrixXd::Identity(3, 3)));
    // isApprox fails on NaN even when both sides hold it, so the unscaled replicates must be
    // finite for the comparison to mean anything.
    ASSERT_TRUE(whole.leave_one_out.allFinite());
    EXPECT_TRUE(small.estimate.isApprox(whole.estimate, 1e-6));
    EXPECT_TRUE(small.leave_one_out.isApprox(whole.leave_one_out, 1e-6));
    MatrixXi counts(4, 3);
    counts << 2, 1, 0, 0, 1, 2, 1, 1, 1, 3, 0, 0;
    for (auto weighting : {CountWeighting::pooled, CountWeighting::per_subject}) {
        const auto small_counts = value_of(delete_one_kappa_counts_complete(counts, W, weighting));
        const auto whole_counts =
            value_of(delete_one_kappa_counts_complete(counts, MatrixXd::Identity(3, 3), weighting));
        ASSERT_TRUE(whole_counts.leave_one_out.allFinite());
        EXPECT_TRUE(small_counts.leave_one_out.isApprox(whole_counts.leave_one_out, 1e-6));
    }
}

TEST(DeleteOneCodes, PerfectAgreementAndSingleCategory) {
    MatrixXi codes(4, 3);
    codes << 0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 0, 0;
    const auto perfect = value_of(delete_one_kappa_complete(codes, MatrixXd::Identity(3, 3)));
    EXPECT_TRUE(perfect.estimate.isOnes());
    for (Index i = 0; i < 4; ++i) {
        for (Index j = 0; j < 3; ++j) {
            if (perfect.chance_leave_one_out(i, j) > 1e-12) {
                EXPECT_DOUBLE_EQ(perfect.leave_one_out(i, j), 1.0);
            }
        }
    }
    // The only loss is 0, so observed and chance disagreement are both 0. The chance is reported
    // as 0, while the coefficient 0 / 0 is NaN and not 1.
    const auto single = value_of(delete_one_kappa_complete(MatrixXi::Zero(4, 3), MatrixXd::Ones(1, 1)));
    EXPECT_TRUE(single.estimate.array().isNaN().all());
    EXPECT_TRUE(single.leave_one_out.array().isNaN().all());
    EXPECT_TRUE(single.chance.isZero(0.0));
    EXPECT_TRUE(single.chance_leave_one_out.isZero(0.0));
}

TEST(DeleteOneContinuous, HandComputedIdentityLoss) {
    MatrixXd x(3, 2);
    x << 1, 1, 2, 2, 1, 2;
    // Continuous ratings give two coefficients, as there is no category list for a uniform one.
    // Raters (1, 2, 1) and (1, 2, 2) differ in 5 of 9 cross pairs, the pooled values in 18 of 36.
    // With Do = 1/3 this gives 1 - 3/5 and 1 - 2/3.
    const auto out = value_of(delete_one_kappa_complete(x, loss::ContinuousLoss{0, 0, same_or_not}));
    EXPECT_DOUBLE_EQ(out.chance[0], 5.0 / 9.0);
    EXPECT_DOUBLE_EQ(out.chance[1], 0.5);
    EXPECT_DOUBLE_EQ(out.estimate[0], 0.4);
    EXPECT_DOUBLE_EQ(out.estimate[1], 1.0 / 3.0);
    EXPECT_EQ(out.item_disagreement, vec({0, 0, 1}));
    // Without subject 2 the two left agree, and half of the cross pairs differ.
    EXPECT_DOUBLE_EQ(out.chance_leave_one_out(2, 0), 0.5);
    EXPECT_DOUBLE_EQ(out.chance_leave_one_out(2, 1), 0.5);
    EXPECT_EQ(out.leave_one_out.row(2), vec({1, 1}).transpose());
}

TEST(DeleteOneContinuous, ReplicatesEqualRefitsWithoutTheSubject) {
    std::mt19937 rng(5);
    std::normal_distribution<double> rating(3.0, 1.5);
    for (int R : {2, 4}) {
        const Index n = 8;
        MatrixXd x(n, R);
        for (Index i = 0; i < n; ++i) {
            for (Index r = 0; r < R; ++r) x(i, r) = rating(rng);
        }
        // The range has width 11. As the loss is not symmetric, a replicate that removed the
        // dropped subject's pairs in one order only would miss the refit.
        const loss::ContinuousLoss loss{-2.0, 9.0, lopsided};
        const auto full = value_of(delete_one_kappa_complete(x, loss));
        expect_replicates_are_refits(full, n, [&](Index i) {
            return value_of(delete_one_kappa_complete(without_row(x, i), loss));
        });
    }
}

TEST(DeleteOneContinuous, SortedSumsEqualTheEnumeration) {
    std::mt19937 rng(23);
    std::normal_distribution<double> rating(1.0, 3.0);
    std::bernoulli_distribution nudge(0.1);
    // sorted and enumerated are the same loss reached in two ways: the first is passed with a
    // route, the second is a test kernel passed without one, which leaves the route at its
    // default.
    struct Case {
        const char* name;
        double (*sorted)(double, double, double, double);
        loss::PairRoute route;
        double (*enumerated)(double, double, double, double);
        double lower, upper;
        bool item;  // every loss value within [0, 1]
    };
    // The item flags follow from the widths. From -20 to 30 a gap costs gap / 50 under the linear
    // loss, while from 3 to 5 a gap above 2 already costs more than 1. Ends 8 and 1 give a width
    // of -7, whose sign the square removes.
    const Case cases[] = {
        {"identity", loss::continuous_kernels::identity, loss::PairRoute::mismatch,
         enumerated_identity, 0, 0, true},
        {"linear", loss::continuous_kernels::linear, loss::PairRoute::absolute,
         enumerated_linear, -20, 30, true},
        {"quadratic", loss::continuous_kernels::quadratic, loss::PairRoute::squared,
         enumerated_quadratic, -20, 30, true},
        {"linear on a narrow scale", loss::continuous_kernels::linear, loss::PairRoute::absolute,
         enumerated_linear, 3, 5, false},
        {"quadratic, descending ends", loss::continuous_kernels::quadratic, loss::PairRoute::squared,
         enumerated_quadratic, 8, 1, false},
    };
    for (int R : {2, 3, 5}) {
        const Index n = 47;
        // Ratings on a grid of tenths, some moved by less than the match
        // tolerance, so that ties and near-ties occur within and across raters.
        MatrixXd x(n, R);
        for (Index i = 0; i < x.size(); ++i) {
            // There is one size of nudge, so ratings from the same grid point differ by 0 or 4e-10
            // and those from different points by almost 0.1 or more. No match is a borderline
            // case.
            x.data()[i] = std::round(10.0 * rating(rng)) / 10.0 + (nudge(rng) ? 4e-10 : 0.0);
        }
        // Signed zeros are equal ratings.
        x(0, 0) = -0.0;
        x(1, R - 1) = 0.0;
        x(2, 1) = -0.0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", R = " + std::to_string(R));
            const auto sorted = value_of(
                delete_one_kappa_complete(x, loss::ContinuousLoss{c.lower, c.upper, c.sorted, c.route}));
            const auto enumerated = value_of(
                delete_one_kappa_complete(x, loss::ContinuousLoss{c.lower, c.upper, c.enumerated}));
            // The two ways add their terms in different orders, so the sums agree only up to
            // rounding. The item values below must be equal exactly.
            EXPECT_LT(testing::relative_gap(sorted.estimate, enumerated.estimate), 1e-12);
            EXPECT_LT(testing::relative_gap(sorted.chance, enumerated.chance), 1e-12);
            EXPECT_LT(testing::relative_gap(sorted.leave_one_out, enumerated.leave_one_out), 1e-12);
            EXPECT_LT(testing::relative_gap(sorted.chance_leave_one_out, enumerated.chance_leave_one_out),
                      1e-12);
            EXPECT_EQ(sorted.item_disagreement.size(), c.item ? n : 0);
            EXPECT_EQ(sorted.item_disagreement, enumerated.item_disagreement);
        }
    }
}

TEST(DeleteOneContinuous, SortedReplicatesEqualRefitsWithoutTheSubject) {
    std::mt19937 rng(29);
    std::normal_distribution<double> rating(1.0, 3.0);
    const Index n = 9;
    MatrixXd x(n, 3);
    for (Index i = 0; i < x.size(); ++i) x.data()[i] = std::round(rating(rng));
    for (const auto& made : {loss::identity_loss(), loss::linear_loss(-8, 10), loss::quadratic_loss(-8, 10)}) {
        // The factories return a result that can hold an error instead of a loss. std::get throws
        // in that case, so the test cannot go on without a loss.
        const loss::ContinuousLoss loss = std::get<loss::ContinuousLoss>(made);
        const auto full = value_of(delete_one_kappa_complete(x, loss));
        expect_replicates_are_refits(full, n, [&](Index i) {
            return value_of(delete_one_kappa_complete(without_row(x, i), loss));
        });
    }
    // Ratings whose distances overflow: the sorted route meets the infinite
    // loss of the extremes as the enumeration does.
    MatrixXd huge(3, 2);
    // The subjects agree within themselves. Only the chance part meets the distance 2e308, which
    // is beyond the largest double, about 1.8e308, and becomes infinite.
    huge << -1e308, -1e308, 1e308, 1e308, 0, 0;
    EXPECT_EQ(error_of(delete_one_kappa_complete(huge, std::get<loss::ContinuousLoss>(loss::linear_loss(0, 1)))),
              Error::numerical_error);
}

TEST(DeleteOneContinuous, RefusedInputsAndUndefinedKernelValues) {
    MatrixXd x(3, 2);
    x << 1, 2, 2, 3, 3, 4;
    const loss::ContinuousLoss loss{0, 0, absolute_gap};
    EXPECT_EQ(error_of(delete_one_kappa_complete(MatrixXd(x.topRows(2)), loss)), Error::invalid_argument);
    EXPECT_EQ(error_of(delete_one_kappa_complete(MatrixXd(x.leftCols(1)), loss)), Error::invalid_argument);
    EXPECT_EQ(error_of(delete_one_kappa_complete(x, loss::ContinuousLoss{0, 1, nullptr})), Error::invalid_argument);
    for (double bad : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        MatrixXd with_bad = x;
        with_bad(1, 0) = bad;
        EXPECT_EQ(error_of(delete_one_kappa_complete(with_bad, loss)), Error::invalid_argument);
    }
    // Subjects agree within themselves; only the chance part meets a far pair.
    MatrixXd far(3, 2);
    // The gaps within subjects are 0, 0 and 1. Between subjects they reach 10, where the kernel
    // returns NaN.
    far << 0, 0, 10, 10, 0, 1;
    EXPECT_EQ(error_of(delete_one_kappa_complete(far, loss::ContinuousLoss{0, 0, undefined_far_apart})),
              Error::numerical_error);
}

TEST(DeleteOneContinuous, ItemDisagreementOnlyForLossesInTheUnitRange) {
    MatrixXd x(3, 2);
    x << 1, 1, 1, 3, 2, 2;
    const auto unbounded = value_of(delete_one_kappa_complete(x, loss::ContinuousLoss{0, 0, absolute_gap}));
    EXPECT_EQ(unbounded.item_disagreement.size(), 0);
    EXPECT_EQ(unbounded.leave_one_out.rows(), 3);
    EXPECT_TRUE(unbounded.estimate.allFinite());
    // Values of exactly 0 and 1 are inside the range.
    MatrixXd unit(3, 2);
    unit << 0, 0, 0, 1, 1, 1;
    EXPECT_EQ(value_of(delete_one_kappa_complete(unit, loss::ContinuousLoss{0, 0, absolute_gap})).item_disagreement,
              vec({0, 1, 0}));
}

TEST(DeleteOneCounts, HandComputedPooled) {
    MatrixXi counts(3, 2);
    counts << 2, 0, 0, 2, 1, 1;
    // The pooled counts are (3, 3) of 6 ratings, so chance is 2 * 3 * 3 / 36 = 0.5, and one rating
    // pair of three disagrees: 1 - (1/3) / 0.5 = 1/3. The second entry uses uniform chance, also
    // 0.5 for two categories.
    const auto out = value_of(delete_one_kappa_counts_complete(counts, MatrixXd::Identity(2, 2), CountWeighting::pooled));
    EXPECT_DOUBLE_EQ(out.estimate[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(out.estimate[1], 1.0 / 3.0);
    EXPECT_EQ(out.chance, vec({0.5, 0.5}));
    EXPECT_EQ(out.item_disagreement, vec({0, 0, 1}));
    EXPECT_EQ(out.leave_one_out.row(2), vec({1, 1}).transpose());
    // Without subject 0: c = (1, 3), G = 4, Do = 1/2.
    EXPECT_DOUBLE_EQ(out.chance_leave_one_out(0, 0), 6.0 / 16.0);
    EXPECT_DOUBLE_EQ(out.leave_one_out(0, 0), -1.0 / 3.0);
    // Uniform chance depends on the losses alone, so dropping a subject leaves it as it is.
    EXPECT_EQ(out.chance_leave_one_out.col(1), vec({0.5, 0.5, 0.5}));
}

TEST(DeleteOneCounts, ReplicatesEqualRefitsWithoutTheSubject) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> count(0, 3);
    for (auto weighting : {CountWeighting::pooled, CountWeighting::per_subject}) {
        for (int K : {1, 3}) {
            const Index n = 10;
            MatrixXi counts(n, K);
            for (Index i = 0; i < n; ++i) {
                for (Index k = 0; k < K; ++k) counts(i, k) = count(rng);
            }
            counts.row(0).setZero();  // no rating at all
            counts.row(1).setZero();
            counts(1, 0) = 1;  // a single rating: chance only
            // Two subjects get at least two ratings whatever the random draw gives, so a replicate
            // keeps one of them after the other is dropped. Without such a subject the estimator
            // refuses the table.
            counts.row(2).setConstant(2);
            counts.row(3).setConstant(2);
            const MatrixXd W = random_weights(rng, K);
            const auto full = value_of(delete_one_kappa_counts_complete(counts, W, weighting));
            expect_replicates_are_refits(full, n, [&](Index i) {
                return value_of(delete_one_kappa_counts_complete(without_row(counts, i), W, weighting));
            });
        }
    }
}

TEST(DeleteOneCounts, RefusedInputs) {
    MatrixXi counts(3, 2);
    counts << 2, 0, 0, 2, 1, 1;
    const MatrixXd W = MatrixXd::Identity(2, 2);
    const auto pooled = CountWeighting::pooled;
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(MatrixXi(counts.topRows(2)), W, pooled)), Error::invalid_argument);
    // A table without categories gives invalid_argument, although an empty weight matrix alone
    // gives dimension_mismatch, so the table is judged first.
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(MatrixXi(3, 0), MatrixXd(0, 0), pooled)), Error::invalid_argument);
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(counts, MatrixXd::Identity(2, 3), pooled)), Error::dimension_mismatch);
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(counts, MatrixXd::Identity(3, 3), pooled)), Error::dimension_mismatch);
    MatrixXd nan_weights = W;
    nan_weights(1, 0) = kNaN;
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(counts, nan_weights, pooled)), Error::invalid_argument);
    MatrixXi negative = counts;
    negative(2, 1) = -1;
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(negative, W, pooled)), Error::invalid_argument);
    // No subject with two ratings, and only one: both leave a replicate
    // without observed weight.
    MatrixXi singles(4, 2);
    singles << 1, 0, 0, 1, 1, 0, 0, 0;
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(singles, W, pooled)), Error::invalid_argument);
    // Subject 3 now has three ratings, but the replicate without it has no rating pair left.
    singles(3, 1) = 3;
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(singles, W, pooled)), Error::invalid_argument);
    // Subject 2 becomes (1, 1). With two subjects holding pairs, every replicate keeps at least
    // one.
    singles(2, 1) = 1;
    EXPECT_TRUE(std::holds_alternative<KappaDeleteOneEstimation>(
        delete_one_kappa_counts_complete(singles, W, pooled)));
}

// A weighting value outside the enumeration weighs subjects with two
// ratings alike, as per-subject weighting does, and pools the chance
// counts, as pooled weighting does.
TEST(DeleteOneCounts, UnknownWeightingWeighsSubjectsAlikeOverPooledChance) {
    // Row totals of 3, 2, 4, 1 and 4 let the two weightings differ. The fourth subject, with one
    // rating, has no pair and enters the chance part only.
    MatrixXi counts(5, 3);
    counts << 3, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 0, 0, 1, 3;
    MatrixXd W = MatrixXd::Identity(3, 3);
    W(0, 1) = W(1, 0) = 0.5;
    const auto alike = value_of(delete_one_kappa_counts_complete(counts, W, CountWeighting::per_subject));
    const auto pooled = value_of(delete_one_kappa_counts_complete(counts, W, CountWeighting::pooled));
    const auto unknown =
        value_of(delete_one_kappa_counts_complete(counts, W, static_cast<CountWeighting>(7)));
    EXPECT_TRUE(unknown.chance.isApprox(pooled.chance, 1e-14));
    EXPECT_TRUE(unknown.chance_leave_one_out.isApprox(pooled.chance_leave_one_out, 1e-14));
    // The observed disagreements of the per-subject fit, read back from its
    // coefficients and chance.
    const double observed = (1.0 - alike.estimate[0]) * alike.chance[0];
    EXPECT_NEAR(unknown.estimate[0], 1.0 - observed / pooled.chance[0], 1e-14);
    for (Index i = 0; i < counts.rows(); ++i) {
        const double without =
            (1.0 - alike.leave_one_out(i, 0)) * alike.chance_leave_one_out(i, 0);
        EXPECT_NEAR(unknown.leave_one_out(i, 0), 1.0 - without / pooled.chance_leave_one_out(i, 0),
                    1e-14)
            << i;
    }
}

TEST(DeleteOneCounts, ItemDisagreementNeedsEqualCountsAndUnitLosses) {
    MatrixXd W = MatrixXd::Identity(2, 2);
    MatrixXi equal(3, 2);
    equal << 3, 0, 1, 2, 2, 1;
    // d_i: 0, then 2 * 2 / 6 twice.
    EXPECT_EQ(value_of(delete_one_kappa_counts_complete(equal, W, CountWeighting::pooled)).item_disagreement,
              vec({0, 2.0 / 3.0, 2.0 / 3.0}));
    MatrixXi unequal = equal;
    // Row 0 now holds two ratings and the others three. Unequal totals alone remove the item
    // values.
    unequal(0, 0) = 2;
    EXPECT_EQ(value_of(delete_one_kappa_counts_complete(unequal, W, CountWeighting::pooled)).item_disagreement.size(), 0);
    W(1, 0) = 2.0;  // L(1, 0) = -1
    const auto out = value_of(delete_one_kappa_counts_complete(equal, W, CountWeighting::pooled));
    EXPECT_EQ(out.item_disagreement.size(), 0);
    EXPECT_EQ(out.leave_one_out.rows(), 3);
}

TEST(DeleteOneCounts, SingleCategoryGivesNaNAndZeroChance) {
    MatrixXi counts(3, 1);
    counts << 2, 3, 4;
    const auto out = value_of(delete_one_kappa_counts_complete(counts, MatrixXd::Ones(1, 1), CountWeighting::pooled));
    EXPECT_TRUE(out.estimate.array().isNaN().all());
    EXPECT_TRUE(out.leave_one_out.array().isNaN().all());
    EXPECT_TRUE(out.chance.isZero(0.0));
    EXPECT_TRUE(out.chance_leave_one_out.isZero(0.0));
}

// Caller-held storage inside one buffer that starts a double past Eigen's
// alignment, every cell first set to a value no estimator writes.
struct HeldStorage {
    // The marker is a finite number because NaN would not compare equal to itself in untouched().
    static constexpr double kUnwritten = -12345.0;
    // cells has to stay declared before storage: members are initialised in that order, and the
    // maps point into the vector. A copy of the struct would keep maps into the old buffer.
    std::vector<double> cells;
    DeleteOneStorage storage;

    // The layout is one spare double, the replicates, the item values, then the chance replicates.
    // For 23 rows, 3 columns and 23 items that makes 1 + 69 + 23 + 69 = 162 cells.
    HeldStorage(Index rows, Index cols, Index items)
        : cells(static_cast<std::size_t>(1 + 2 * rows * cols + items), kUnwritten),
          storage{Eigen::Map<MatrixXd>(cells.data() + 1, rows, cols),
                  Eigen::Map<VectorXd>(cells.data() + 1 + rows * cols, items),
                  Eigen::Map<MatrixXd>(cells.data() + 1 + rows * cols + items, rows, cols)} {}

    // The spare leading cell is covered too, so a write just before the first map shows as well.
    bool untouched() const {
        for (double x : cells) {
            if (x != kUnwritten) return false;
        }
        return true;
    }
};

// Stricter than ==: 0.0 and -0.0 differ. It also accepts two NaNs of the same bits, which the
// single-category case needs. Both arguments must be contiguous in memory, and only their sizes
// are compared, not their shapes.
template <class A, class B>
bool same_bits(const A& a, const B& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

TEST(DeleteOne, CallerStorageEqualsOwnedStorageToTheBitAndRefusesOtherShapes) {
    std::mt19937 rng(41);
    const Index n = 23;
    std::normal_distribution<double> rating(2.0, 3.0);
    MatrixXd x(n, 4);
    for (Index i = 0; i < x.size(); ++i) x.data()[i] = std::round(10.0 * rating(rng)) / 10.0;
    std::uniform_int_distribution<int> code(0, 3);
    MatrixXi codes(n, 3);
    for (Index i = 0; i < codes.size(); ++i) codes.data()[i] = code(rng);
    MatrixXi counts(n, 4);
    for (Index i = 0; i < counts.size(); ++i) counts.data()[i] = code(rng);
    MatrixXi single = MatrixXi::Zero(n, 3);
    const MatrixXd W = random_weights(rng, 4);
    const MatrixXd unit = MatrixXd::Identity(4, 4);

    using Estimate = std::function<Result<KappaDeleteOneEstimation>(const DeleteOneStorage*)>;
    // A null storage pointer selects the overload that owns its results. loss is a parameter of
    // the outer lambda and must be captured by value, while x outlives the cases and is held by
    // reference.
    const auto continuous = [&](loss::ContinuousLoss loss) -> Estimate {
        return [&x, loss](const DeleteOneStorage* s) {
            return s ? delete_one_kappa_complete(x, loss, *s) : delete_one_kappa_complete(x, loss);
        };
    };
    // The inner lambda keeps references to the matrices, so they must be named ones: a temporary
    // would be gone when the case runs.
    const auto categorical = [](const MatrixXi& c, const MatrixXd& w) -> Estimate {
        return [&c, &w](const DeleteOneStorage* s) {
            return s ? delete_one_kappa_complete(c, w, *s) : delete_one_kappa_complete(c, w);
        };
    };
    const auto count_table = [&counts](const MatrixXd& w) -> Estimate {
        return [&counts, &w](const DeleteOneStorage* s) {
            return s ? delete_one_kappa_counts_complete(counts, w, CountWeighting::pooled, *s)
                     : delete_one_kappa_counts_complete(counts, w, CountWeighting::pooled);
        };
    };
    // coefficients is the number of columns the storage needs: 2 for continuous ratings and for
    // counts, 3 for codes.
    struct Case {
        const char* name;
        Estimate estimate;
        Index coefficients;
        bool items;
    };
    // The single-category case has four categories of weights but only category 0 rated. Chance is
    // 0 for the first two coefficients, which become NaN, and 12 / 16 for the uniform one, so NaN
    // bits are compared too.
    const Case cases[] = {
        {"continuous, sorted linear", continuous({-8, 12, loss::continuous_kernels::linear}), 2, true},
        {"continuous, sorted quadratic", continuous({-8, 12, loss::continuous_kernels::quadratic}), 2, true},
        {"continuous, sorted identity", continuous({0, 0, loss::continuous_kernels::identity}), 2, true},
        {"continuous, enumerated", continuous({-8, 12, lopsided}), 2, false},
        {"codes, unit losses", categorical(codes, unit), 3, true},
        {"codes, losses beyond the unit range", categorical(codes, W), 3, false},
        {"codes, a single category", categorical(single, unit), 3, true},
        {"counts, unequal rows", count_table(unit), 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owned = value_of(c.estimate(nullptr));
        // The storage has room for n items even in cases that give none, and has_items tells
        // whether those cells hold results.
        HeldStorage held(n, c.coefficients, n);
        const auto stored = value_of(c.estimate(&held.storage));
        EXPECT_EQ(owned.has_items, c.items);
        EXPECT_EQ(stored.has_items, c.items);
        EXPECT_EQ(owned.item_disagreement.size(), c.items ? n : 0);
        // With caller storage the returned matrices and item values stay empty. Only estimate,
        // chance and the flag come back in the result.
        EXPECT_EQ(stored.leave_one_out.size() + stored.item_disagreement.size() +
                      stored.chance_leave_one_out.size(), 0);
        EXPECT_TRUE(same_bits(owned.estimate, stored.estimate));
        EXPECT_TRUE(same_bits(owned.chance, stored.chance));
        EXPECT_TRUE(same_bits(owned.leave_one_out, held.storage.leave_one_out));
        EXPECT_TRUE(same_bits(owned.chance_leave_one_out, held.storage.chance_leave_one_out));
        if (c.items) {
            EXPECT_TRUE(same_bits(owned.item_disagreement, held.storage.item_disagreement));
        }
        // Fewer subjects, one column too many, one too few, one item too many, and empty storage.
        // The shape must fit exactly, so larger storage is refused as well.
        const std::array<std::tuple<Index, Index, Index>, 5> shapes = {{{n - 1, c.coefficients, n - 1},
                                                                         {n, c.coefficients + 1, n},
                                                                         {n, c.coefficients - 1, n},
                                                                         {n, c.coefficients, n + 1},
                                                                         {0, 0, 0}}};
        for (const auto& [rows, cols, items] : shapes) {
            HeldStorage wrong(rows, cols, items);
            EXPECT_EQ(error_of(c.estimate(&wrong.storage)), Error::dimension_mismatch)
                << rows << " x " << cols << ", " << items << " items";
            // The refusal has to come before the first write, so that the caller's buffer keeps
            // its content.
            EXPECT_TRUE(wrong.untouched());
        }
    }

    // Faults of the input come before the shape of the storage.
    HeldStorage wrong(n - 1, 3, n - 1);
    MatrixXd unrated = x;
    unrated(3, 1) = kNaN;
    EXPECT_EQ(error_of(delete_one_kappa_complete(unrated, loss::ContinuousLoss{-8, 12, absolute_gap},
                                                 wrong.storage)),
              Error::invalid_argument);
    MatrixXi coded = codes;
    coded(5, 2) = 4;
    EXPECT_EQ(error_of(delete_one_kappa_complete(coded, unit, wrong.storage)), Error::invalid_argument);
    MatrixXi negative = counts;
    negative(2, 0) = -1;
    EXPECT_EQ(error_of(delete_one_kappa_counts_complete(negative, unit, CountWeighting::pooled, wrong.storage)),
              Error::invalid_argument);
    EXPECT_TRUE(wrong.untouched());
}

}  // namespace
}  // namespace zentroval
