/*
 * Checks two estimators of agreement among g raters on continuous ratings: one takes complete
 * data, the other accepts missing ratings and weights each rater by the inverse of its observed
 * share. Both return two coefficients of the form one minus observed over chance disagreement,
 * where entry 0 builds chance tuples from distinct raters and entry 1 from raters drawn with
 * replacement. Seeded generators build the rating matrices, and shared tables supply the
 * estimators and distances. Results are held against hand-worked fractions, brute-force sums, a
 * second computing route for the same distance, and delete-one refits for the influence values.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gwise_test_helpers.h"
#include "loss/gwise_distance.h"
#include "moment/gwise_continuous.h"
#include "test_helpers.h"

namespace {

using namespace zentroval;
using zentroval::testing::error_of;
using zentroval::testing::rows;
using zentroval::testing::value_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Cap on the number of tuples, passed as the second option. It is compared with n^g, so 12
// subjects at g = 3 need 1728, and with the count of rater tuples as well.
constexpr std::int64_t kLimit = 10000000;

using Estimator = Result<Estimation> (*)(const Eigen::Ref<const Eigen::MatrixXd>&,
                                         loss::GwiseContinuousDistance, GwiseOptions);

struct NamedEstimator {
    const char* name;
    Estimator run;
};

// Both entries share one signature, so a test can run the same input through each. The first
// refuses NaN, so loops over this table need matrices without gaps.
const NamedEstimator kEstimators[] = {
    {"complete", research::estimate_gwise_continuous},
    {"ipw", estimate_ipw_gwise_continuous},
};

struct NamedDistance {
    const char* name;
    loss::GwiseContinuousDistance distance;
};

// Several tests pick entries by position: index 1 must stay the quadratic distance and index 2 the
// Hubert distance. The second field of each record selects how the chance part is computed.
const NamedDistance kDistances[] = {
    {"absolute", {loss::gwise_kernels::frechet_absolute, loss::TupleRoute::enumerated}},
    {"quadratic", {loss::gwise_kernels::frechet_quadratic, loss::TupleRoute::variance}},
    {"hubert", {loss::gwise_kernels::hubert_continuous, loss::TupleRoute::ties}},
};

// Ratings on a few levels, so that the Hubert distance sees ties. A noisy
// last rater rates at random and only 40% of the subjects, so that subsets
// differ both in disagreement and in how often they are observed.
Eigen::MatrixXd level_ratings(int n, int R, double missing, unsigned seed,
                              bool noisy_last = false) {
    // The standard fixes the engine's output but not that of the distributions, so a seed repeats
    // the same matrix only within one standard library. Expected values must therefore be computed
    // from the matrix, not written down as constants.
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> level(0, 4);
    // With missing = 0.0 the absent draw cannot be true, which gives the complete data that the
    // first estimator demands.
    std::bernoulli_distribution agree(0.8), absent(missing), noisy_absent(0.6);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        const int common = level(engine);
        for (int r = 0; r < R; ++r) {
            const bool noisy = noisy_last && r == R - 1;
            const bool gone = noisy ? noisy_absent(engine) : absent(engine);
            // A rater who does not agree draws a fresh level, which can still hit the common one,
            // so an ordinary rating matches it with probability 0.8 + 0.2 / 5 = 0.84. The noisy
            // rater skips the agree draw, so switching noisy_last on also changes the random
            // stream for the later cells.
            const int value = !noisy && agree(engine) ? common : level(engine);
            x(i, r) = gone ? kNaN : 1.5 * value;
        }
    }
    return x;
}

// The limit of 4 equals the 2^2 subject tuples exactly, so this also shows that the bound is
// inclusive.
TEST(ContinuousGwise, WorkedExample) {
    const Eigen::MatrixXd x = rows({{0, 1}, {2, 2}});
    for (const auto& estimator : kEstimators) {
        const Estimation e = value_of(
            estimator.run(x, value_of(loss::frechet_quadratic_distance()), GwiseOptions{2, 4}));
        // With squared differences the observed part is (1 + 0) / 2 = 0.5. Pairing ratings {0, 2}
        // of the first rater with {1, 2} of the second gives (1 + 4 + 1 + 0) / 4 = 1.5, hence 1 -
        // 0.5 / 1.5 = 2/3. A constant factor in the distance cancels.
        EXPECT_NEAR(e.estimates[0], 2.0 / 3.0, 1e-15) << estimator.name;
        // Pooling takes all 16 ordered pairs from {0, 1, 2, 2}, including a rating with itself: 22
        // / 16 = 1.375, hence 1 - 0.5 / 1.375 = 7/11.
        EXPECT_NEAR(e.estimates[1], 7.0 / 11.0, 1e-15) << estimator.name;
        zentroval::testing::expect_vcov_from_psi(e);
    }
}

// The weighted V-statistics read directly, g = 2 and R = 3: subject pairs in
// two nested loops, rater pairs and rater tuples in two more.
TEST(ContinuousGwise, IpwMatchesBruteForceOverSubjectPairs) {
    const Eigen::MatrixXd x = level_ratings(7, 3, 0.25, 4);
    const int n = 7, R = 3;
    Eigen::Vector3d w;
    // Inverse of the observed share: a rater with 5 of 7 ratings gets weight 7/5. A rater without
    // ratings would give a division by zero, so the seed must leave each column at least one.
    for (int r = 0; r < R; ++r) w[r] = n / double((x.col(r).array().isFinite()).count());
    for (const auto& named : kDistances) {
        const auto distance = [&](double a, double b) {
            const double v[2] = {a, b};
            return named.distance.kernel(v, 2);
        };
        double observed = 0.0;
        // Weighted distance and total weight, first for rater pairs a < b, then for all ordered
        // rater pairs including a == b.
        double sums[4] = {0, 0, 0, 0};
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                double sum = 0.0, count = 0.0;
                for (int i = 0; i < n; ++i) {
                    if (std::isfinite(x(i, a)) && std::isfinite(x(i, b))) {
                        sum += distance(x(i, a), x(i, b));
                        count += 1.0;
                    }
                }
                // Each of the three rater pairs counts equally, whatever its number of jointly
                // rated subjects. A pair without a common subject would turn the sum into NaN.
                observed += sum / count / 3.0;
            }
        }
        for (int l = 0; l < n; ++l) {
            // The case m == l stays in. Leaving it out would give a U-statistic, with a different
            // chance disagreement at n = 7.
            for (int m = 0; m < n; ++m) {
                for (int a = 0; a < R; ++a) {
                    for (int b = 0; b < R; ++b) {
                        if (!std::isfinite(x(l, a)) || !std::isfinite(x(m, b))) continue;
                        const double omega = w[a] * w[b];
                        const double k = distance(x(l, a), x(m, b));
                        sums[2] += omega * k;
                        sums[3] += omega;
                        if (a < b) {
                            sums[0] += omega * k;
                            sums[1] += omega;
                        }
                    }
                }
            }
        }
        const Estimation e = value_of(
            estimate_ipw_gwise_continuous(x, named.distance, GwiseOptions{2, kLimit}));
        // Dividing by the summed weights rather than by n^2 times the number of rater pairs
        // normalizes the chance part over the pairs that were actually observed.
        EXPECT_NEAR(e.estimates[0], 1.0 - observed / (sums[0] / sums[1]), 1e-13) << named.name;
        EXPECT_NEAR(e.estimates[1], 1.0 - observed / (sums[2] / sums[3]), 1e-13) << named.name;
    }
}

// g = 3 over all n^3 subject triples, complete data.
TEST(ContinuousGwise, CompleteMatchesBruteForceOverSubjectTriples) {
    const Eigen::MatrixXd x = level_ratings(5, 3, 0.0, 8);
    const int n = 5;
    for (const auto& named : kDistances) {
        double observed = 0.0, specific = 0.0, pooled = 0.0;
        for (int i = 0; i < n; ++i) {
            const double v[3] = {x(i, 0), x(i, 1), x(i, 2)};
            observed += named.distance.kernel(v, 3) / n;
        }
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
                for (int c = 0; c < n; ++c) {
                    const double v[3] = {x(a, 0), x(b, 1), x(c, 2)};
                    // Position k of the tuple belongs to rater k, so the three subjects vary
                    // freely while the raters stay distinct.
                    specific += named.distance.kernel(v, 3) / (n * n * n);
                    for (int r = 0; r < 27; ++r) {
                        // The base-3 digits of r name the raters of the three positions, so 27
                        // values cover every rater tuple with repeats. For example r = 14 = 1 * 9
                        // + 1 * 3 + 2 gives raters 1, 1 and 2.
                        const double u[3] = {x(a, r / 9), x(b, (r / 3) % 3), x(c, r % 3)};
                        pooled += named.distance.kernel(u, 3) / (27.0 * n * n * n);
                    }
                }
            }
        }
        // A group size of 0 asks for all raters, here g = 3, which is what the loops above
        // compute.
        const Estimation e = value_of(
            research::estimate_gwise_continuous(x, named.distance, GwiseOptions{0, kLimit}));
        EXPECT_NEAR(e.estimates[0], 1.0 - observed / specific, 1e-13) << named.name;
        EXPECT_NEAR(e.estimates[1], 1.0 - observed / pooled, 1e-13) << named.name;
    }
}

// Without gaps each weight is n / n = 1, so the weighted sums must reduce to the plain ones, up to
// rounding.
TEST(ContinuousGwise, IpwOnCompleteDataEqualsComplete) {
    const Eigen::MatrixXd x = level_ratings(12, 4, 0.0, 21);
    for (const auto& named : kDistances) {
        for (int g : {2, 3}) {
            const Estimation complete = value_of(
                research::estimate_gwise_continuous(x, named.distance, GwiseOptions{g, kLimit}));
            const Estimation ipw =
                value_of(estimate_ipw_gwise_continuous(x, named.distance, GwiseOptions{g, kLimit}));
            zentroval::testing::expect_same_estimation(
                complete, ipw, 1e-12, std::string(named.name) + " g = " + std::to_string(g));
        }
    }
}

TEST(ContinuousGwise, EqualRatingsGiveNaNWithZeroVariance) {
    const Eigen::MatrixXd x = Eigen::MatrixXd::Constant(4, 3, 2.5);
    for (const auto& estimator : kEstimators) {
        // Identical ratings make observed and chance disagreement both zero, so the coefficient is
        // 0 / 0.
        for (const auto& named : {kDistances[1], kDistances[2]}) {
            const Estimation e = value_of(estimator.run(x, named.distance, GwiseOptions{0, kLimit}));
            EXPECT_TRUE(std::isnan(e.estimates[0]) && std::isnan(e.estimates[1]));
            // A tolerance of 0.0 demands exact zeros and also fails on NaN, so the undefined
            // estimate must not leak into the variance or the influence values.
            EXPECT_TRUE(e.vcov.isZero(0.0) && e.psi.isZero(0.0)) << estimator.name;
        }
    }
}

TEST(ContinuousGwise, RefusesBadInputAndOversizedEnumerations) {
    const Eigen::MatrixXd x = rows({{1, 2}, {3, 3}, {0, 5}});
    const auto quadratic = kDistances[1].distance;
    for (const auto& estimator : kEstimators) {
        // Three subjects at g = 2 make 3^2 = 9 tuples: a limit of 8 refuses and 9 passes. The
        // limit holds for the quadratic distance too, although its closed form does not enumerate.
        EXPECT_EQ(error_of(estimator.run(x, quadratic, GwiseOptions{2, 8})), Error::not_supported)
            << estimator.name;
        EXPECT_TRUE(std::holds_alternative<Estimation>(estimator.run(x, quadratic, GwiseOptions{2, 9})));
        EXPECT_EQ(error_of(estimator.run(x, quadratic, GwiseOptions{0, 0})), Error::not_supported);
        // Group sizes must lie between 2 and the number of raters, which is 2 here, so 1 and 3 are
        // both refused as arguments rather than as too large a job.
        EXPECT_EQ(error_of(estimator.run(x, quadratic, GwiseOptions{1, kLimit})),
                  Error::invalid_argument);
        EXPECT_EQ(error_of(estimator.run(x, quadratic, GwiseOptions{3, kLimit})),
                  Error::invalid_argument);
        // A default record carries no distance to evaluate.
        EXPECT_EQ(error_of(estimator.run(x, loss::GwiseContinuousDistance{}, GwiseOptions{2, kLimit})),
                  Error::invalid_argument);
        EXPECT_EQ(error_of(estimator.run(x.leftCols(1), quadratic, GwiseOptions{0, kLimit})),
                  Error::invalid_argument);
        // g = -1 asks for both raters.
        zentroval::testing::expect_same_estimation(
            value_of(estimator.run(x, quadratic, GwiseOptions{-1, kLimit})),
            value_of(estimator.run(x, quadratic, GwiseOptions{2, kLimit})), 1e-15, estimator.name);
        // 2^12 subject tuples fit, 12^12 rater tuples do not.
        EXPECT_EQ(error_of(estimator.run(Eigen::MatrixXd::Ones(2, 12), quadratic,
                                         GwiseOptions{0, 100000})),
                  Error::not_supported)
            << estimator.name;
    }
    Eigen::MatrixXd with_nan = rows({{1, 2, 3}, {3, kNaN, 3}, {0, 5, 1}});
    EXPECT_EQ(error_of(research::estimate_gwise_continuous(with_nan, quadratic, GwiseOptions{0, kLimit})),
              Error::invalid_argument);
    // The gap in the second row is an error for the complete estimator but ordinary input for the
    // weighted one.
    EXPECT_TRUE(std::holds_alternative<Estimation>(
        estimate_ipw_gwise_continuous(with_nan, quadratic, GwiseOptions{0, kLimit})));
    // The second rater is left with infinity, NaN and NaN. Infinity does not count as a rating, so
    // this rater has none, no weight exists and the coefficient cannot be identified.
    with_nan(0, 1) = std::numeric_limits<double>::infinity();
    with_nan(2, 1) = kNaN;
    EXPECT_EQ(error_of(estimate_ipw_gwise_continuous(with_nan, quadratic, GwiseOptions{2, kLimit})),
              Error::not_identified);
}

// The same values in a record built by hand, whose route is the enumeration
// of subject tuples instead of the closed form.
double enumerated_quadratic(const double* values, int g) {
    return loss::gwise_kernels::frechet_quadratic(values, g);
}

TEST(ContinuousGwise, QuadraticClosedFormMatchesTheEnumeration) {
    // Only the kernel is given, so the route keeps its default.
    const loss::GwiseContinuousDistance enumerated{enumerated_quadratic};
    const auto closed = kDistances[1].distance;
    // Shifting all ratings leaves a quadratic distance unchanged. At 1e6 the squares are near 1e12
    // while the ratings differ by at most 6, so a closed form that subtracts large sums would lose
    // its digits here.
    for (double offset : {0.0, 1e6}) {
        const Eigen::MatrixXd missing = (level_ratings(10, 4, 0.2, 41).array() + offset).matrix();
        const Eigen::MatrixXd complete = (level_ratings(9, 4, 0.0, 42).array() + offset).matrix();
        for (int g : {2, 3, 4}) {
            const GwiseOptions options{g, kLimit};
            // Far from zero the enumeration's own rounding grows with offset^2.
            const double tolerance = offset == 0.0 ? 1e-12 : 1e-10;
            const std::string label = "offset " + std::to_string(offset) + " g = " + std::to_string(g);
            zentroval::testing::expect_same_estimation(
                value_of(estimate_ipw_gwise_continuous(missing, closed, options)),
                value_of(estimate_ipw_gwise_continuous(missing, enumerated, options)), tolerance,
                "ipw " + label);
            zentroval::testing::expect_same_estimation(
                value_of(research::estimate_gwise_continuous(complete, closed, options)),
                value_of(research::estimate_gwise_continuous(complete, enumerated, options)), tolerance,
                "complete " + label);
        }
    }
}

double enumerated_hubert(const double* values, int g) {
    return loss::gwise_kernels::hubert_continuous(values, g);
}

// Ratings on a coarse grid with jitter of 0.4e-9 and 0.7e-9, so that ties
// chain: two ratings can each tie with a third and not with each other.
Eigen::MatrixXd chained_ties(int n, int R, double missing, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> level(0, 3), jitter(-1, 1);
    std::bernoulli_distribution agree(0.7), absent(missing);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        const int common = level(engine);
        for (int r = 0; r < R; ++r) {
            const int value = agree(engine) ? common : level(engine);
            // Even columns move by 0.4e-9 and odd ones by 0.7e-9, either way or not at all. Shifts
            // of -0.7e-9, 0 and 0.7e-9 on one level have neighbours 0.7e-9 apart but ends 1.4e-9
            // apart, which is how a chain arises.
            const double shift = jitter(engine) * (r % 2 == 0 ? 0.4e-9 : 0.7e-9);
            x(i, r) = absent(engine) ? kNaN : 2.0 + value + shift;
        }
    }
    return x;
}

TEST(ContinuousGwise, HubertWindowsMatchTheEnumeration) {
    const loss::GwiseContinuousDistance enumerated{enumerated_hubert};
    const auto windows = kDistances[2].distance;
    for (int R : {2, 3, 4}) {
        // Samples stay small because the enumerated side grows as n^g: 9 subjects at g = 4 already
        // mean 6561 subject tuples, each met by up to 4^4 = 256 rater tuples.
        const Eigen::MatrixXd missing = chained_ties(9, R, 0.2, 50 + R);
        const Eigen::MatrixXd complete = chained_ties(8, R, 0.0, 60 + R);
        for (int g = 2; g <= R; ++g) {
            const GwiseOptions options{g, kLimit};
            const std::string label = "R = " + std::to_string(R) + " g = " + std::to_string(g);
            zentroval::testing::expect_same_estimation(
                value_of(estimate_ipw_gwise_continuous(missing, windows, options)),
                value_of(estimate_ipw_gwise_continuous(missing, enumerated, options)), 1e-12,
                "ipw " + label);
            zentroval::testing::expect_same_estimation(
                value_of(research::estimate_gwise_continuous(complete, windows, options)),
                value_of(research::estimate_gwise_continuous(complete, enumerated, options)), 1e-12,
                "complete " + label);
        }
    }
}

// The factories' Frechet distances see standardized ratings, so that a unit
// of 1e-10 gives the fit of the ratings themselves; the Hubert distance sees
// the ratings as given, so that gaps of 2e-9 are no ties however wide the
// range, as for a record built by hand.
TEST(ContinuousGwise, FactoryDistancesSeeTheRatingsInTheUnitTheirRecordNames) {
    const Eigen::MatrixXd x = level_ratings(30, 3, 0.0, 71);
    Eigen::MatrixXd apart = 1000.0 * x;
    // Ratings reach 6000, where doubles are about 1e-12 apart, so the 2e-9 survives the addition.
    // Dividing by a spread in the thousands would shrink the gap to around 1e-12 and turn it into
    // a tie, changing the Hubert result.
    apart.col(1).array() += 2e-9;
    const loss::GwiseContinuousDistance as_given{loss::gwise_kernels::hubert_continuous,
                                                 loss::TupleRoute::ties};
    for (const auto& estimator : kEstimators) {
        const GwiseOptions options{2, kLimit};
        for (const auto factory : {loss::frechet_absolute_distance, loss::frechet_quadratic_distance}) {
            const auto distance = value_of(factory());
            zentroval::testing::expect_same_estimation(value_of(estimator.run(1e-10 * x, distance, options)),
                                                       value_of(estimator.run(x, distance, options)), 1e-9,
                                                       estimator.name);
        }
        zentroval::testing::expect_same_estimation(
            value_of(estimator.run(apart, value_of(loss::hubert_continuous_distance()), options)),
            value_of(estimator.run(apart, as_given, options)), 1e-14, estimator.name);
    }
}

TEST(ContinuousGwise, SubjectTuplesRunLastPositionFastest) {
    std::vector<std::vector<int>> seen;
    // The filler 7 is no valid subject for n = 2, so a position the walk fails to write shows up
    // in the result. Position 0 is set beforehand and must keep its 1, since the walk starts at
    // position 1 and yields 2^2 = 4 tuples.
    std::vector<int> tuple(3, 7);
    tuple[0] = 1;
    detail::enumerate_subject_tuples(2, 3, 1, tuple,
                                     [&](const std::vector<int>& t) { seen.push_back(t); });
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}));
}

TEST(ContinuousGwise, InfluenceMatchesDeleteOneRefits) {
    // The quadratic distance needs no enumeration, so it alone runs on a
    // sample large enough to show how the observed part is centred.
    const Eigen::MatrixXd noisy = level_ratings(160, 3, 0.05, 31, true);
    const auto quadratic = kDistances[1].distance;
    zentroval::testing::expect_influence_matches_jackknife(
        noisy,
        [quadratic](const Eigen::MatrixXd& m) {
            return estimate_ipw_gwise_continuous(m, quadratic, GwiseOptions{2, kLimit});
        },
        0.05, "ipw quadratic");
    // Smaller samples here, because the loop includes the enumerated absolute distance: 80
    // subjects at g = 2 mean 6400 tuples in a fit, repeated for the refits.
    const Eigen::MatrixXd missing = level_ratings(80, 3, 0.2, 33);
    const Eigen::MatrixXd complete = level_ratings(60, 3, 0.0, 32);
    for (const auto& named : kDistances) {
        const auto distance = named.distance;
        zentroval::testing::expect_influence_matches_jackknife(
            missing,
            [distance](const Eigen::MatrixXd& m) {
                return estimate_ipw_gwise_continuous(m, distance, GwiseOptions{2, kLimit});
            },
            0.1, std::string("ipw ") + named.name);
        zentroval::testing::expect_influence_matches_jackknife(
            complete,
            [distance](const Eigen::MatrixXd& m) {
                return research::estimate_gwise_continuous(m, distance, GwiseOptions{2, kLimit});
            },
            0.08, std::string("complete ") + named.name);
    }
}

// Four raters on a shared scale of half steps who differ in bias, in spread and
// in how often they rate (5%, 20%, 40% and 60% missing at random), so that
// every rater subset has its own chance disagreement and its own weights.
Eigen::MatrixXd unequal_raters(int n, unsigned seed) {
    const double bias[] = {-1.0, 0.0, 0.5, 1.5};
    const double spread[] = {0.5, 1.0, 1.5, 2.5};
    const double missing[] = {0.05, 0.2, 0.4, 0.6};
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Eigen::MatrixXd x(n, 4);
    for (int i = 0; i < n; ++i) {
        const double trait = normal(engine);
        for (int r = 0; r < 4; ++r) {
            // Doubling, rounding and halving puts ratings on multiples of 0.5, so that raters can
            // tie exactly. A sum of 1.1 becomes 2.2, then 2, and is stored as 1.0.
            const double level = std::round(2.0 * (trait + bias[r] + spread[r] * normal(engine)));
            x(i, r) = uniform(engine) < missing[r] ? kNaN : 0.5 * level;
        }
    }
    return x;
}

TEST(ContinuousGwise, IpwInfluenceFollowsRefitsWhenRatersDiffer) {
    const Eigen::MatrixXd many = unequal_raters(300, 41);
    // Rows are drawn one after another from the same seed, so this equals the first 160 rows of
    // the larger matrix.
    const Eigen::MatrixXd few = unequal_raters(160, 41);
    for (const auto& named : kDistances) {
        // The absolute distance is enumerated over all subject tuples, and
        // every refit repeats that, so it runs on fewer subjects at g = 2 only.
        const bool enumerated = named.distance.kernel == loss::gwise_kernels::frechet_absolute;
        const Eigen::MatrixXd& x = enumerated ? few : many;
        // At g = 3 the three raters with most gaps share about 0.8 * 0.6 * 0.4 = 19% of the
        // subjects, some 58 of 300, which is why the larger sample goes with the larger group
        // size.
        const int largest_g = enumerated ? 2 : 3;
        for (int g = 2; g <= largest_g; ++g) {
            const auto distance = named.distance;
            zentroval::testing::expect_influence_matches_jackknife(
                x,
                [distance, g](const Eigen::MatrixXd& m) {
                    // The usual limit is too low here: 300 subjects at g = 3 count as 27 million
                    // tuples, above 10 million but within 100 million. The count is checked even
                    // for distances that do not enumerate.
                    return estimate_ipw_gwise_continuous(m, distance, GwiseOptions{g, kLimit * 10});
                },
                0.06, std::string(named.name) + " g = " + std::to_string(g));
        }
    }
}

}  // namespace
