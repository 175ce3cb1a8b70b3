/*
 * Checks the closed-form agreement estimators, which differ in how they reweight for missing
 * ratings, against worked numbers and a slow term-by-term reference. A shared table of methods
 * drives most tests, so each input goes through the three estimators in turn. Later tests require
 * the same results when the work is done by response pattern instead of by subject, and when raw
 * labels are read in place through a lookup table. The rest cover refused inputs and degenerate
 * data, where coefficients turn into NaN or variances into zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "moment/categorical_moments.h"
#include "gwise_test_helpers.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::identity;
using testing::error_of;
using testing::value_of;
using testing::vec;

using Entry = Result<Estimation> (*)(const Eigen::Ref<const Eigen::MatrixXi>&,
                                     const Eigen::Ref<const Eigen::MatrixXd>&);

// Selects the weights in brute_force. With available, ratings and pairs keep weight 1. With ipw, a
// rating gets n over its rater's count and a pair gets n over its joint count. With gwet, ratings
// are weighted that way but pairs keep weight 1.
enum class Mode { available, ipw, gwet };

struct Method {
    std::string name;
    Entry entry;
    Mode mode;
};

// The label tests index this list in step with their own arrays of in-place entries, so the order
// available, ipw, gwet has to match there.
const std::vector<Method> kMethods = {
    {"available", research::estimate_available, Mode::available},
    {"ipw", estimate_ipw, Mode::ipw},
    {"gwet", research::estimate_gwet, Mode::gwet},
};

// Fills the matrix subject by subject from a flat list. The list must hold at least n * R values,
// since the iterator is advanced without a check. In {0, 0, 1, 1, 0, 1, 0, 0} with two raters,
// subject 2 gets (0, 1).
Eigen::MatrixXi ratings_of(int n, int R, std::initializer_list<int> row_major) {
    Eigen::MatrixXi x(n, R);
    auto it = row_major.begin();
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) x(i, r) = *it++;
    }
    return x;
}

// Holds the covariance to psi'psi / n^2, so a caller can rebuild it from psi. The 1 added to the
// largest entry keeps the bound usable when the covariance is close to zero.
void expect_vcov_from_psi(const Estimation& e, const std::string& label) {
    const double n = static_cast<double>(e.psi.rows());
    const Eigen::MatrixXd from_psi = e.psi.transpose() * e.psi / (n * n);
    EXPECT_LE((e.vcov - from_psi).cwiseAbs().maxCoeff(), 1e-14 * (1.0 + e.vcov.cwiseAbs().maxCoeff()))
        << label << "\nvcov\n" << e.vcov << "\npsi'psi/n^2\n" << from_psi;
}

// Do is 1/4 and the three chance disagreements are 1/2, 15/32 and 1/2. No rating is missing, so
// the reweighting factors are all 1 and the methods must agree on 0.5, 7/15 and 0.5.
TEST(CategoricalMoments, TwoRaterWorkedExample) {
    const Eigen::MatrixXi x = ratings_of(4, 2, {0, 0, 1, 1, 0, 1, 0, 0});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(2)));
        EXPECT_NEAR(e.estimates[0], 0.5, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[1], 7.0 / 15.0, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[2], 0.5, 1e-15) << m.name;
        EXPECT_EQ(e.vcov.rows(), 3);
        EXPECT_EQ(e.vcov.cols(), 3);
        EXPECT_EQ(e.psi.rows(), 4);
        EXPECT_EQ(e.psi.cols(), 3);
        // These estimators leave the two likelihood diagnostics empty instead of filling them with
        // neutral values.
        EXPECT_EQ(e.null_frac.size(), 0);
        EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
        EXPECT_GT(e.vcov(0, 0), 0.0) << m.name;
        expect_vcov_from_psi(e, m.name);
    }
}

// The whole estimator written out term by term, with every chance sum taken
// over all n^2 ordered subject pairs.
struct BruteForce {
    Eigen::VectorXd estimates;
    Eigen::MatrixXd vcov;
    Eigen::MatrixXd psi;
};

// Serves as the reference for small inputs: it forms per-subject numerators and denominators for
// observed disagreement, double sums over subjects for chance, and then carries influence values
// through the ratios by the quotient rule. The double sums cost n^2 * R^2 steps per statistic.
// Each rater needs a rating, and under ipw each pair needs a joint one, or the weights divide by
// zero.
BruteForce brute_force(const Eigen::MatrixXi& x, const Eigen::MatrixXd& W, Mode mode) {
    const int n = static_cast<int>(x.rows());
    const int R = static_cast<int>(x.cols());
    const int K = static_cast<int>(W.rows());
    const double nd = n;
    const Eigen::MatrixXd D = Eigen::MatrixXd::Ones(K, K) - W;
    auto present = [&](int i, int r) { return x(i, r) >= 0; };

    std::vector<double> w(R, 1.0);
    Eigen::MatrixXd v = Eigen::MatrixXd::Ones(R, R);
    for (int r = 0; r < R; ++r) {
        int count = 0;
        for (int i = 0; i < n; ++i) count += present(i, r);
        // With ten subjects of whom a rater saw eight, each of that rater's ratings counts 10 / 8
        // = 1.25. A rater with no gaps gets exactly 1.
        if (mode != Mode::available) w[r] = nd / count;
        for (int s = 0; s < R; ++s) {
            int both = 0;
            for (int i = 0; i < n; ++i) both += present(i, r) && present(i, s);
            // A pair that shares five of ten subjects gets weight 2. The diagonal is filled too,
            // but the sums below read r < s only.
            if (mode == Mode::ipw) v(r, s) = nd / both;
        }
    }

    Eigen::VectorXd num = Eigen::VectorXd::Zero(n), den = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            for (int s = r + 1; s < R; ++s) {
                // A subject with fewer than two ratings adds nothing to either sum but keeps its
                // zero entries, and so still counts in the two means taken over n.
                if (!present(i, r) || !present(i, s)) continue;
                num[i] += v(r, s) * D(x(i, r), x(i, s));
                den[i] += v(r, s);
            }
        }
    }

    // Kernels 3..6: rater-specific numerator and denominator, pooled
    // numerator and denominator.
    auto kernel = [&](int stat, int i, int j) {
        double h = 0.0;
        for (int r = 0; r < R; ++r) {
            for (int s = 0; s < R; ++s) {
                // Subject i supplies the first rating and j the second, and i == j is allowed.
                // Chance is therefore taken over n^2 ordered pairs, not over distinct subjects.
                if (!present(i, r) || !present(j, s)) continue;
                // The rater-specific statistics 0 and 1 keep the pairs r < s. The pooled
                // statistics 2 and 3 run over all ordered rater pairs, a rater with itself
                // included.
                if (stat <= 1 && r >= s) continue;
                // Even statistics sum weighted disagreements and odd ones sum the weights alone,
                // so each numerator is followed by its own denominator.
                const double d = (stat % 2 == 0) ? D(x(i, r), x(j, s)) : 1.0;
                h += w[r] * w[s] * d;
            }
        }
        return h;
    };
    double m[4];
    Eigen::MatrixXd influence(n, 4);
    for (int stat = 0; stat < 4; ++stat) {
        Eigen::VectorXd rows = Eigen::VectorXd::Zero(n), cols = Eigen::VectorXd::Zero(n);
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double h = kernel(stat, i, j);
                // The kernel is not symmetric in i and j, so a subject's part as first and as
                // second argument has to be collected separately.
                rows[i] += h;
                cols[j] += h;
                total += h;
            }
        }
        m[stat] = total / (nd * nd);
        // A subject enters the double mean through both arguments, so its influence is row mean
        // plus column mean minus twice the overall mean. Over subjects these values average to
        // zero.
        influence.col(stat) = (rows + cols) / nd - Eigen::VectorXd::Constant(n, 2.0 * m[stat]);
    }

    const double m1 = num.mean(), m2 = den.mean();
    // Each disagreement is a ratio of means, not a mean of subject ratios. D.mean() includes the
    // zero diagonal, so identity weights with two categories give uniform chance 1/2.
    const double Do = m1 / m2, Der = m[0] / m[1], Dep = m[2] / m[3], Deu = D.mean();
    // Quotient rule for m1 / m2: the numerator's deviation over m2, less m1 / m2^2 times the
    // denominator's deviation. The chance ratios below follow the same rule.
    const Eigen::VectorXd dDo = (num.array() - m1).matrix() / m2 - m1 / (m2 * m2) * (den.array() - m2).matrix();
    const Eigen::VectorXd dDer = influence.col(0) / m[1] - m[0] / (m[1] * m[1]) * influence.col(1);
    const Eigen::VectorXd dDep = influence.col(2) / m[3] - m[2] / (m[3] * m[3]) * influence.col(3);

    BruteForce out;
    out.estimates = vec({1 - Do / Der, 1 - Do / Dep, 1 - Do / Deu});
    out.psi.resize(n, 3);
    // This is the derivative of 1 - Do / De. A rise in observed disagreement lowers the
    // coefficient and a rise in chance disagreement lifts it.
    out.psi.col(0) = -dDo / Der + Do / (Der * Der) * dDer;
    out.psi.col(1) = -dDo / Dep + Do / (Dep * Dep) * dDep;
    // Uniform chance depends on the weights alone, so it has no sampling variation and contributes
    // no second term.
    out.psi.col(2) = -dDo / Deu;
    out.vcov = out.psi.transpose() * out.psi / (nd * nd);
    return out;
}

// Random codes with about a quarter missing; the first subject is rated by
// everyone so that every rater pair is identified.
Eigen::MatrixXi random_ratings(int n, int R, int K, std::mt19937& rng) {
    std::uniform_int_distribution<int> category(0, K - 1);
    std::bernoulli_distribution missing(0.25);
    Eigen::MatrixXi x(n, R);
    for (int i = 0; i < n; ++i) {
        // The first subject skips the missingness draw through the short circuit. Changing the
        // order or number of draws here would alter the data of each test that relies on a fixed
        // seed.
        for (int r = 0; r < R; ++r) x(i, r) = (i > 0 && missing(rng)) ? -1 : category(rng);
    }
    return x;
}

// Needs a matrix with at least one entry, because maxCoeff has no value for an empty one.
double max_abs(const Eigen::MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

TEST(CategoricalMoments, AgreesWithBruteForceOverAllSubjectPairs) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 6; ++trial) {
        // The sizes cycle with the trial: n runs from 6 to 11, R through 2, 3, 4 and K between 3
        // and 4. Trial 5 has 11 subjects, 4 raters and 4 categories.
        const int n = 6 + trial;
        const int R = 2 + trial % 3;
        const int K = 3 + trial % 2;
        const Eigen::MatrixXi x = random_ratings(n, R, K, rng);
        // Non-symmetric weights, so the order of the two categories matters.
        Eigen::MatrixXd W(K, K);
        for (int c = 0; c < K; ++c) {
            for (int k = 0; k < K; ++k) W(c, k) = (c == k) ? 1.0 : unit(rng);
        }
        // Read the ratings through a strided view of a larger matrix.
        Eigen::MatrixXi padded = Eigen::MatrixXi::Constant(n + 3, R + 1, 99);
        // The filler 99 is no valid code for these K, so a reader that ignored the stride would
        // run into it. The view's columns lie n + 3 entries apart, not n.
        padded.topLeftCorner(n, R) = x;
        const Eigen::Ref<const Eigen::MatrixXi> view = padded.topLeftCorner(n, R);

        for (const auto& m : kMethods) {
            const std::string label = m.name + " trial " + std::to_string(trial);
            const BruteForce expected = brute_force(x, W, m.mode);
            const Estimation e = value_of(m.entry(view, W));
            ASSERT_EQ(e.psi.rows(), n) << label;
            EXPECT_LE(max_abs(e.estimates - expected.estimates), 1e-12) << label;
            // The bounds grow with the size of the reference values but never drop below the fixed
            // 1e-11, which allows for rounding in the long double sums.
            EXPECT_LE(max_abs(e.psi - expected.psi), 1e-11 * (1 + max_abs(expected.psi))) << label;
            EXPECT_LE(max_abs(e.vcov - expected.vcov), 1e-11 * (1 + max_abs(expected.vcov))) << label;
            expect_vcov_from_psi(e, label);
        }
    }
}

// psi against refits without each subject, raters agreeing in part, a
// quarter of the ratings missing.
TEST(CategoricalMoments, InfluenceMatchesDeleteOneRefits) {
    std::mt19937 rng(616);
    std::uniform_int_distribution<int> category(0, 2);
    std::bernoulli_distribution agree(0.6);
    Eigen::MatrixXi x = random_ratings(300, 4, 3, rng);
    for (int i = 0; i < x.rows(); ++i) {
        const int common = category(rng);
        for (int r = 0; r < x.cols(); ++r) {
            // Missing ratings stay missing. Each other rating is replaced by the subject's common
            // category with probability 0.6, which gives real agreement for the coefficients to
            // measure.
            if (x(i, r) >= 0 && agree(rng)) x(i, r) = common;
        }
    }
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(3, 3, 0.5) + 0.5 * identity(3);
    for (const auto& m : kMethods) {
        zentroval::testing::expect_influence_matches_jackknife(
            x, [&](const Eigen::MatrixXi& ratings) { return m.entry(ratings, W); }, 0.1, m.name);
    }
}

TEST(CategoricalMoments, ReweightingChangesResultsOnlyWithMissingRatings) {
    std::mt19937 rng(7);
    const Eigen::MatrixXi x = random_ratings(12, 4, 3, rng);
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(3, 3, 0.25) + 0.75 * identity(3);
    const Estimation none = value_of(research::estimate_available(x, W));
    const Estimation ipw = value_of(estimate_ipw(x, W));
    const Estimation gwet = value_of(research::estimate_gwet(x, W));
    // The weights must matter when ratings are missing, or the exact equality further down would
    // also hold for methods that ignored them.
    EXPECT_GT(std::abs(none.estimates[0] - ipw.estimates[0]), 1e-6);
    EXPECT_GT(std::abs(none.estimates[0] - gwet.estimates[0]), 1e-6);

    Eigen::MatrixXi complete = x;
    for (int i = 0; i < complete.rows(); ++i) {
        for (int r = 0; r < complete.cols(); ++r) {
            // Filling a gap with (i + r) % 3 gives a valid code that varies over subjects and
            // raters. With the gaps gone each weight is n / n, exactly 1, so the comparisons can
            // demand identical bits.
            if (complete(i, r) < 0) complete(i, r) = (i + r) % 3;
        }
    }
    const Estimation reference = value_of(research::estimate_available(complete, W));
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(complete, W));
        EXPECT_EQ(e.estimates, reference.estimates) << m.name;
        EXPECT_EQ(e.vcov, reference.vcov) << m.name;
        EXPECT_EQ(e.psi, reference.psi) << m.name;
    }
}

// Labels 10, 13, 16, ... with a sentinel for missing, read through a table
// with holes, must give exactly what the converted codes give, psi written
// into the caller's storage.
TEST(CategoricalMoments, LabelsReadInPlaceGiveTheCodesResult) {
    using PsiEntry = Result<Estimation> (*)(const LabelCodes&, const Eigen::Ref<const Eigen::MatrixXd>&,
                                            PsiStorage);
    // The pointer type picks the overload that takes LabelCodes. The order must follow kMethods,
    // because both are read with the same index k.
    const PsiEntry in_place[] = {research::estimate_available, estimate_ipw, research::estimate_gwet};
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so negating that
    // literal would not be an int expression.
    constexpr int kMissing = -2147483647 - 1;
    std::mt19937 rng(99);
    const int n = 40;
    const int R = 4;
    const int K = 3;
    const Eigen::MatrixXi x = random_ratings(n, R, K, rng);
    Eigen::MatrixXi labels = x;
    for (Eigen::Index cell = 0; cell < x.size(); ++cell) {
        labels.data()[cell] = x.data()[cell] < 0 ? kMissing : 10 + 3 * x.data()[cell];
    }
    // Position label - lowest holds the category, and -1 marks a hole. Label 13 is at position 3
    // and gives category 1; label 16 is at position 6 and gives category 2.
    const std::vector<int> table = {0, -1, -1, 1, -1, -1, 2};
    LabelCodes codes;
    // The struct holds raw pointers to the labels and the table, so both must outlive the calls
    // that read them.
    codes.labels = labels.data();
    codes.subjects = n;
    codes.raters = R;
    codes.missing = kMissing;
    codes.lowest = 10;
    codes.code = table.data();
    codes.table_size = static_cast<Eigen::Index>(table.size());
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(K, K, 0.5) + 0.5 * identity(K);

    for (std::size_t k = 0; k < kMethods.size(); ++k) {
        const Estimation expected = value_of(kMethods[k].entry(x, W));
        // Prefilling with -7 means that the equality with the expected psi also shows each entry
        // was written.
        Eigen::MatrixXd storage = Eigen::MatrixXd::Constant(n, kCategoricalCoefficients, -7.0);
        const Estimation e = value_of(in_place[k](codes, W, PsiStorage(storage.data(), n, 3)));
        EXPECT_EQ(e.estimates, expected.estimates) << kMethods[k].name;
        EXPECT_EQ(e.vcov, expected.vcov) << kMethods[k].name;
        EXPECT_EQ(storage, expected.psi) << kMethods[k].name;
        // The influence values went into the caller's storage, so the returned matrix is left
        // empty.
        EXPECT_EQ(e.psi.size(), 0) << kMethods[k].name;

        // Storage of the wrong shape is refused before anything is written.
        Eigen::MatrixXd short_storage = Eigen::MatrixXd::Constant(n - 1, 3, -7.0);
        EXPECT_EQ(error_of(in_place[k](codes, W, PsiStorage(short_storage.data(), n - 1, 3))),
                  Error::dimension_mismatch);
        EXPECT_TRUE((short_storage.array() == -7.0).all());

        // A label in a hole of the table, or beyond it, is no category.
        for (const int stray : {11, 9, 17}) {
            Eigen::MatrixXi bad = labels;
            // With a table of seven entries starting at 10, label 11 falls in a hole, 9 lies just
            // below the first entry and 17 is the first label past the last.
            bad(5, 2) = stray;
            LabelCodes bad_codes = codes;
            bad_codes.labels = bad.data();
            EXPECT_EQ(error_of(in_place[k](bad_codes, W, PsiStorage(storage.data(), n, 3))),
                      Error::invalid_argument)
                << stray;
        }
    }
}

// Equal entries, NaN matching NaN.
bool same_values(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    // The size comparison has to come first: Eigen's entrywise operations require equal lengths,
    // and the short circuit skips them otherwise.
    return a.size() == b.size() &&
           ((a.array() == b.array()) || (a.array().isNaN() && b.array().isNaN())).all();
}

// Psi by response pattern against psi subject by subject: the same results
// up to rounding, with missing ratings, categories never used, weights that
// are not symmetric and every reweighting; where the pattern count allows it
// the automatic route is the pattern route to the bit, and just below that
// the subject route.
TEST(CategoricalMoments, PatternRouteGivesTheSubjectRouteResult) {
    using detail::CategoricalRoute;
    using detail::Reweighting;
    struct Case {
        std::string name;
        int n, R, K, used;  // categories 0 .. used - 1 occur
        double missing;
    };
    const std::vector<Case> cases = {
        {"two raters, all categories", 600, 2, 4, 4, 0.2},
        {"two raters, unused categories", 500, 2, 5, 3, 0.3},
        {"three raters, many missing", 900, 3, 3, 3, 0.45},
        {"four raters, complete", 700, 4, 2, 2, 0.0},
        {"two raters, one category", 300, 2, 3, 1, 0.1},
    };
    const Reweighting modes[] = {Reweighting::none, Reweighting::ipw, Reweighting::gwet};
    std::mt19937 rng(5150);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const auto& c : cases) {
        std::uniform_int_distribution<int> category(0, c.used - 1);
        Eigen::MatrixXi x(c.n, c.R);
        for (int i = 0; i < c.n; ++i) {
            // The draw is below 1 and never negative, so a missing share of 0.0 yields complete
            // data. The first subject is rated by everyone, which keeps each rater pair
            // identified.
            for (int r = 0; r < c.R; ++r) x(i, r) = (i > 0 && unit(rng) < c.missing) ? -1 : category(rng);
        }
        Eigen::MatrixXd W(c.K, c.K);
        for (int a = 0; a < c.K; ++a) {
            for (int b = 0; b < c.K; ++b) W(a, b) = a == b ? 1.0 : unit(rng);
        }
        // A pattern is one of (K + 1)^R combinations, missing counting as an extra code. Two
        // raters with four categories give 5^2 = 25 patterns. The value is dereferenced further
        // down, hence the assertion.
        const auto patterns = detail::categorical_pattern_count(c.n, c.R, c.K);
        ASSERT_TRUE(patterns.has_value()) << c.name;
        for (const Reweighting mode : modes) {
            const std::string label = c.name + ", mode " + std::to_string(static_cast<int>(mode));
            const Estimation by_subject =
                value_of(detail::estimate_categorical(x, W, mode, CategoricalRoute::subjects));
            const Estimation by_pattern =
                value_of(detail::estimate_categorical(x, W, mode, CategoricalRoute::patterns));
            const double scale = 1.0 + max_abs(by_subject.psi);
            for (int k = 0; k < kCategoricalCoefficients; ++k) {
                const double a = by_pattern.estimates[k];
                const double b = by_subject.estimates[k];
                // In the case with one category in use, the first two coefficients are NaN on both
                // routes. A plain difference would then be NaN and fail the comparison.
                EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= 1e-13 * (1.0 + std::abs(b)))
                    << label << ", coefficient " << k << ": " << a << " against " << b;
            }
            EXPECT_LE(max_abs(by_pattern.psi - by_subject.psi), 1e-12 * scale) << label;
            // The bound is almost purely relative. Where the reference covariance is zero it
            // shrinks to about 1e-43, so the pattern route must give zero as well.
            EXPECT_LE(max_abs(by_pattern.vcov - by_subject.vcov), 1e-13 * (1e-30 + max_abs(by_subject.vcov)))
                << label;
            // Symmetry is required to the bit, so the two triangles may not be accumulated with
            // different rounding.
            EXPECT_EQ(by_pattern.vcov, by_pattern.vcov.transpose()) << label;

            const Estimation automatic =
                value_of(detail::estimate_categorical(x, W, mode, CategoricalRoute::automatic));
            EXPECT_TRUE(same_values(automatic.estimates, by_pattern.estimates)) << label;
            EXPECT_EQ(automatic.vcov, by_pattern.vcov) << label;
            EXPECT_EQ(automatic.psi, by_pattern.psi) << label;
        }
        // One subject fewer than the pattern route asks for takes the subject route.
        const int below = *patterns * 8 - 1;
        const Eigen::MatrixXi fewer = x.topRows(std::min<int>(below, c.n));
        if (below < c.n) {
            EXPECT_FALSE(detail::categorical_pattern_count(below, c.R, c.K).has_value()) << c.name;
            const Estimation automatic =
                value_of(detail::estimate_categorical(fewer, W, Reweighting::ipw, CategoricalRoute::automatic));
            const Estimation by_subject =
                value_of(detail::estimate_categorical(fewer, W, Reweighting::ipw, CategoricalRoute::subjects));
            EXPECT_EQ(automatic.psi, by_subject.psi) << c.name;
            EXPECT_EQ(automatic.vcov, by_subject.vcov) << c.name;
        }
    }
}

// The pattern route is taken at eight subjects per pattern and more, for at
// most 2^15 patterns, and sizes far beyond that overflow nothing.
TEST(CategoricalMoments, PatternCountIsChosenBySize) {
    struct Case {
        // The sizes use Eigen's index type because 2^40 subjects would not fit in a 32-bit int.
        Eigen::Index n, R, K;
        std::optional<int> expected;
    };
    // Two raters with five categories give 6^2 = 36 patterns, so 288 = 36 * 8 subjects are just
    // enough and 287 are not. Fifteen raters with one category reach 2^15 = 32768 exactly; sixteen
    // double that, and 6^6 = 46656 is also too many. Having no raters or no categories gives no
    // count either.
    const std::vector<Case> cases = {
        {288, 2, 5, 36},
        {287, 2, 5, std::nullopt},
        {100000, 2, 5, 36},
        {8 * 32768, 15, 1, 32768},
        {Eigen::Index{1} << 40, 16, 1, std::nullopt},
        {Eigen::Index{1} << 40, 6, 5, std::nullopt},
        {Eigen::Index{1} << 40, 1000000, 2147483646, std::nullopt},
        {1000, 2, 0, std::nullopt},
        {1000, 0, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::categorical_pattern_count(c.n, c.R, c.K), c.expected) << c.n << " " << c.R << " " << c.K;
    }
    // Forced, the pattern route refuses more patterns than it tabulates.
    const Eigen::MatrixXi x = Eigen::MatrixXi::Zero(4, 16);
    // Sixteen raters with one category make 2^16 patterns. The automatic choice would fall back to
    // subjects, but an explicit request has to end in an error.
    EXPECT_EQ(error_of(detail::estimate_categorical(x, identity(1), detail::Reweighting::none,
                                                    detail::CategoricalRoute::patterns)),
              Error::invalid_argument);
}

// Labels read in place on the pattern route, through the digit table and,
// past its length limit, through the label table itself: exactly the codes'
// result; a label in a hole of the table, at an entry past the categories,
// below or beyond the table is refused, and the missing label counts as
// missing even where the table has an entry.
TEST(CategoricalMoments, LabelsReadInPlaceByPatternGiveTheCodesResult) {
    using PsiEntry = Result<Estimation> (*)(const LabelCodes&, const Eigen::Ref<const Eigen::MatrixXd>&,
                                            PsiStorage);
    const PsiEntry in_place[] = {research::estimate_available, estimate_ipw, research::estimate_gwet};
    std::mt19937 rng(2718);
    const int n = 400;
    const int R = 2;
    const int K = 3;
    // Four codes per rater, missing included, make 16 patterns, and 400 subjects exceed the 128
    // needed. This confirms that the automatic choice takes the pattern route for these data.
    ASSERT_TRUE(detail::categorical_pattern_count(n, R, K).has_value());
    const Eigen::MatrixXi x = random_ratings(n, R, K, rng);
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(K, K, 0.25) + 0.75 * identity(K);
    struct Layout {
        std::string name;
        int step;     // label of category c: 10 + step * c
        int missing;  // the missing label
        int spare;    // entries after the last label's, naming code K
    };
    // The steps put the labels at 10, 13, 16, then 10, 12, 14, then 10, 40010, 80010. The second
    // layout places its missing label 11 between two real ones, and the third needs a table of
    // 80001 entries before the spares.
    const std::vector<Layout> layouts = {
        {"short table with holes", 3, -2147483647 - 1, 2},
        {"missing label inside the table", 2, 11, 1},
        {"table past the digit table's limit", 40000, -2147483647 - 1, 3},
    };
    for (const auto& layout : layouts) {
        Eigen::MatrixXi labels = x;
        for (Eigen::Index cell = 0; cell < x.size(); ++cell) {
            labels.data()[cell] = x.data()[cell] < 0 ? layout.missing : 10 + layout.step * x.data()[cell];
        }
        // The length reaches exactly to the last category's label: step 3 with three categories
        // gives 3 * 2 + 1 = 7 entries, all holes until the next line fills every third one.
        std::vector<int> table(static_cast<std::size_t>(layout.step * (K - 1) + 1), -1);
        for (int c = 0; c < K; ++c) table[static_cast<std::size_t>(layout.step * c)] = c;
        // The spare entries name category K, one past the last valid code, so a label found in the
        // table can still be out of range.
        table.resize(table.size() + static_cast<std::size_t>(layout.spare), K);
        // Position 1 belongs to label 11, the missing one in this layout. Giving it category 0
        // shows that the missing test has to take precedence over the lookup, or gaps would turn
        // into ratings.
        if (layout.missing == 11) table[1] = 0;
        LabelCodes codes;
        codes.labels = labels.data();
        codes.subjects = n;
        codes.raters = R;
        codes.missing = layout.missing;
        codes.lowest = 10;
        codes.code = table.data();
        codes.table_size = static_cast<Eigen::Index>(table.size());
        for (std::size_t k = 0; k < kMethods.size(); ++k) {
            const std::string label = layout.name + ", " + kMethods[k].name;
            const Estimation expected = value_of(kMethods[k].entry(x, W));
            Eigen::MatrixXd storage = Eigen::MatrixXd::Constant(n, kCategoricalCoefficients, -7.0);
            const Estimation e = value_of(in_place[k](codes, W, PsiStorage(storage.data(), n, 3)));
            EXPECT_EQ(e.estimates, expected.estimates) << label;
            EXPECT_EQ(e.vcov, expected.vcov) << label;
            EXPECT_EQ(storage, expected.psi) << label;

            const int beyond = 10 + static_cast<int>(table.size());
            // The first label is a hole: 11 for step 3, 20010 for step 40000 and 13 for step 2,
            // where 2 is added because 11 means missing there. Next come the last spare entry, the
            // labels just below and just past the table, and the largest int.
            for (const int stray : {10 + layout.step / 2 + (layout.step == 2 ? 2 : 0), beyond - 1, 9, beyond, 2147483647}) {
                Eigen::MatrixXi bad = labels;
                // The stray label sits in the last subject's last rating, so it is found only if
                // the whole matrix is checked.
                bad(n - 1, 1) = stray;
                LabelCodes bad_codes = codes;
                bad_codes.labels = bad.data();
                EXPECT_EQ(error_of(in_place[k](bad_codes, W, PsiStorage(storage.data(), n, 3))),
                          Error::invalid_argument)
                    << label << ", stray " << stray;
            }
        }
    }
}

// Inputs with more than one fault fix the order: number of subjects and raters, weight shape,
// categories, codes, and then identification. Each method must report the same error.
TEST(CategoricalMoments, ErrorsComeInCheckOrder) {
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        Eigen::MatrixXd weights;
        Error expected;
    };
    const Eigen::MatrixXd not_square = Eigen::MatrixXd::Ones(2, 3);
    // The one-rater case also has 2 x 3 weights, and the case after it pairs those weights with
    // codes 7 and -2. No ratings at all is an invalid argument, whereas one silent rater is not
    // identified. In the last case raters 0 and 2 each meet rater 1 but never each other, and that
    // is refused too.
    const std::vector<Case> cases = {
        {"no subjects", Eigen::MatrixXi(0, 2), identity(2), Error::invalid_argument},
        {"one rater, before the weight shape", ratings_of(2, 1, {0, 1}), not_square,
         Error::invalid_argument},
        {"weight shape before codes", ratings_of(2, 2, {0, 7, -2, 1}), not_square,
         Error::dimension_mismatch},
        {"empty weights that are not square", ratings_of(2, 2, {0, 0, 0, 0}),
         Eigen::MatrixXd(0, 3), Error::dimension_mismatch},
        {"no categories", ratings_of(2, 2, {0, 0, 0, 0}), Eigen::MatrixXd(0, 0),
         Error::invalid_argument},
        {"code equal to K", ratings_of(2, 2, {0, 1, 2, -1}), identity(2), Error::invalid_argument},
        {"code -2", ratings_of(2, 2, {0, 1, -2, 1}), identity(2), Error::invalid_argument},
        {"code out of range before a missing rater", ratings_of(2, 2, {0, -1, 2, -1}), identity(2),
         Error::invalid_argument},
        {"all missing", Eigen::MatrixXi::Constant(3, 2, -1), identity(2), Error::invalid_argument},
        {"rater without ratings", ratings_of(3, 2, {0, -1, 1, -1, 1, -1}), identity(2),
         Error::not_identified},
        {"disjoint raters", ratings_of(4, 2, {0, -1, 1, -1, -1, 0, -1, 1}), identity(2),
         Error::not_identified},
        {"one pair never together", ratings_of(3, 3, {0, 1, -1, -1, 1, 0, 1, 0, -1}), identity(2),
         Error::not_identified},
    };
    for (const auto& c : cases) {
        for (const auto& m : kMethods) {
            EXPECT_EQ(error_of(m.entry(c.ratings, c.weights)), c.expected) << c.name << ", " << m.name;
        }
    }
}

// The ratings present for each subject are equal, so Do = 0. Three categories occur, which keeps
// chance disagreement above zero, and each coefficient is 1 - 0 / De = 1 whatever the weights for
// missing ratings.
TEST(CategoricalMoments, PerfectAgreementGivesOne) {
    const Eigen::MatrixXi x = ratings_of(4, 3, {0, 0, -1, 1, 1, 1, 2, -1, 2, -1, 0, 0});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(3)));
        EXPECT_TRUE(e.estimates.isOnes(1e-15)) << m.name << ": " << e.estimates.transpose();
    }
}

// With only category 1 in use, observed and both data-based chance disagreements are 0, so the
// first two coefficients are 0/0. Uniform chance depends on the weights alone and is 6 / 9 here,
// so the third coefficient is exactly 1.
TEST(CategoricalMoments, OneCategoryInUseLeavesOnlyUniformChance) {
    const Eigen::MatrixXi x = ratings_of(4, 3, {1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, -1});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(3)));
        EXPECT_TRUE(std::isnan(e.estimates[0])) << m.name;
        EXPECT_TRUE(std::isnan(e.estimates[1])) << m.name;
        EXPECT_EQ(e.estimates[2], 1.0) << m.name;
        // An undefined coefficient has zeros in its psi column and in its covariance row and
        // column, so NaN does not spread to the third coefficient.
        for (int k = 0; k < 2; ++k) {
            EXPECT_TRUE((e.vcov.row(k).array() == 0.0).all()) << m.name << "\n" << e.vcov;
            EXPECT_TRUE((e.vcov.col(k).array() == 0.0).all()) << m.name << "\n" << e.vcov;
            EXPECT_TRUE((e.psi.col(k).array() == 0.0).all()) << m.name << "\n" << e.psi;
        }
        EXPECT_TRUE(e.vcov.allFinite() && e.psi.allFinite()) << m.name;
    }
}

// A 1 x 1 identity leaves no disagreement possible, so even uniform chance is 0. Unlike the case
// of one used category out of three, the third coefficient is undefined as well.
TEST(CategoricalMoments, SingleCategoryGivesNoCoefficient) {
    const Eigen::MatrixXi x = ratings_of(3, 2, {0, 0, -1, 0, 0, -1});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(1)));
        EXPECT_TRUE(e.estimates.array().isNaN().all()) << m.name;
        EXPECT_TRUE((e.vcov.array() == 0.0).all()) << m.name;
        EXPECT_TRUE((e.psi.array() == 0.0).all()) << m.name;
    }
}

// Influence values are deviations from the mean over subjects, and a single subject is its own
// mean. Psi and vcov are then exactly zero although the coefficients themselves are defined, for
// example 1 - (2/3) / (4/9) = -0.5 for the pooled one.
TEST(CategoricalMoments, SingleSubjectHasNoSamplingVariance) {
    // Do = 2/3, De_r = 2/3, De_p = 4/9, De_u = 1/2.
    const Eigen::MatrixXi x = ratings_of(1, 3, {0, 1, 1});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(2)));
        EXPECT_NEAR(e.estimates[0], 0.0, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[1], -0.5, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[2], -1.0 / 3.0, 1e-15) << m.name;
        EXPECT_TRUE(e.vcov.isZero(0.0)) << m.name;
        ASSERT_EQ(e.psi.rows(), 1);
        EXPECT_TRUE(e.psi.isZero(0.0)) << m.name;
    }
}

}  // namespace
}  // namespace zentroval
