/*
 * Tests the estimators for continuous ratings by reaching the same numbers in independent ways: by
 * hand, through the categorical estimators on integer codes, by enumerating pairs, and by
 * refitting without single subjects. kEntries puts the three estimators behind one signature, and
 * tables indexed alongside it must keep its order. For an enumeration check a test copies a loss
 * and replaces its kernel and route but not its ends, so that only the way the sums are formed
 * changes. Missing ratings are written as NaN, and random data come from generators with fixed
 * seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/thresholds.h"
#include "loss/agreement_weights.h"
#include "moment/categorical_moments.h"
#include "moment/continuous_moments.h"
#include "enumerated_kernels.h"
#include "gwise_test_helpers.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::enumerated_identity;
using testing::enumerated_linear;
using testing::enumerated_quadratic;
using testing::error_of;
using testing::expect_same_estimation;
using testing::expect_vcov_from_psi;
using testing::relative_gap;
using testing::rows;
using testing::value_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Entry = Result<Estimation> (*)(const ContinuousRatings&, loss::ContinuousLoss);

struct EntryCase {
    std::string name;
    Entry estimate;
};

// The order is part of the contract: the hand values, the categorical counterparts and the
// storage-writing overloads below are matched to these entries by index, not by name.
const std::vector<EntryCase> kEntries = {
    {"available", estimate_available_continuous},
    {"ipw", research::estimate_ipw_continuous},
    {"gwet", research::estimate_gwet_continuous},
};

loss::ContinuousLoss identity() { return value_of(loss::identity_loss()); }

// One subject in three disagrees. Chance disagreement from each rater's own shares (2/3 and 1/3
// ones) is 5/9, so the first estimate is 1 - (1/3)/(5/9) = 0.4. Pooling the raters makes both
// values equally common, chance is 1/2, and the second estimate is 1 - 2/3 = 1/3.
TEST(ContinuousMoments, IdentityLossHandValuesWithInfluence) {
    const Eigen::MatrixXd x = rows({{1, 1}, {2, 2}, {1, 2}});
    const Estimation e = value_of(estimate_available_continuous(x, identity()));
    ASSERT_EQ(e.estimates.size(), 2);
    EXPECT_NEAR(e.estimates[0], 0.4, 1e-15);
    EXPECT_NEAR(e.estimates[1], 1.0 / 3.0, 1e-15);
    Eigen::MatrixXd psi(3, 2);
    // The comma initialiser fills row by row, one row per subject and one column per estimate.
    // Each column sums to zero, and subjects 1 and 2 share a row because the loss cannot tell 1
    // from 2 except by equality.
    psi << 0.48, 2.0 / 3.0, 0.48, 2.0 / 3.0, -0.96, -4.0 / 3.0;
    EXPECT_LT((e.psi - psi).cwiseAbs().maxCoeff(), 1e-14);
    // The variance is the sum of squared psi over n squared: (2 * 0.48^2 + 0.96^2) / 9 = 1.3824 /
    // 9.
    EXPECT_NEAR(e.vcov(0, 0), 0.1536, 1e-15);
    expect_vcov_from_psi(e);
    EXPECT_EQ(e.null_frac.size(), 0);
    EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
}

// In pair order 12, 13, 23 the observed disagreement is 1/3, 1/3, 1/2 and the chance disagreement
// 7/12, 7/12, 4/9. Averaging pairs equally gives 7/18 and 29/54, hence 8/29 for "ipw". Counting
// each present pair once gives 3/8, which "available" sets against a chance of 6/11, weighted 12,
// 12, 9 by the raters' rating counts, hence 5/16. "gwet" sets that 3/8 against 29/54, hence
// 35/116.
TEST(ContinuousMoments, WeightingsOnMissingRatingsHandValues) {
    // Pair shares 3/4, 3/4, 1/2 and rater shares 1, 3/4, 3/4.
    const Eigen::MatrixXd x = rows({{1, 1, 2}, {1, 2, kNaN}, {2, 2, 2}, {1, kInf, 1}});
    // The second values use pooled shares of the rating 1. "available" pools the ten ratings, five
    // of them 1, so chance is 1/2. The other two average the raters' shares 3/4, 1/3, 1/3 to
    // 17/36, so chance is 2 * 17 * 19 / 36^2 = 323/648.
    const std::vector<Eigen::Vector2d> expected = {
        {5.0 / 16.0, 1.0 / 4.0}, {8.0 / 29.0, 71.0 / 323.0}, {35.0 / 116.0, 80.0 / 323.0}};
    for (std::size_t k = 0; k < kEntries.size(); ++k) {
        const Estimation e = value_of(kEntries[k].estimate(x, identity()));
        EXPECT_NEAR(e.estimates[0], expected[k][0], 1e-14) << kEntries[k].name;
        EXPECT_NEAR(e.estimates[1], expected[k][1], 1e-14) << kEntries[k].name;
        // Subjects with missing ratings keep their row in psi, so rows stay aligned with the
        // input.
        EXPECT_EQ(e.psi.rows(), 4);
        expect_vcov_from_psi(e);
    }
}

TEST(ContinuousMoments, ErrorCodesInCheckOrder) {
    struct Case {
        std::string label;
        Eigen::MatrixXd ratings;
        Error expected;
    };
    // Data without a finite rating also leave each rater unrated, yet must report
    // invalid_argument, so that check has to come before the identification checks. In the last
    // case raters 1 and 3 never share a subject; being linked through rater 2 is not enough.
    const std::vector<Case> cases = {
        {"no subjects", Eigen::MatrixXd(0, 3), Error::invalid_argument},
        {"one rater", rows({{1}, {2}}), Error::invalid_argument},
        {"one rater, nothing finite", rows({{kNaN}}), Error::invalid_argument},
        {"nothing finite", rows({{kNaN, kInf}, {-kInf, kNaN}}), Error::invalid_argument},
        {"a rater without ratings", rows({{1, kNaN}, {kNaN, kNaN}}), Error::not_identified},
        {"disjoint raters", rows({{1, kNaN}, {kNaN, 2}}), Error::not_identified},
        {"a pair never together", rows({{1, 2, kNaN}, {kNaN, 2, 3}, {1, kNaN, kNaN}}),
         Error::not_identified},
    };
    for (const auto& c : cases) {
        for (const auto& entry : kEntries) {
            EXPECT_EQ(error_of(entry.estimate(c.ratings, identity())), c.expected)
                << c.label << " / " << entry.name;
        }
    }
}

TEST(ContinuousMoments, InfinitiesAreMissingLikeNaN) {
    const Eigen::MatrixXd with_nan = rows({{1, 3, kNaN}, {2, kNaN, 2}, {4, 4, 5}, {kNaN, 1, 2}});
    Eigen::MatrixXd with_inf = with_nan;
    with_inf(0, 2) = kInf;
    with_inf(1, 1) = -kInf;
    const auto loss = value_of(loss::quadratic_loss(1, 5));
    for (const auto& entry : kEntries) {
        const Estimation a = value_of(entry.estimate(with_nan, loss));
        const Estimation b = value_of(entry.estimate(with_inf, loss));
        // The two inputs have the same cells missing, so the arithmetic is the same and exact
        // equality is required. Any infinity leaking into a sum would show here.
        EXPECT_EQ(a.estimates, b.estimates) << entry.name;
        EXPECT_EQ(a.psi, b.psi) << entry.name;
    }
}

// With nothing missing, each pair and rater share is 1 and the weightings have nothing left to
// correct. The tolerances leave room only for sums taken in a different order.
TEST(ContinuousMoments, CompleteDataGiveTheSameResultUnderEveryWeighting) {
    const Eigen::MatrixXd x = rows({{1, 2, 2}, {3, 3, 4}, {5, 4, 5}, {2, 2, 1}});
    const auto loss = value_of(loss::linear_loss(1, 5));
    const Estimation reference = value_of(estimate_available_continuous(x, loss));
    for (const auto& entry : kEntries) {
        const Estimation e = value_of(entry.estimate(x, loss));
        EXPECT_TRUE(e.estimates.isApprox(reference.estimates, 1e-14)) << entry.name;
        EXPECT_TRUE(e.vcov.isApprox(reference.vcov, 1e-12)) << entry.name;
    }
}

// No chance disagreement means 0/0, so the estimates are NaN while psi and vcov are plain zeros. A
// caller must look at the estimates to notice the case, since the variance looks like that of a
// perfectly known coefficient.
TEST(ContinuousMoments, EqualRatingsGiveNaNWithZeroVariance) {
    const Eigen::MatrixXd x = rows({{2, 2}, {2, kNaN}, {2, 2}});
    for (const auto& loss : {identity(), value_of(loss::quadratic_loss(0, 4)),
                             value_of(loss::radical_loss(0, 4))}) {
        const Estimation e = value_of(estimate_available_continuous(x, loss));
        EXPECT_TRUE(std::isnan(e.estimates[0]));
        EXPECT_TRUE(std::isnan(e.estimates[1]));
        EXPECT_EQ(e.vcov, Eigen::MatrixXd::Zero(2, 2));
        EXPECT_EQ(e.psi, Eigen::MatrixXd::Zero(3, 2));
    }
}

TEST(ContinuousMoments, OneSubjectIsAcceptedWithZeroInfluence) {
    // The single pair disagrees, so observed disagreement is 1. Chance from each rater's own
    // shares is also 1, giving 0; chance from the pooled halves is 1/2, giving 1 - 2 = -1. The one
    // influence row must be zero because the rows sum to zero.
    const Estimation e = value_of(estimate_available_continuous(rows({{1, 3}}), identity()));
    EXPECT_EQ(e.estimates, Eigen::Vector2d(0.0, -1.0));
    EXPECT_EQ(e.psi, Eigen::MatrixXd::Zero(1, 2));
    EXPECT_EQ(e.vcov, Eigen::MatrixXd::Zero(2, 2));
}

// Codes 0..4 (-1 missing) read as the scores 1..5: every estimator of the
// continuous losses must agree with its categorical counterpart, subject by
// subject. Every code must occur, so that the continuous scale is 1..5 too.
void expect_categorical_agreement(const Eigen::MatrixXi& codes, double tolerance) {
    // Code -1 becomes NaN and code c becomes c + 1, so code 4 is the rating 5, the upper end of
    // the scale used for the losses.
    const Eigen::MatrixXd values = codes.cast<double>().unaryExpr(
        [](double c) { return c < 0 ? kNaN : c + 1.0; });
    const Eigen::VectorXd scores = testing::vec({1, 2, 3, 4, 5});
    struct Case {
        std::string label;
        Result<loss::ContinuousLoss> loss;
        Result<Eigen::MatrixXd> weights;
    };
    const std::vector<Case> cases = {
        {"quadratic", loss::quadratic_loss(1, 5), loss::quadratic_weights(5, scores)},
        {"linear", loss::linear_loss(1, 5), loss::linear_weights(5, scores)},
        {"identity", loss::identity_loss(), loss::identity_weights(5)},
    };
    using CategoricalEntry = Result<Estimation> (*)(const Eigen::Ref<const Eigen::MatrixXi>&,
                                                    const Eigen::Ref<const Eigen::MatrixXd>&);
    // Same order as kEntries, since the loop below pairs the two tables by k.
    const std::vector<CategoricalEntry> categorical = {
        research::estimate_available, estimate_ipw, research::estimate_gwet};
    for (const auto& c : cases) {
        const auto loss = value_of(c.loss);
        const auto weights = value_of(c.weights);
        for (std::size_t k = 0; k < kEntries.size(); ++k) {
            const Estimation a = value_of(kEntries[k].estimate(values, loss));
            const Estimation b = value_of(categorical[k](codes, weights));
            const std::string label = c.label + " / " + kEntries[k].name;
            // The categorical record can hold more estimates than the continuous one, so only its
            // first two, and the matching blocks of vcov and psi, are compared.
            EXPECT_LT(relative_gap(a.estimates, b.estimates.head(2)), tolerance) << label;
            EXPECT_LT(relative_gap(a.vcov, b.vcov.topLeftCorner(2, 2)), tolerance) << label;
            EXPECT_LT(relative_gap(a.psi, b.psi.leftCols(2)), tolerance) << label;
        }
    }
}

TEST(ContinuousMoments, IntegerRatingsMatchTheCategoricalEstimators) {
    Eigen::MatrixXi codes(7, 3);
    // Seven subjects by three raters, read row by row. The codes 0 to 4 each occur, and three
    // subjects have one rating missing.
    codes << 0, 1, 0, 2, 2, 3, 4, 3, 4, 1, -1, 2, 3, 4, 4, -1, 0, 1, 2, 2, -1;
    expect_categorical_agreement(codes, 1e-13);
}

// Enough subjects that the sorted sums reach them through several blocks of
// subjects, with ties in every block; raters mostly agree, so that no
// coefficient is all cancellation.
TEST(ContinuousMoments, IntegerRatingsMatchTheCategoricalEstimatorsAtManySubjects) {
    std::mt19937 rng(2212);
    std::uniform_int_distribution<int> code(0, 4);
    std::bernoulli_distribution agree(0.7);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXi codes(30000, 4);
    for (Eigen::Index i = 0; i < codes.rows(); ++i) {
        // Raters copy the common code with probability 0.7 and otherwise draw afresh, which may
        // hit it again. Two raters then match with probability 0.49 + 0.51 * 0.2 = 0.592 against
        // 0.2 by chance, so the identity coefficient is near 0.49, well away from zero.
        const int common = code(rng);
        for (Eigen::Index r = 0; r < codes.cols(); ++r) {
            const int c = agree(rng) ? common : code(rng);
            codes(i, r) = missing(rng) ? -1 : c;
        }
    }
    expect_categorical_agreement(codes, 1e-11);
}

// Raters agree in part, so that the coefficients are far from zero.
Eigen::MatrixXd random_ratings(int n, int R, bool coarse, std::mt19937& rng) {
    // Fine ratings add noise of standard deviation 4 to a truth in -3..40, so some fall outside
    // those ends. Losses built on -3..40 therefore also meet pairs whose loss is above 1.
    std::uniform_real_distribution<double> truth(-3.0, 40.0);
    std::normal_distribution<double> noise(0.0, 4.0);
    std::uniform_int_distribution<int> level(1, 6);
    std::uniform_int_distribution<int> jitter(-1, 1);
    std::bernoulli_distribution agree(0.6);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        const double centre = truth(rng);
        const int common = level(rng);
        for (int r = 0; r < R; ++r) {
            // Coarse values repeat; k - 6e-10 and k + 6e-10 both match k but not each other.
            const double v = coarse ? (agree(rng) ? common : level(rng)) + 6e-10 * jitter(rng)
                                    : centre + noise(rng);
            // A rating is dropped without regard to its value, and any subject may lose several or
            // all of its ratings.
            x(i, r) = missing(rng) ? kNaN : v;
        }
    }
    return x;
}

TEST(ContinuousMoments, SortedChanceSumsMatchPairEnumeration) {
    struct Case {
        std::string label;
        loss::ContinuousLoss fast;
        double (*enumerated)(double, double, double, double);
        bool coarse;
    };
    const std::vector<Case> cases = {
        {"identity", identity(), enumerated_identity, true},
        {"linear", value_of(loss::linear_loss(-3, 40)), enumerated_linear, false},
        {"linear, ties", value_of(loss::linear_loss(1, 6)), enumerated_linear, true},
        {"quadratic", value_of(loss::quadratic_loss(-3, 40)), enumerated_quadratic, false},
        {"quadratic, ties", value_of(loss::quadratic_loss(1, 6)), enumerated_quadratic, true},
    };
    std::mt19937 rng(20240611);
    for (const auto& c : cases) {
        for (int R : {2, 5}) {
            const Eigen::MatrixXd x = random_ratings(60, R, c.coarse, rng);
            // Kernel and route have to change together. With the route left as it was, the
            // estimator could still take the sorted sums and the comparison would test them
            // against themselves.
            loss::ContinuousLoss slow = c.fast;
            slow.kernel = c.enumerated;
            slow.route = loss::PairRoute::enumerated;
            for (const auto& entry : kEntries) {
                expect_same_estimation(value_of(entry.estimate(x, c.fast)),
                                       value_of(entry.estimate(x, slow)), 1e-12,
                                       c.label + " / " + entry.name + " / R=" + std::to_string(R));
            }
        }
    }
}

// Ratings exactly the tie width apart disagree under the identity loss: the
// sorted windows must end where the kernel's own test does.
TEST(ContinuousMoments, SortedChanceSumsMatchPairEnumerationAtTheTieWidth) {
    const double t = detail::kRatingTie;
    // Differences of neighbouring levels are exactly t in doubles.
    const double levels[] = {-t, 0.0, t, 2.0 * t};
    std::mt19937 rng(909);
    std::uniform_int_distribution<int> level(0, 3);
    std::bernoulli_distribution missing(0.15);
    loss::ContinuousLoss slow = identity();
    slow.kernel = enumerated_identity;
    slow.route = loss::PairRoute::enumerated;
    for (const int n : {5, 200}) {
        Eigen::MatrixXd x(n, 3);
        for (Eigen::Index cell = 0; cell < x.size(); ++cell) {
            x.data()[cell] = missing(rng) ? kNaN : levels[level(rng)];
        }
        // A full first row, set after the random fill, gives each rater a rating and each pair a
        // shared subject. With only five subjects, missing cells could otherwise end in
        // not_identified. It also ensures that the boundary gaps occur.
        x.row(0) << 0.0, t, 2.0 * t;
        for (const auto& entry : kEntries) {
            expect_same_estimation(value_of(entry.estimate(x, identity())),
                                   value_of(entry.estimate(x, slow)), 1e-9,
                                   entry.name + " / n=" + std::to_string(n));
        }
    }
}

// Spreads that send the sort down each of its routes: many buckets of a few
// ratings, a few crowded buckets behind a far outlier (with ties among them),
// and keys that differ only in their last bits. Without ties the mismatch
// loss leaves coefficients near 0, all cancellation, so it is read only where
// ties are; a gap of 1e-9 is the rounding of sums reaching 1e12.
TEST(ContinuousMoments, SortedChanceSumsMatchPairEnumerationWhateverTheSpread) {
    struct Case {
        std::string label;
        double (*value)(std::mt19937&);
        bool ties;
    };
    // The values are plain function pointers, which works because the lambdas capture nothing. In
    // the second case the range reaches 1e12 while nearly all ratings lie between 1 and 3.5, and
    // about half of those are whole levels. In the third, some 3600 ratings fall on 4001 possible
    // values within 0.008 of each other, so equal ones are common.
    const std::vector<Case> cases = {
        {"spread evenly",
         [](std::mt19937& rng) { return std::uniform_real_distribution<double>(0.0, 10.0)(rng); }, false},
        {"crowded behind an outlier",
         [](std::mt19937& rng) {
             if (std::bernoulli_distribution(0.01)(rng)) return 1e12;
             const int level = std::uniform_int_distribution<int>(1, 3)(rng);
             return std::bernoulli_distribution(0.5)(rng)
                        ? static_cast<double>(level)
                        : level + std::uniform_real_distribution<double>(0.0, 0.5)(rng);
         },
         true},
        {"last bits only",
         [](std::mt19937& rng) {
             // 2^-19 is the spacing of doubles at 1e10.
             return 1e10 + std::uniform_int_distribution<int>(0, 4000)(rng) * std::ldexp(1.0, -19);
         },
         true},
    };
    struct Loss {
        std::string name;
        loss::ContinuousLoss fast;
        double (*enumerated)(double, double, double, double);
    };
    std::mt19937 rng(4242);
    std::bernoulli_distribution missing(0.2);
    for (const auto& c : cases) {
        Eigen::MatrixXd x(1500, 3);
        for (Eigen::Index cell = 0; cell < x.size(); ++cell) {
            x.data()[cell] = missing(rng) ? kNaN : c.value(rng);
        }
        // NaN has no place in an ordering, so missing cells become +infinity for the minimum and
        // -infinity for the maximum, where they can never win.
        const double lower = x.unaryExpr([](double v) { return std::isnan(v) ? kInf : v; }).minCoeff();
        const double upper = x.unaryExpr([](double v) { return std::isnan(v) ? -kInf : v; }).maxCoeff();
        const std::vector<Loss> losses = {
            {"identity", identity(), enumerated_identity},
            {"linear", value_of(loss::linear_loss(lower, upper)), enumerated_linear},
        };
        for (const auto& l : losses) {
            if (l.name == "identity" && !c.ties) continue;
            loss::ContinuousLoss slow = l.fast;
            slow.kernel = l.enumerated;
            slow.route = loss::PairRoute::enumerated;
            const Estimation a = value_of(research::estimate_ipw_continuous(x, l.fast));
            const Estimation b = value_of(research::estimate_ipw_continuous(x, slow));
            const std::string label = c.label + " / " + l.name;
            EXPECT_LT(relative_gap(a.estimates, b.estimates, 1.0), 1e-9) << label;
            EXPECT_LT(relative_gap(a.vcov, b.vcov), 1e-9) << label;
            EXPECT_LT(relative_gap(a.psi, b.psi), 1e-9) << label;
        }
    }
}

// psi against refits without each subject, for every sortable loss under
// every weighting, with missing ratings.
TEST(ContinuousMoments, InfluenceMatchesDeleteOneRefits) {
    std::mt19937 rng(515);
    const Eigen::MatrixXd fine = random_ratings(300, 4, false, rng);
    const Eigen::MatrixXd coarse = random_ratings(300, 4, true, rng);
    // The identity loss is paired with coarse ratings because fine ones hardly ever tie. The
    // matrices are held by pointer and must outlive this table.
    const std::vector<std::pair<loss::ContinuousLoss, const Eigen::MatrixXd*>> cases = {
        {identity(), &coarse},
        {value_of(loss::linear_loss(-3, 40)), &fine},
        {value_of(loss::quadratic_loss(-3, 40)), &fine},
    };
    for (const auto& [case_loss, x] : cases) {
        const loss::ContinuousLoss& loss = case_loss;  // a lambda may not capture a structured binding
        for (const auto& entry : kEntries) {
            // The loss is captured as it is, so its ends stay fixed in each refit. Taking them
            // anew from the remaining subjects would change the scale along with the data.
            zentroval::testing::expect_influence_matches_jackknife(
                *x, [&](const Eigen::MatrixXd& m) { return entry.estimate(m, loss); }, 0.1, entry.name);
        }
    }
}

// psi written into the caller's storage, sorted and enumerated losses alike:
// every cell written (the storage starts as garbage) and the same bits as psi
// held in the record.
TEST(ContinuousMoments, PsiWrittenIntoStorageIsThePsiOfTheRecord) {
    using PsiEntry = Result<Estimation> (*)(const ContinuousRatings&, loss::ContinuousLoss, PsiStorage);
    // The estimators are overloaded, and the element type of this array selects the version that
    // takes storage. The order again follows kEntries.
    const PsiEntry in_place[] = {estimate_available_continuous, research::estimate_ipw_continuous,
                                 research::estimate_gwet_continuous};
    std::mt19937 rng(808);
    const int n = 50;
    const Eigen::MatrixXd fine = random_ratings(n, 4, false, rng);
    const Eigen::MatrixXd coarse = random_ratings(n, 4, true, rng);
    const std::vector<std::pair<std::string, loss::ContinuousLoss>> losses = {
        {"identity", identity()},
        {"linear", value_of(loss::linear_loss(-3, 40))},
        {"quadratic", value_of(loss::quadratic_loss(-3, 40))},
        {"radical", value_of(loss::radical_loss(-3, 40))},
    };
    for (const auto& [name, loss] : losses) {
        // The radical loss has no sorted form, so it covers the enumerated path; the other three
        // cover the sorted ones.
        const Eigen::MatrixXd& x = name == "identity" ? coarse : fine;
        for (std::size_t k = 0; k < kEntries.size(); ++k) {
            const std::string label = name + " / " + kEntries[k].name;
            const Estimation expected = value_of(kEntries[k].estimate(x, loss));
            // Any cell the estimator skips keeps the filler -7 and breaks the exact comparison
            // with the record's psi below.
            Eigen::MatrixXd storage = Eigen::MatrixXd::Constant(n, 2, -7.0);
            const Estimation e = value_of(in_place[k](x, loss, PsiStorage(storage.data(), n, 2)));
            // These stop the test on a wrong shape, because Eigen does not allow comparing
            // matrices of different sizes.
            ASSERT_EQ(e.vcov.rows(), 2) << label;
            ASSERT_EQ(expected.psi.rows(), n) << label;
            EXPECT_EQ(e.estimates, expected.estimates) << label;
            EXPECT_EQ(e.vcov, expected.vcov) << label;
            EXPECT_EQ(storage, expected.psi) << label;
            // With storage supplied, the caller's matrix is the only place psi lives; the record's
            // own stays empty.
            EXPECT_EQ(e.psi.size(), 0) << label;

            // Storage of the wrong shape is refused before anything is written,
            // after the ratings' own checks.
            for (const auto& [rows_held, cols_held] : {std::pair{n - 1, 2}, std::pair{n + 1, 2}, std::pair{n, 3}}) {
                // One row too many and one column too many are refused like one row too few: the
                // shape has to match exactly, not merely be large enough.
                Eigen::MatrixXd wrong = Eigen::MatrixXd::Constant(rows_held, cols_held, -7.0);
                const PsiStorage view(wrong.data(), rows_held, cols_held);
                EXPECT_EQ(error_of(in_place[k](x, loss, view)), Error::dimension_mismatch) << label;
                EXPECT_EQ(error_of(in_place[k](rows({{1, kNaN}, {kNaN, 2}}), loss, view)), Error::not_identified)
                    << label;
                EXPECT_TRUE((wrong.array() == -7.0).all()) << label;
            }
        }
    }
}

TEST(ContinuousMoments, SortedSumsStayAccurateFarFromZero) {
    std::mt19937 rng(7);
    // The shift moves the ratings and the loss's ends together, and NaN cells stay NaN. Squares
    // are now near 1e12, where neighbouring doubles are 1.2e-4 apart, so sums have to be taken
    // about a nearby centre to keep their digits.
    Eigen::MatrixXd x = random_ratings(50, 4, false, rng).array() + 1e6;
    const auto fast = value_of(loss::quadratic_loss(1e6 - 3, 1e6 + 40));
    loss::ContinuousLoss slow = fast;
    slow.kernel = enumerated_quadratic;
    slow.route = loss::PairRoute::enumerated;
    const Estimation a = value_of(estimate_available_continuous(x, fast));
    const Estimation b = value_of(estimate_available_continuous(x, slow));
    // Sums of raw powers would cancel badly this far from zero.
    EXPECT_LT(relative_gap(a.estimates, b.estimates), 1e-10);
    EXPECT_LT(relative_gap(a.psi, b.psi), 1e-9);
}

// Ratings whose spread is tiny next to their magnitude, up to magnitudes whose
// squares overflow.
TEST(ContinuousMoments, SquaredChanceSumsMatchPairEnumerationAtAnyOffset) {
    struct Case {
        std::string label;
        double offset;
        double step;
    };
    // At 1e160 a raw square would be 1e320 and overflow, while a squared step of 1e290 still fits.
    // That step is only about six doubles wide at this magnitude, so the differences themselves
    // have few digits to spare.
    const std::vector<Case> cases = {
        {"1e6 + k 1e-3", 1e6, 1e-3},
        {"1 + k 0.7e-9", 1.0, 0.7e-9},
        {"1e160 + k 1e145", 1e160, 1e145},
    };
    for (const auto& c : cases) {
        const Eigen::MatrixXd x = testing::level_ratings(60, 4, 1, c.offset, c.step, 31);
        const double lower = x.unaryExpr([](double v) { return std::isnan(v) ? kInf : v; }).minCoeff();
        const double upper = x.unaryExpr([](double v) { return std::isnan(v) ? -kInf : v; }).maxCoeff();
        const auto fast = value_of(loss::quadratic_loss(lower, upper));
        // These narrow scales must not fall back to the identity or tied loss, or the copy below
        // would enumerate a different loss from the one under test.
        ASSERT_EQ(fast.kernel, &loss::continuous_kernels::quadratic) << c.label;
        loss::ContinuousLoss slow = fast;
        slow.kernel = enumerated_quadratic;
        slow.route = loss::PairRoute::enumerated;
        for (const auto& entry : kEntries) {
            const Estimation a = value_of(entry.estimate(x, fast));
            // Checked on its own so that an overflow into infinity or NaN is reported as such, and
            // not left to how the comparison below treats such values.
            EXPECT_TRUE(a.estimates.allFinite()) << c.label;
            expect_same_estimation(a, value_of(entry.estimate(x, slow)), 1e-12,
                                   c.label + " / " + entry.name);
        }
    }
}

}  // namespace
}  // namespace zentroval
