/*
 * Tests the moment estimator of two agreement coefficients from a table of rating counts, one with
 * chance pooled from the data and one with uniform chance. research::estimate_counts takes the
 * weighting of subjects as an argument, and estimate_available_counts must give the pooled result.
 * Values are checked by hand, against brute_force_kappas, which enumerates rating pairs, and
 * against the categorical estimator on complete data. Because brute_force_kappas accepts any
 * subject masses, differences of it also check the influence values in psi, from which vcov
 * follows.
 */
#include "moment/count_moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/estimation.h"
#include "loss/agreement_weights.h"
#include "moment/categorical_moments.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::identity;
using testing::error_of;
using testing::value_of;

// The coefficients as functionals of subject masses pi (summing to 1), by
// enumerating every rating pair of a subject and every pair of subjects.
Eigen::Vector2d brute_force_kappas(const Eigen::MatrixXi& counts, const Eigen::MatrixXd& W,
                                   CountWeighting weighting, const Eigen::VectorXd& pi) {
    const Eigen::MatrixXd D = 1.0 - W.array();
    const Eigen::Index n = counts.rows();
    const Eigen::Index K = counts.cols();
    const bool per_subject = weighting == CountWeighting::per_subject;
    double a_bar = 0.0;
    double w_bar = 0.0;
    double mass = 0.0;
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, K);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Counts are unrolled into single ratings, so (2,1,0) becomes 0, 0, 1 and each pair can be
        // visited by position.
        std::vector<Eigen::Index> ratings;
        for (Eigen::Index k = 0; k < K; ++k) {
            ratings.insert(ratings.end(), static_cast<std::size_t>(counts(i, k)), k);
        }
        const double m = static_cast<double>(ratings.size());
        // A subject with fewer than two ratings has no pair and adds nothing to observed
        // disagreement, though a single rating still counts towards chance below.
        if (m >= 2) {
            double s = 0.0;
            for (std::size_t x = 0; x < ratings.size(); ++x) {
                for (std::size_t y = 0; y < ratings.size(); ++y) {
                    if (x != y) s += D(ratings[x], ratings[y]);
                }
            }
            const double d = s / (m * (m - 1));
            // Pooled weighting gives a subject weight m - 1 and per-subject weighting gives 1. For
            // the rows (2,0), (1,1), (0,3) the disagreements are 0, 1, 0, so pooling gives 1 / (1
            // + 1 + 2) = 1/4 and the other 1/3.
            a_bar += pi[i] * (per_subject ? d : d * (m - 1));
            w_bar += pi[i] * (per_subject ? 1.0 : m - 1);
        }
        if (m > 0) {
            // Pooled rows keep raw counts, so subjects with more ratings weigh more in the chance
            // term; per-subject rows are shares that sum to 1. A subject without ratings keeps a
            // row of zeros and adds no mass.
            P.row(i) = counts.row(i).cast<double>() / (per_subject ? m : 1.0);
            mass += pi[i] * (per_subject ? 1.0 : m);
        }
    }
    double A = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) {
            // The sum runs over all ordered pairs of subjects, i == j included, because chance
            // pairs are drawn from the pooled ratings.
            A += pi[i] * pi[j] * P.row(i).dot(D * P.row(j).transpose());
        }
    }
    // Dividing by w_bar and by mass squared makes the result independent of the scale of pi.
    const double observed = a_bar / w_bar;
    return {1.0 - observed / (A / (mass * mass)), 1.0 - observed / D.mean()};
}

