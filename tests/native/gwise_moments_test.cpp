/*
 * Tests the two closed-form g-wise estimators for categorical ratings: one for complete data, and
 * one that averages each rater subset over the subjects who have all its ratings. Most tests send
 * both through a shared table, so they must agree on results and on refusals. Expected values come
 * from Cohen's kappa and Scott's pi, from the pairwise estimator, or from direct loops over
 * subsets and category triples. Throughout, estimate 0 uses each rater's own category shares for
 * the chance part and estimate 1 uses the pooled shares. The last test compares influence values
 * with refits that leave out a subject.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gwise_test_helpers.h"
#include "loss/agreement_weights.h"
#include "loss/gwise_distance.h"
#include "moment/categorical_moments.h"
#include "moment/gwise_moments.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace {

using namespace zentroval;
using zentroval::testing::error_of;
using zentroval::testing::value_of;

constexpr std::int64_t kLimit = 1000000;

using zentroval::testing::hubert;
using zentroval::testing::nominal;

Eigen::MatrixXi codes(std::initializer_list<std::initializer_list<int>> values) {
    return zentroval::testing::rows<Eigen::MatrixXi>(values);
}

// Two raters, three categories.
Eigen::MatrixXi two_raters() {
    // Seven of the ten subjects agree, and both raters have shares 0.4, 0.3 and 0.3. Chance
    // agreement is therefore 0.16 + 0.09 + 0.09 = 0.34, and both coefficients equal 0.36 / 0.66 =
    // 6/11.
    return codes({{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 1}, {2, 0}, {0, 0}, {1, 2}, {2, 2}, {0, 0}});
}

using Estimator = Result<Estimation> (*)(const Eigen::Ref<const Eigen::MatrixXi>&,
                                         loss::GwiseCategoricalDistance, GwiseOptions);

// Pairs an estimator with a label for failure messages. Both functions share one signature, so a
// plain function pointer can hold either.
struct NamedEstimator {
    const char* name;
    Estimator run;
};

const NamedEstimator kEstimators[] = {
    {"complete", research::estimate_gwise},
    {"ipw", estimate_ipw_gwise},
};

TEST(CategoricalGwise, TwoRatersGiveCohenKappaAndScottPi) {
    const Eigen::MatrixXi x = two_raters();
    const double n = 10.0;
    double agree = 0.0;
    Eigen::Vector3d first = Eigen::Vector3d::Zero(), second = Eigen::Vector3d::Zero();
    for (int i = 0; i < 10; ++i) {
        agree += x(i, 0) == x(i, 1) ? 1.0 : 0.0;
        first[x(i, 0)] += 1.0 / n;
        second[x(i, 1)] += 1.0 / n;
    }
    const double po = agree / n;
    const double pe_cohen = first.dot(second);
    const Eigen::Vector3d mean = (first + second) / 2.0;
    const double pe_scott = mean.squaredNorm();
    const Eigen::Vector2d expected((po - pe_cohen) / (1 - pe_cohen), (po - pe_scott) / (1 - pe_scott));

    for (const auto& estimator : kEstimators) {
        for (int g : {2, 0}) {
            // For two raters a disagreeing pair costs 1 under Hubert and 1/2 under nominal. That
            // constant scales observed and chance disagreement alike and cancels in their ratio,
            // so both distances have the same expected coefficients.
            for (const auto& distance : {hubert(3), nominal(3)}) {
                const Estimation e = value_of(estimator.run(x, distance, GwiseOptions{g, kLimit}));
                EXPECT_LT((e.estimates - expected).cwiseAbs().maxCoeff(), 1e-14) << estimator.name;
                EXPECT_EQ(e.null_frac.size(), 0);
                EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
                zentroval::testing::expect_vcov_from_psi(e);
            }
        }
    }
}

TEST(CategoricalGwise, TwoRatersWithMissingMatchPairwiseIpw) {
    const Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(150, 2, 4, 0.25, 11);
    const Eigen::MatrixXd identity = value_of(loss::identity_weights(4));
    const Estimation pairwise = value_of(estimate_ipw(x, identity));
    const Estimation gwise = value_of(estimate_ipw_gwise(x, hubert(4), GwiseOptions{2, kLimit}));
    // The pairwise estimator reports further coefficients, so just its first two are compared.
    EXPECT_LT((gwise.estimates - pairwise.estimates.head(2)).cwiseAbs().maxCoeff(), 1e-12);
}

// Without missing ratings each subject is complete for each rater subset, so averaging by subset
// gives the same result as averaging over subjects.
TEST(CategoricalGwise, IpwOnCompleteDataEqualsComplete) {
    const Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(80, 5, 3, 0.0, 5);
    for (int g : {2, 3, 0}) {
        for (const auto& distance : {hubert(3), nominal(3)}) {
            const Estimation complete =
                value_of(research::estimate_gwise(x, distance, GwiseOptions{g, kLimit}));
            const Estimation ipw = value_of(estimate_ipw_gwise(x, distance, GwiseOptions{g, kLimit}));
            zentroval::testing::expect_same_estimation(complete, ipw, 1e-12,
                                                       "g = " + std::to_string(g));
        }
    }
}

// The definition read directly: subsets averaged over their complete
// subjects, chance summed over all K^3 category triples.
TEST(CategoricalGwise, IpwMatchesBruteForceOverCategoryTuples) {
    const int K = 3, R = 4;
    const Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(40, R, K, 0.3, 17);
    const loss::GwiseCategoricalDistance distance = nominal(K);
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(R, K);
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < 40; ++i) {
            if (x(i, r) >= 0) P(r, x(i, r)) += 1.0;
        }
        // Each row is divided by that rater's own number of ratings, so missing entries do not
        // pull the shares down.
        P.row(r) /= P.row(r).sum();
    }
    // A plain mean over raters gives each one equal weight, however many subjects they rated.
    const Eigen::VectorXd p = P.colwise().mean().transpose();
    const int subsets[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    double observed = 0.0, specific = 0.0, pooled = 0.0;
    for (const auto& c : subsets) {
        double sum = 0.0, count = 0.0;
        for (int i = 0; i < 40; ++i) {
            const int t[3] = {x(i, c[0]), x(i, c[1]), x(i, c[2])};
            // A subject counts for this subset only if all three of its raters responded; a gap in
            // the fourth rater does not matter.
            if (t[0] >= 0 && t[1] >= 0 && t[2] >= 0) {
                sum += distance.kernel(t, 3, K);
                count += 1.0;
            }
        }
        // Each subset is averaged over its own count first and then weighted by 1/4, so a sparsely
        // observed subset weighs as much as a full one.
        observed += sum / count / 4.0;
        for (int a = 0; a < K; ++a) {
            for (int b = 0; b < K; ++b) {
                for (int d = 0; d < K; ++d) {
                    const int t[3] = {a, b, d};
                    const double k = distance.kernel(t, 3, K);
                    specific += P(c[0], a) * P(c[1], b) * P(c[2], d) * k / 4.0;
                    // The pooled term does not depend on the subset, so the four quarter shares
                    // add up to one full sum over the 27 triples.
                    pooled += p[a] * p[b] * p[d] * k / 4.0;
                }
            }
        }
    }
    const Estimation e = value_of(estimate_ipw_gwise(x, distance, GwiseOptions{3, kLimit}));
    EXPECT_NEAR(e.estimates[0], 1.0 - observed / specific, 1e-14);
    EXPECT_NEAR(e.estimates[1], 1.0 - observed / pooled, 1e-14);
}

TEST(CategoricalGwise, DegenerateAgreement) {
    // A single category everywhere makes the chance disagreement 0, which leaves both coefficients
    // undefined.
    const Eigen::MatrixXi same = Eigen::MatrixXi::Constant(6, 3, 2);
    for (const auto& estimator : kEstimators) {
        const Estimation e = value_of(estimator.run(same, nominal(3), GwiseOptions{0, kLimit}));
        EXPECT_TRUE(std::isnan(e.estimates[0]) && std::isnan(e.estimates[1])) << estimator.name;
        EXPECT_TRUE(e.vcov.isZero(0.0) && e.psi.isZero(0.0)) << estimator.name;
    }
    // The raters agree on each subject while the subjects differ, so observed disagreement is 0
    // and chance disagreement is positive. The coefficients are then exactly 1, with no rounding
    // to allow for.
    const Eigen::MatrixXi perfect = codes({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}});
    for (const auto& estimator : kEstimators) {
        const Estimation e = value_of(estimator.run(perfect, hubert(3), GwiseOptions{2, kLimit}));
        EXPECT_EQ(e.estimates[0], 1.0) << estimator.name;
        EXPECT_EQ(e.estimates[1], 1.0) << estimator.name;
    }
}

TEST(CategoricalGwise, ObservedPartAveragesTheThreePairs) {
    // Pair (0,1) disagrees on one subject of four, (0,2) on two, (1,2) on three.
    const Eigen::MatrixXi x = codes({{0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}});
    const Estimation e = value_of(research::estimate_gwise(x, hubert(2), GwiseOptions{2, kLimit}));
    // Rater shares of category 1: 3/4, 1/2 ... pooled p1 = (2/4 + 3/4 + 3/4) / 3.
    const double Do = (1.0 / 4 + 2.0 / 4 + 3.0 / 4) / 3.0;
    const double p1 = (0.5 + 0.75 + 0.75) / 3.0;
    // Six of the twelve rating pairs disagree, so Do = 0.5. With p1 = 2/3 the chance disagreement
    // is 2 * 2/3 * 1/3 = 4/9, and the coefficient is 1 - 0.5 / (4/9) = -0.125: agreement can fall
    // below chance.
    EXPECT_NEAR(e.estimates[1], 1.0 - Do / (2 * p1 * (1 - p1)), 1e-15);
}

TEST(CategoricalGwise, RefusesBadInput) {
    const Eigen::MatrixXi x = codes({{0, 1, 2}, {2, 1, 0}, {1, 1, 1}});
    for (const auto& estimator : kEstimators) {
        const auto run = [&](const Eigen::MatrixXi& m, int g, std::int64_t limit, int K = 3) {
            return estimator.run(m, hubert(K), GwiseOptions{g, limit});
        };
        EXPECT_EQ(error_of(run(x, 1, kLimit)), Error::invalid_argument) << estimator.name;
        EXPECT_EQ(error_of(run(x, 4, kLimit)), Error::invalid_argument) << estimator.name;
        EXPECT_EQ(error_of(run(x.leftCols(1), 0, kLimit)), Error::invalid_argument);
        EXPECT_EQ(error_of(run(Eigen::MatrixXi(0, 3), 0, kLimit)), Error::invalid_argument);
        Eigen::MatrixXi past = x;
        // With K = 3 the valid codes are 0 to 2, so 3 is the first one past the end. The value -2
        // further down is refused too, since -1 alone marks a missing rating.
        past(1, 2) = 3;
        EXPECT_EQ(error_of(run(past, 2, kLimit)), Error::invalid_argument) << estimator.name;
        past(1, 2) = -2;
        EXPECT_EQ(error_of(run(past, 2, kLimit)), Error::invalid_argument) << estimator.name;
        // A record built by hand can hold a null kernel, so the estimator itself has to refuse it
        // instead of relying on the factories.
        EXPECT_EQ(error_of(estimator.run(x, loss::GwiseCategoricalDistance{3, nullptr},
                                         GwiseOptions{2, kLimit})),
                  Error::invalid_argument);
        EXPECT_EQ(error_of(estimator.run(x, loss::GwiseCategoricalDistance{0, nullptr},
                                         GwiseOptions{2, kLimit})),
                  Error::invalid_argument);
        // K = 5, g = 3: 125 category triples.
        const Eigen::MatrixXi five = codes({{0, 1, 4}, {4, 3, 2}, {1, 1, 1}});
        EXPECT_EQ(error_of(run(five, 3, 124, 5)), Error::not_supported) << estimator.name;
        // The budget is inclusive: 5^3 = 125 triples pass at a limit of 125 and fail at 124.
        EXPECT_TRUE(std::holds_alternative<Estimation>(run(five, 3, 125, 5))) << estimator.name;
        EXPECT_EQ(error_of(run(five, 3, 0, 5)), Error::not_supported) << estimator.name;
        // 137846528820 rater subsets are refused before any is listed.
        const Eigen::MatrixXi wide = Eigen::MatrixXi::Zero(3, 40);
        // Two categories and g = 20 give 2^20 = 1048576 tuples, which fits the limit of 2000000.
        // The refusal must therefore come from the number of rater subsets.
        EXPECT_EQ(error_of(estimator.run(wide, hubert(2), GwiseOptions{20, 2000000})),
                  Error::not_supported)
            << estimator.name;
    }
}

TEST(CategoricalGwise, MissingRatingsNeedEverySubsetObserved) {
    // The first two subjects are complete, so each pair of raters is observed despite the two
    // gaps. The complete-data estimator still treats any gap as a bad argument, while the other
    // one accepts the matrix.
    Eigen::MatrixXi x = codes({{0, 1, 2}, {2, 1, 0}, {1, 1, -1}, {-1, 0, 0}});
    EXPECT_EQ(error_of(research::estimate_gwise(x, hubert(3), GwiseOptions{2, kLimit})),
              Error::invalid_argument);
    EXPECT_TRUE(std::holds_alternative<Estimation>(
        estimate_ipw_gwise(x, hubert(3), GwiseOptions{2, kLimit})));
    // With rater 2 silent, the pairs (0,2) and (1,2) have no subject left to average over, which
    // is reported as not_identified instead of as a bad argument.
    x.col(2).setConstant(-1);
    EXPECT_EQ(error_of(estimate_ipw_gwise(x, hubert(3), GwiseOptions{2, kLimit})),
              Error::not_identified);
}

// Subsets unequally observed and with different disagreement: one noisy
// rater present on 40% of the subjects.
Eigen::MatrixXi noisy_rater_ratings(int n, unsigned seed) {
    Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(n, 4, 3, 0.05, seed, 0.8);
    std::mt19937 engine(seed + 1);
    std::uniform_int_distribution<int> category(0, 2);
    std::bernoulli_distribution present(0.4);
    for (int i = 0; i < n; ++i) {
        // Replaces rater 3's ratings with uniform random codes or gaps. Subsets that include rater
        // 3 thus have fewer complete subjects and more disagreement, so errors in weighting the
        // subsets would affect the influence values.
        x(i, 3) = present(engine) ? category(engine) : -1;
    }
    return x;
}

TEST(CategoricalGwise, IpwInfluenceMatchesDeleteOneRefits) {
    const Eigen::MatrixXi x = noisy_rater_ratings(600, 3);
    for (int g : {2, 3}) {
        // The estimator is passed as a callable so that it can be run again on reduced matrices; g
        // is captured by value.
        zentroval::testing::expect_influence_matches_jackknife(
            x,
            [g](const Eigen::MatrixXi& m) {
                return estimate_ipw_gwise(m, nominal(3), GwiseOptions{g, kLimit});
            },
            0.02, "ipw g = " + std::to_string(g));
    }
    // The complete-data estimator refuses gaps, so it gets its own matrix with a missing rate of
    // 0.
    const Eigen::MatrixXi complete = zentroval::testing::latent_class_ratings(300, 4, 3, 0.0, 9);
    zentroval::testing::expect_influence_matches_jackknife(
        complete,
        [](const Eigen::MatrixXi& m) {
            return research::estimate_gwise(m, hubert(3), GwiseOptions{3, kLimit});
        },
        0.02, "complete");
}

}  // namespace
