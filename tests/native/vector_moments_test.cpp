/*
 * Tests two estimators of agreement between raters who each give a vector of K components, one
 * averaging over available pairs and one weighting by inverse observation shares. Both return two
 * coefficients of the form 1 - observed / chance, the first with chance taken between different
 * raters and the second over all raters pooled. Results are held to hand values, to one-component
 * estimators, to a direct evaluation of the definition, to refits without a subject, and to slow
 * enumeration of the chance sums. Most tests loop over kEntries so that both estimators meet the
 * same demands.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "moment/continuous_moments.h"
#include "moment/vector_moments.h"
#include "gwise_test_helpers.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::error_of;
using testing::expect_same_estimation;
using testing::expect_vcov_from_psi;
using testing::rows;
using testing::value_of;
using testing::vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Entry = Result<Estimation> (*)(const VectorRatings&, int, loss::ComponentSeparableLoss);

struct EntryCase {
    std::string name;
    Entry estimate;
};

const std::vector<EntryCase> kEntries = {
    {"pairwise", estimate_pairwise_vector},
    {"ipw", estimate_ipw_vector},
};

// For the absolute loss the subjects disagree by 1 and 2, mean 1.5. Between raters the chance sum
// over 4 subject pairs is 4 + 2 * 2 = 8, mean 2, giving 1 - 1.5 / 2 = 0.25. Pooled, the 16 ordered
// pairs sum to 14 + 2 * 6 = 26, mean 1.625, giving 1 / 13. Squared, the means are 1.5, 2.5 and
// 2.125, and rms takes the root of each. Nothing is missing, so both estimators agree.
TEST(VectorMoments, TwoComponentHandValues) {
    // Raters' vectors side by side: (rater 0: c0, c1, rater 1: c0, c1).
    const Eigen::MatrixXd x = rows({{0, 1, 1, 1}, {2, 0, 2, 1}});
    const Eigen::VectorXd omega = vec({1, 2});
    struct Case {
        std::string label;
        Result<loss::ComponentSeparableLoss> loss;
        double pair, pool;
    };
    const std::vector<Case> cases = {
        {"absolute", loss::absolute_vector_loss(omega), 0.25, 1.0 / 13.0},
        {"rms", loss::rms_vector_loss(omega), 1.0 - std::sqrt(0.6), 1.0 - std::sqrt(12.0 / 17.0)},
    };
    for (const auto& c : cases) {
        for (const auto& entry : kEntries) {
            const Estimation e = value_of(entry.estimate(x, 2, value_of(c.loss)));
            EXPECT_NEAR(e.estimates[0], c.pair, 1e-15) << c.label << " / " << entry.name;
            EXPECT_NEAR(e.estimates[1], c.pool, 1e-15) << c.label << " / " << entry.name;
            EXPECT_EQ(e.psi.rows(), 2);
            expect_vcov_from_psi(e);
            EXPECT_EQ(e.null_frac.size(), 0);
            EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
        }
    }
}

// With K = 1 and weight 1 the vector loss is an ordinary loss on single ratings, so estimates,
// covariance and influence values must all match. A constant factor between two losses would
// cancel in observed / chance.
TEST(VectorMoments, OneComponentAgreesWithTheContinuousEstimators) {
    const Eigen::MatrixXd x = rows({{1, 2, 2.5},
                                    {3, kNaN, 4},
                                    {5, 4, 5},
                                    {2, 2, kNaN},
                                    {kNaN, 1, 1},
                                    {4, 4, 3}});
    struct Case {
        std::string label;
        Result<loss::ComponentSeparableLoss> vector_loss;
        Result<loss::ContinuousLoss> continuous_loss;
    };
    const std::vector<Case> cases = {
        {"hamming / identity", loss::hamming_vector_loss(vec({1})), loss::identity_loss()},
        {"absolute / linear", loss::absolute_vector_loss(vec({1})), loss::linear_loss(0, 1)},
        {"squared / quadratic", loss::squared_vector_loss(vec({1})), loss::quadratic_loss(0, 1)},
    };
    for (const auto& c : cases) {
        const auto vector_loss = value_of(c.vector_loss);
        const auto continuous_loss = value_of(c.continuous_loss);
        expect_same_estimation(value_of(estimate_pairwise_vector(x, 1, vector_loss)),
                               value_of(estimate_available_continuous(x, continuous_loss)), 1e-13,
                               c.label + " / pairwise");
        expect_same_estimation(value_of(estimate_ipw_vector(x, 1, vector_loss)),
                               value_of(research::estimate_ipw_continuous(x, continuous_loss)),
                               1e-13, c.label + " / ipw");
    }
}

// The estimator read from its definition: inverse-probability weights counted
// afresh, and every chance statistic summed over all n^2 ordered subject pairs,
// every rater of each and every active component, with Z, M = J G, vcov =
// M (Z'Z / n) M' / n and psi = Z M' built whole.
Estimation brute_force_ipw_vector(const Eigen::MatrixXd& x, int K,
                                  const loss::ComponentSeparableLoss& loss) {
    // Columns of Z hold numerator and denominator side by side: 0 and 1 for the observed
    // disagreement, 2 and 3 for chance between raters, 4 and 5 for pooled chance. The matrices
    // h[0] to h[3] feed columns 2 to 5 in that order, and m holds the six means.
    const int n = static_cast<int>(x.rows());
    const int R = static_cast<int>(x.cols()) / K;
    const auto value = [&](int i, int a, int c) { return x(i, a * K + c); };
    const auto present = [&](int i, int a, int c) { return std::isfinite(value(i, a, c)); };
    const auto count = [&](auto&& rated) {
        double m = 0;
        for (int i = 0; i < n; ++i) m += rated(i) ? 1 : 0;
        return m;
    };
    // Inverse of the share of subjects for whom rater a gave component c: 5 ratings among 8
    // subjects give 8 / 5 = 1.6. Both this and the pair weight below are asked only for cells
    // found present, so the count is at least 1 and the division is defined.
    const auto u = [&](int a, int c) {
        return n / count([&](int i) { return present(i, a, c); });
    };
    const auto v = [&](int a, int b, int c) {
        return n / count([&](int i) { return present(i, a, c) && present(i, b, c); });
    };
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(n, 6);
    Eigen::MatrixXd h[4];
    for (auto& k : h) k = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                for (int c = 0; c < K; ++c) {
                    if (!present(i, a, c) || !present(i, b, c)) continue;
                    const double w = loss.weights[c] * v(a, b, c);
                    Z(i, 0) += w * loss.component(value(i, a, c), value(i, b, c));
                    Z(i, 1) += w;
                }
            }
        }
        // j runs over all subjects, i itself included, so the chance means divide by n * n and not
        // by n * (n - 1).
        for (int j = 0; j < n; ++j) {
            for (int a = 0; a < R; ++a) {
                for (int b = 0; b < R; ++b) {
                    for (int c = 0; c < K; ++c) {
                        if (!present(i, a, c) || !present(j, b, c)) continue;
                        const double w = loss.weights[c] * u(a, c) * u(b, c);
                        const double l = w * loss.component(value(i, a, c), value(j, b, c));
                        h[2](i, j) += l;
                        h[3](i, j) += w;
                        // Rater a is read from subject i and rater b from subject j. Since i and j
                        // take both orders, a < b already covers each pair of different raters in
                        // full, while the pooled sums above take every ordered pair, a == b
                        // included.
                        if (a < b) {
                            h[0](i, j) += l;
                            h[1](i, j) += w;
                        }
                    }
                }
            }
        }
    }
    Eigen::VectorXd m(6);
    // The means are stored before the columns are centred, because the ratios below need them and
    // the centred columns average zero.
    m[0] = Z.col(0).mean();
    m[1] = Z.col(1).mean();
    Z.col(0).array() -= m[0];
    Z.col(1).array() -= m[1];
    for (int k = 0; k < 4; ++k) {
        m[2 + k] = h[k].sum() / (n * n);
        // A subject enters a double sum both as i and as j, so its influence is its row mean plus
        // its column mean, less twice the overall mean. Both are needed because h need not be
        // symmetric. The resulting column sums to zero over the subjects.
        Z.col(2 + k) = (h[k].rowwise().sum() + h[k].colwise().sum().transpose()) / n;
        Z.col(2 + k).array() -= 2 * m[2 + k];
    }
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(3, 6);
    Eigen::Vector3d d;
    for (int k = 0; k < 3; ++k) {
        // k is 0 for observed, 1 for between-rater and 2 for pooled disagreement. G holds the
        // derivatives of transform(q) for q = numerator / denominator: transform'(q) / denominator
        // for the first and -transform'(q) * q / denominator for the second.
        const double q = m[2 * k] / m[2 * k + 1];
        d[k] = loss.transform(q);
        G(k, 2 * k) = loss.derivative(q) / m[2 * k + 1];
        G(k, 2 * k + 1) = -loss.derivative(q) * q / m[2 * k + 1];
    }
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2, 3);
    Estimation e;
    e.estimates.resize(2);
    for (int k = 0; k < 2; ++k) {
        // Each coefficient is 1 - d[0] / d[k + 1], so its row of J is nonzero only for the
        // observed disagreement and for its own chance term.
        e.estimates[k] = 1 - d[0] / d[k + 1];
        J(k, 0) = -1 / d[k + 1];
        J(k, k + 1) = d[0] / (d[k + 1] * d[k + 1]);
    }
    const Eigen::MatrixXd M = J * G;
    e.vcov = M * (Z.transpose() * Z / n) * M.transpose() / n;
    e.psi = Z * M.transpose();
    return e;
}

// Every loss is checked, so the weights must be right under each chance route and under the root
// as well. Rater 0 gives component 1 to 5 of 8 subjects and rater 1 gives it to 7, so their
// weights are 1.6 and 8 / 7.
TEST(VectorMoments, InverseWeightsMatchTheDefinitionUnderUnevenMissingness) {
    // Three raters, two components; rater 0 misses mostly component 1, rater 2
    // mostly component 0, so rater and pair shares differ by rater and by
    // component and no weight cancels.
    const Eigen::MatrixXd x = rows({{1, 2, 1.5, 2, kNaN, 3},
                                    {3, kNaN, 2.5, 4, 3, 4},
                                    {2, kNaN, 2, 1, kNaN, 1.5},
                                    {4, 5, 4, 4.5, 5, 5},
                                    {kNaN, 1, 1, 0, 0.5, 1},
                                    {0, kNaN, 0.5, kNaN, kNaN, 2},
                                    {2.5, 3, kNaN, 3, 2, 2.5},
                                    {5, 4, 4, 3.5, kNaN, kNaN}});
    const Eigen::VectorXd omega = vec({1, 2.5});
    for (const auto& make : {loss::absolute_vector_loss, loss::squared_vector_loss,
                             loss::rms_vector_loss, loss::hamming_vector_loss}) {
        const auto loss = value_of(make(omega));
        const Estimation e = value_of(estimate_ipw_vector(x, 2, loss));
        expect_same_estimation(e, brute_force_ipw_vector(x, 2, loss), 1e-12, "ipw");
        // The weights matter here: available-case averaging differs.
        EXPECT_GT(testing::relative_gap(e.estimates,
                                        value_of(estimate_pairwise_vector(x, 2, loss)).estimates),
                  1e-4);
    }
}

// A component loss built by hand need not be symmetric: under-rating costs
// twice what over-rating does, so a subject's pooled row and column differ.
double lopsided(double x, double y) { return x > y ? x - y : 2.0 * (y - x); }

TEST(VectorMoments, LopsidedEnumeratedComponentMatchesTheDefinition) {
    std::mt19937 rng(31);
    std::normal_distribution<double> value(2.0, 1.5);
    std::bernoulli_distribution missing(0.25);
    Eigen::MatrixXd x(30, 6);
    for (Eigen::Index cell = 0; cell < x.size(); ++cell) x.data()[cell] = missing(rng) ? kNaN : value(rng);
    // The record starts as a valid absolute loss and then gets another kernel. The route has to
    // change with it: left at absolute, it would name a pair form that is not that of the new
    // kernel. For ratings 3 and 1 the kernel gives 2, and for 1 and 3 it gives 4.
    auto loss = value_of(loss::absolute_vector_loss(vec({1, 0.5})));
    loss.component = lopsided;
    loss.route = loss::PairRoute::enumerated;
    expect_same_estimation(value_of(estimate_ipw_vector(x, 2, loss)), brute_force_ipw_vector(x, 2, loss), 1e-12,
                           "lopsided");
}

// psi against refits without each subject, for every loss, with missing
// ratings. Available-case averaging only: psi takes inverse-probability
// weights as known, while a refit counts them afresh.
TEST(VectorMoments, InfluenceMatchesDeleteOneRefits) {
    // Removing a subject moves the estimate by its influence divided by about n, up to terms of
    // higher order, so the agreement is approximate even with 300 subjects and the tolerance is
    // loose.
    const int K = 2;
    const Eigen::MatrixXd x = testing::level_ratings(300, 4, K, -3.0, 0.5, 808);
    const Eigen::VectorXd omega = vec({1, 0.25});
    for (const auto& make : {loss::hamming_vector_loss, loss::absolute_vector_loss, loss::squared_vector_loss,
                             loss::rms_vector_loss}) {
        const auto loss = value_of(make(omega));
        testing::expect_influence_matches_jackknife(
            x, [&](const Eigen::MatrixXd& m) { return estimate_pairwise_vector(m, K, loss); }, 0.1, "pairwise");
    }
}

// Some cases break more than one rule, and the expected code then shows which check comes first. A
// table without columns is a dimension mismatch, while two columns under K = 2 divide evenly but
// leave one rater, which is an invalid argument. In the last case each rater has a rating, yet no
// subject has both.
TEST(VectorMoments, ErrorCodesInCheckOrder) {
    const auto squared = [](Eigen::VectorXd w) { return value_of(loss::squared_vector_loss(w)); };
    // The factories refuse bad weights and always set a transform, so faulty records are made by
    // altering a valid one. The estimators must therefore check the record themselves.
    loss::ComponentSeparableLoss no_transform = squared(vec({1}));
    no_transform.transform = nullptr;
    loss::ComponentSeparableLoss negative = squared(vec({1}));
    negative.weights[0] = -1.0;
    // The factory accepts a weight sum of exactly 1e-9, but both estimators refuse it, so the
    // bound is inclusive in one place and exclusive in the other.
    loss::ComponentSeparableLoss threshold = squared(vec({1e-9}));
    struct Case {
        std::string label;
        Eigen::MatrixXd ratings;
        int K;
        loss::ComponentSeparableLoss loss;
        Error expected;
    };
    const Eigen::MatrixXd two_raters = rows({{1, 2}, {2, 2}});
    const std::vector<Case> cases = {
        {"no subjects", Eigen::MatrixXd(0, 4), 0, squared(vec({1})), Error::invalid_argument},
        {"no components", rows({{1, 2, 3}}), 0, squared(vec({1})), Error::invalid_argument},
        {"no columns", Eigen::MatrixXd(2, 0), 1, squared(vec({1})), Error::dimension_mismatch},
        {"columns not a multiple", rows({{1, 2, 3}}), 2, squared(vec({1, 1})),
         Error::dimension_mismatch},
        {"one rater", rows({{1, 2}, {2, 2}}), 2, squared(vec({1, 1})), Error::invalid_argument},
        {"weights of the wrong length", two_raters, 1, squared(vec({1, 1})),
         Error::invalid_argument},
        {"no transform", two_raters, 1, no_transform, Error::invalid_argument},
        {"negative weight", two_raters, 1, negative, Error::invalid_argument},
        {"weight sum at the threshold", two_raters, 1, threshold, Error::invalid_argument},
        {"no pair shares a component", rows({{1, kNaN}, {kNaN, 2}}), 1, squared(vec({1})),
         Error::invalid_argument},
    };
    for (const auto& c : cases) {
        for (const auto& entry : kEntries) {
            EXPECT_EQ(error_of(entry.estimate(c.ratings, c.K, c.loss)), c.expected)
                << c.label << " / " << entry.name;
        }
    }
}

// Rater 1's share for component 1 is zero, so its inverse does not exist, and the error names that
// cause. Available-case averaging needs no such share and goes on with the pairs that were seen.
TEST(VectorMoments, UnratedActiveComponentNeedsPairwiseAveraging) {
    // Rater 1 never gives component 1; raters share component 0 on every subject.
    const Eigen::MatrixXd x = rows({{1, 5, 2, kNaN}, {3, 4, 3, kNaN}, {2, 2, 4, kNaN}});
    const auto loss = value_of(loss::absolute_vector_loss(vec({1, 1})));
    EXPECT_EQ(error_of(estimate_ipw_vector(x, 2, loss)), Error::rater_zero_observations);
    EXPECT_FALSE(holds_error(estimate_pairwise_vector(x, 2, loss)));
}

// A weight of 0 must keep a component out of the missingness checks as well as the sums. Subject 3
// has only component 1 from rater 0, so it counts as unrated by that rater, just as in the
// one-component table.
TEST(VectorMoments, InactiveComponentIsIgnoredEntirely) {
    const Eigen::MatrixXd x = rows({{1, kNaN, 2, 7}, {3, kNaN, 3, 8}, {2, kNaN, 4, kNaN},
                                    {kNaN, 1, 5, 2}});
    const Eigen::MatrixXd first_component = rows({{1, 2}, {3, 3}, {2, 4}, {kNaN, 5}});
    const auto with_inactive = value_of(loss::absolute_vector_loss(vec({2, 0})));
    const auto single = value_of(loss::absolute_vector_loss(vec({2})));
    for (const auto& entry : kEntries) {
        expect_same_estimation(value_of(entry.estimate(x, 2, with_inactive)),
                               value_of(entry.estimate(first_component, 1, single)), 1e-14,
                               entry.name);
    }
}

// Component 1 has positive weight but adds nothing to any numerator or denominator, so pairwise
// averaging must give the result of component 0 alone.
TEST(VectorMoments, ComponentThatNoRaterGaveIsHandled) {
    // No rating of component 1 at all: its chance block is empty. Under the
    // sanitizers this once read past an empty sort buffer.
    const Eigen::MatrixXd x = rows({{1, kNaN, 2, kNaN}, {3, kNaN, 3, kNaN}, {2, kNaN, 4, kNaN}});
    const auto loss = value_of(loss::absolute_vector_loss(vec({1, 1})));
    EXPECT_EQ(error_of(estimate_ipw_vector(x, 2, loss)), Error::rater_zero_observations);
    const Eigen::MatrixXd first_component = rows({{1, 2}, {3, 3}, {2, 4}});
    expect_same_estimation(value_of(estimate_pairwise_vector(x, 2, loss)),
                           value_of(estimate_pairwise_vector(
                               first_component, 1, value_of(loss::absolute_vector_loss(vec({1}))))),
                           1e-14, "pairwise");
}

// The observed disagreement is exactly zero, so 1 - 0 / d is exactly 1 and the comparison needs no
// tolerance. Under rms this is also the point where the true derivative of the root is infinite
// and the kernel's 0 takes its place.
TEST(VectorMoments, IdenticalVectorsGiveOne) {
    const Eigen::MatrixXd x = rows({{1, 2, 1, 2, 1, 2}, {3, 0, 3, 0, kNaN, kNaN}, {2, 5, 2, 5, 2, 5}});
    for (const auto& make : {loss::squared_vector_loss, loss::rms_vector_loss,
                             loss::hamming_vector_loss}) {
        for (const auto& entry : kEntries) {
            const Estimation e = value_of(entry.estimate(x, 2, value_of(make(vec({1, 1})))));
            EXPECT_EQ(e.estimates, Eigen::Vector2d(1.0, 1.0)) << entry.name;
        }
    }
}

// These wrappers return the kernels' values from functions with addresses of their own, so a
// record holding one cannot be matched to a built-in kernel by comparing pointers.
double enumerated_hamming(double x, double y) { return loss::vector_kernels::hamming(x, y); }
double enumerated_absolute(double x, double y) { return loss::vector_kernels::absolute(x, y); }
double enumerated_squared(double x, double y) { return loss::vector_kernels::squared(x, y); }

TEST(VectorMoments, SortedChanceSumsMatchPairEnumeration) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> truth(-5.0, 5.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> level(0, 3);
    std::bernoulli_distribution missing(0.25);
    std::bernoulli_distribution agree(0.6);
    const int n = 40;
    const int R = 4;
    const int K = 3;
    // Raters agree in part, so that the coefficients are far from zero.
    Eigen::MatrixXd x(n, R * K);
    // Each subject has one level shared by its raters for component 0 and one centre for the
    // others. A level is kept with probability 0.6 and otherwise drawn from four, so it equals the
    // shared one with probability 0.6 + 0.4 / 4 = 0.7.
    for (int i = 0; i < n; ++i) {
        const double centre = truth(rng);
        const int common = level(rng);
        for (int j = 0; j < R * K; ++j) {
            // Component 0 is coarse so that hamming ties occur.
            const double v = j % K == 0 ? (agree(rng) ? common : level(rng)) : centre + noise(rng);
            x(i, j) = missing(rng) ? kNaN : v;
        }
    }
    struct Case {
        std::string label;
        Result<loss::ComponentSeparableLoss> loss;
        double (*enumerated)(double, double);
    };
    const Eigen::VectorXd omega = vec({0.5, 1, 2});
    const std::vector<Case> cases = {
        {"hamming", loss::hamming_vector_loss(omega), enumerated_hamming},
        {"absolute", loss::absolute_vector_loss(omega), enumerated_absolute},
        {"squared", loss::squared_vector_loss(omega), enumerated_squared},
        {"rms", loss::rms_vector_loss(omega), enumerated_squared},
    };
    for (const auto& c : cases) {
        const auto fast = value_of(c.loss);
        // The copy keeps weights, transform and derivative, so any gap can come only from how the
        // pair sums are formed.
        auto slow = fast;
        slow.component = c.enumerated;
        slow.route = loss::PairRoute::enumerated;
        for (const auto& entry : kEntries) {
            expect_same_estimation(value_of(entry.estimate(x, K, fast)),
                                   value_of(entry.estimate(x, K, slow)), 1e-12,
                                   c.label + " / " + entry.name);
        }
    }
}

// Ratings whose spread is tiny next to their magnitude, up to magnitudes whose
// squares overflow.
TEST(VectorMoments, SquaredChanceSumsMatchPairEnumerationAtAnyOffset) {
    using Factory = Result<loss::ComponentSeparableLoss> (*)(const loss::ComponentWeights&);
    struct Case {
        std::string label;
        double offset;
        double step;
        Factory make;
    };
    // Squared differences near 1e-16 leave the squared loss's chance disagreement
    // below the cut-off, so 1 + k 0.7e-9 is checked through the root only.
    const std::vector<Case> cases = {
        {"squared, 1e6 + k 1e-3", 1e6, 1e-3, loss::squared_vector_loss},
        {"rms, 1e6 + k 1e-3", 1e6, 1e-3, loss::rms_vector_loss},
        {"rms, 1 + k 0.7e-9", 1.0, 0.7e-9, loss::rms_vector_loss},
        {"squared, 1e160 + k 1e145", 1e160, 1e145, loss::squared_vector_loss},
        {"rms, 1e160 + k 1e145", 1e160, 1e145, loss::rms_vector_loss},
    };
    for (const auto& c : cases) {
        // Expanding (x - y)^2 into squares and products would fail on these ratings. Near 1e6 the
        // squares are about 1e12, where doubles lie about 1e-4 apart, yet one step differs by only
        // 1e-6 when squared. Near 1e160 the squares overflow to infinity, while a squared step of
        // 1e290 is still finite. The fast sums therefore have to work on differences or shifted
        // values to match enumeration.
        const Eigen::MatrixXd x = testing::level_ratings(40, 4, 2, c.offset, c.step, 17);
        const auto fast = value_of(c.make(vec({0.5, 2})));
        auto slow = fast;
        slow.component = enumerated_squared;
        slow.route = loss::PairRoute::enumerated;
        for (const auto& entry : kEntries) {
            const Estimation a = value_of(entry.estimate(x, 2, fast));
            EXPECT_TRUE(a.estimates.allFinite()) << c.label;
            expect_same_estimation(a, value_of(entry.estimate(x, 2, slow)), 1e-12,
                                   c.label + " / " + entry.name);
        }
    }
}

}  // namespace
}  // namespace zentroval