TEST(CountMoments, HandComputedPooledAndPerSubjectValues) {
    // Subjects: two ratings in category 0; one in each; three in category 1.
    const Eigen::MatrixXi counts = (Eigen::MatrixXi(3, 2) << 2, 0, 1, 1, 0, 3).finished();
    // Pooled: Do = 1/4, pi = (3/7, 4/7), De = 24/49. Per subject: Do = 1/3, De = 1/2.
    const auto pooled = value_of(research::estimate_counts(counts, identity(2), CountWeighting::pooled));
    EXPECT_NEAR(pooled.estimates[0], 47.0 / 96.0, 1e-14);
    EXPECT_NEAR(pooled.estimates[1], 0.5, 1e-14);
    const auto per_subject =
        value_of(research::estimate_counts(counts, identity(2), CountWeighting::per_subject));
    EXPECT_NEAR(per_subject.estimates[0], 1.0 / 3.0, 1e-14);
    EXPECT_NEAR(per_subject.estimates[1], 1.0 / 3.0, 1e-14);

    const auto available = value_of(estimate_available_counts(counts, identity(2)));
    // Exact equality is intended: the two calls must agree to the last bit, not merely within
    // rounding.
    EXPECT_EQ(available.estimates, pooled.estimates);
    EXPECT_EQ(available.psi, pooled.psi);
    for (const auto& e : {pooled, per_subject}) {
        EXPECT_EQ(e.vcov.rows(), 2);
        EXPECT_EQ(e.psi.rows(), 3);
        EXPECT_EQ(e.psi.cols(), 2);
        EXPECT_EQ(e.null_frac.size(), 0);
        EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
    }
}

TEST(CountMoments, InfluenceValuesAreDerivativesOfTheCoefficients) {
    // Unequal rating counts (some 0 or 1), a non-symmetric W and a diagonal
    // disagreement: psi must match the derivative of the coefficients with
    // respect to each subject's mass, and vcov must be psi'psi / n^2.
    const Eigen::MatrixXi counts =
        (Eigen::MatrixXi(7, 3) << 2, 1, 0, 0, 3, 1, 1, 0, 0, 0, 0, 0, 1, 1, 2, 0, 2, 2, 3, 0, 1).finished();
    Eigen::MatrixXd W(3, 3);
    W << 1.0, 0.5, 0.1, 0.3, 0.8, 0.6, 0.0, 0.2, 1.0;
    const int n = 7;
    const double h = 1e-6;
    for (auto weighting : {CountWeighting::pooled, CountWeighting::per_subject}) {
        const auto e = value_of(research::estimate_counts(counts, W, weighting));
        // Equal masses of 1/n turn the functional into the ordinary estimate, which is checked
        // before any derivative is taken.
        const Eigen::VectorXd uniform = Eigen::VectorXd::Constant(n, 1.0 / n);
        const Eigen::Vector2d direct = brute_force_kappas(counts, W, weighting, uniform);
        EXPECT_NEAR(e.estimates[0], direct[0], 1e-12);
        EXPECT_NEAR(e.estimates[1], direct[1], 1e-12);
        for (int k = 0; k < n; ++k) {
            Eigen::VectorXd towards = Eigen::VectorXd::Zero(n);
            towards[k] = 1.0;
            // Mass moves towards subject k while the total stays 1 on both sides. The central
            // difference is the slope in that direction, which is what psi holds for the subject.
            const Eigen::Vector2d up =
                brute_force_kappas(counts, W, weighting, (1 - h) * uniform + h * towards);
            const Eigen::Vector2d down =
                brute_force_kappas(counts, W, weighting, (1 + h) * uniform - h * towards);
            const Eigen::Vector2d derivative = (up - down) / (2 * h);
            EXPECT_NEAR(e.psi(k, 0), derivative[0], 1e-6) << "subject " << k;
            EXPECT_NEAR(e.psi(k, 1), derivative[1], 1e-6) << "subject " << k;
        }
        EXPECT_TRUE(e.vcov.isApprox(e.psi.transpose() * e.psi / double(n * n), 1e-12));
    }
}

// The first table has no rows and also does not fit the 3 x 3 weights, so the expected error shows
// that emptiness is checked before shape.
TEST(CountMoments, ChecksComeInOrder) {
    const Eigen::MatrixXi counts = (Eigen::MatrixXi(2, 2) << 1, 1, 2, 0).finished();
    EXPECT_EQ(error_of(research::estimate_counts(Eigen::MatrixXi(0, 2), identity(3), CountWeighting::pooled)),
              Error::invalid_argument);
    EXPECT_EQ(error_of(estimate_available_counts(counts, identity(3))), Error::dimension_mismatch);
    EXPECT_EQ(error_of(estimate_available_counts(counts, Eigen::MatrixXd(2, 3))), Error::dimension_mismatch);
    EXPECT_EQ(error_of(estimate_available_counts(Eigen::MatrixXi(2, 0), Eigen::MatrixXd(0, 0))),
              Error::invalid_argument);
    // The row (3, -1) adds up to 2, so a check of row totals alone would let it through; the
    // negative entry itself must be refused.
    EXPECT_EQ(
        error_of(estimate_available_counts((Eigen::MatrixXi(2, 2) << 1, 1, 3, -1).finished(), identity(2))),
        Error::invalid_argument);
}

// The first table has one rating or none per subject, so no pair exists and observed disagreement
// is undefined. The cast values 2 and -1 stand for no weighting and must be refused, not treated
// as one of the two.
TEST(CountMoments, NeedsASubjectWithTwoRatingsAndAKnownWeighting) {
    EXPECT_EQ(error_of(estimate_available_counts((Eigen::MatrixXi(3, 2) << 1, 0, 0, 1, 0, 0).finished(),
                                                 identity(2))),
              Error::invalid_argument);
    const Eigen::MatrixXi counts = (Eigen::MatrixXi(2, 2) << 1, 1, 2, 0).finished();
    EXPECT_EQ(error_of(research::estimate_counts(counts, identity(2), static_cast<CountWeighting>(2))),
              Error::invalid_argument);
    EXPECT_EQ(error_of(research::estimate_counts(counts, identity(2), static_cast<CountWeighting>(-1))),
              Error::invalid_argument);
}

// The added subject (1,0) has no rating pair, so observed disagreement stays, but it shifts the
// category shares. Per subject the shares go from 1/2 each to 5/8 and 3/8, which moves the first
// coefficient from 1/3 to about 0.289.
TEST(CountMoments, SingleRatingMovesChanceButNotObservedDisagreement) {
    const Eigen::MatrixXi base = (Eigen::MatrixXi(3, 2) << 2, 0, 1, 1, 0, 3).finished();
    const Eigen::MatrixXi extra = (Eigen::MatrixXi(4, 2) << 2, 0, 1, 1, 0, 3, 1, 0).finished();
    for (auto weighting : {CountWeighting::pooled, CountWeighting::per_subject}) {
        const auto a = value_of(research::estimate_counts(base, identity(2), weighting));
        const auto b = value_of(research::estimate_counts(extra, identity(2), weighting));
        // Uniform chance is fixed, so an unchanged kappa_u means unchanged Do.
        EXPECT_NEAR(a.estimates[1], b.estimates[1], 1e-14);
        EXPECT_GT(std::abs(a.estimates[0] - b.estimates[0]), 1e-3);
    }
    // Pooled: pi = (4/8, 4/8), De = 1/2, Do = 1/4.
    const auto pooled = value_of(estimate_available_counts(extra, identity(2)));
    EXPECT_NEAR(pooled.estimates[0], 0.5, 1e-14);
}

// An empty row has neither pairs nor ratings, so it must drop out of every average under both
// weightings.
TEST(CountMoments, SubjectWithoutRatingsChangesNothingButN) {
    const Eigen::MatrixXi base = (Eigen::MatrixXi(3, 2) << 2, 0, 1, 1, 0, 3).finished();
    // The empty subject is placed second rather than last, so its influence is row 1 of psi.
    const Eigen::MatrixXi padded = (Eigen::MatrixXi(4, 2) << 2, 0, 0, 0, 1, 1, 0, 3).finished();
    for (auto weighting : {CountWeighting::pooled, CountWeighting::per_subject}) {
        const auto a = value_of(research::estimate_counts(base, identity(2), weighting));
        const auto b = value_of(research::estimate_counts(padded, identity(2), weighting));
        EXPECT_NEAR(a.estimates[0], b.estimates[0], 1e-14);
        EXPECT_NEAR(a.estimates[1], b.estimates[1], 1e-14);
        // Its influence row (-a, -w, -2A, -2B) has no component along the gradient.
        EXPECT_NEAR(b.psi(1, 0), 0.0, 1e-14);
        EXPECT_NEAR(b.psi(1, 1), 0.0, 1e-14);
    }
}

// One category leaves no disagreement, observed or by chance, so both coefficients are 0/0. The
// result is still a value, with one zero row of psi for each subject.
TEST(CountMoments, SingleCategoryGivesNaNWithZeroCovariance) {
    const auto e =
        value_of(estimate_available_counts((Eigen::MatrixXi(3, 1) << 2, 3, 1).finished(), identity(1)));
    EXPECT_TRUE(std::isnan(e.estimates[0]));
    EXPECT_TRUE(std::isnan(e.estimates[1]));
    EXPECT_TRUE(e.vcov.isZero(0.0));
    EXPECT_TRUE(e.psi.isZero(0.0));
    EXPECT_EQ(e.psi.rows(), 3);
}

// Each subject uses a single category, so observed disagreement is exactly 0, while chance is
// positive because the subjects differ in category. The last subject has one rating and counts
// towards chance only.
TEST(CountMoments, PerfectAgreementGivesOne) {
    const Eigen::MatrixXi counts = (Eigen::MatrixXi(4, 3) << 3, 0, 0, 0, 2, 0, 0, 0, 4, 1, 0, 0).finished();
    for (auto weighting : {CountWeighting::pooled, CountWeighting::per_subject}) {
        const auto e = value_of(research::estimate_counts(counts, identity(3), weighting));
        EXPECT_DOUBLE_EQ(e.estimates[0], 1.0);
        EXPECT_DOUBLE_EQ(e.estimates[1], 1.0);
    }
}

// Every row sums to 3, so the pooled weights m - 1 = 2 and m = 3 are the same for all subjects and
// cancel from the ratios.
TEST(CountMoments, WeightingsAgreeWhenEverySubjectHasTheSameCount) {
    const Eigen::MatrixXi counts =
        (Eigen::MatrixXi(5, 3) << 2, 1, 0, 0, 3, 0, 1, 1, 1, 0, 0, 3, 2, 0, 1).finished();
    const auto W = value_of(loss::quadratic_weights(3, testing::vec({1, 2, 3})));
    const auto pooled = value_of(research::estimate_counts(counts, W, CountWeighting::pooled));
    const auto per_subject = value_of(research::estimate_counts(counts, W, CountWeighting::per_subject));
    EXPECT_NEAR(pooled.estimates[0], per_subject.estimates[0], 1e-14);
    EXPECT_NEAR(pooled.estimates[1], per_subject.estimates[1], 1e-14);
}

TEST(CountMoments, CompleteRatingsMatchTheCategoricalPooledAndUniformCoefficients) {
    // Eight subjects, four raters, three categories, no missing rating.
    const Eigen::MatrixXi ratings = (Eigen::MatrixXi(8, 4) << 0, 0, 1, 0, 1, 1, 1, 2, 2, 2, 2, 2, 0, 1, 2, 1,
                                     1, 1, 0, 1, 2, 2, 1, 2, 0, 0, 0, 0, 1, 2, 1, 1)
                                        .finished();
    // Tabulating drops which rater gave which rating. Each row sums to 4, as every subject has all
    // four ratings.
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(8, 3);
    for (int i = 0; i < 8; ++i) {
        for (int r = 0; r < 4; ++r) {
            ++counts(i, ratings(i, r));
        }
    }
    const Eigen::MatrixXd W = value_of(loss::linear_weights(3, testing::vec({1, 2, 4})));
    const auto categorical = value_of(research::estimate_available(ratings, W));
    const auto table = value_of(estimate_available_counts(counts, W));
    // The count table has two coefficients where the categorical estimator has more, so entries 0
    // and 1 here line up with entries 1 and 2 there, and the blocks of psi and vcov below are
    // shifted in the same way.
    EXPECT_NEAR(table.estimates[0], categorical.estimates[1], 1e-13);
    EXPECT_NEAR(table.estimates[1], categorical.estimates[2], 1e-13);
    // The influence values agree too, so the covariances do.
    EXPECT_TRUE(table.psi.isApprox(categorical.psi.rightCols(2), 1e-12));
    EXPECT_TRUE(table.vcov.isApprox(categorical.vcov.bottomRightCorner(2, 2), 1e-12));
}

}  // namespace
}  // namespace zentroval
