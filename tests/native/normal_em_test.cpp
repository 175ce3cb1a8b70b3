/*
 * Checks the EM fit of a normal mean and covariance to ratings with gaps, for a saturated
 * covariance and for variance components, with means free or shared. Reference results come from
 * three sources: a plain EM written subject by subject, closed forms for complete data, and the
 * rule that summed scores vanish at a maximum. For restricted models the scores are projected onto
 * the directions in which the model can move, which model_directions builds in the layout of the
 * score vector. The remaining tests cover empty subjects, the iteration limit, start values,
 * refused input and singular data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "likelihood/covariance_projection.h"
#include "likelihood/normal_em.h"
#include "likelihood/normal_information.h"
#include "normal_fixtures.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using namespace testing;
constexpr int kSaturated = CovarianceModel::saturated;
constexpr int kComponents = CovarianceModel::variance_components;
constexpr int kFree = MeanModel::free;
constexpr int kCommon = MeanModel::common;

// Unwraps the result, so it serves only cases that must succeed; tests of refused input call
// fit_normal_em directly. The argument order differs: there max_iter and tol come before the model
// choices. The strict default tolerance lets the results be compared closely with a reference.
NormalEmFit fit(const Eigen::MatrixXd& X, int covariance = kSaturated, int mean = kFree,
                int components = 1, double tol = 1e-12, int max_iter = 100000) {
    return value_of(fit_normal_em(X, max_iter, tol, covariance, mean, components));
}

// A mean vector with its covariance matrix, the common form of the reference results.
struct Moments {
    Eigen::VectorXd mu;
    Eigen::MatrixXd Sigma;
};

// Saturated EM written subject by subject: each subject's missing ratings are
// replaced by their conditional mean and their conditional covariance is added.
Moments subjectwise_em(const Eigen::MatrixXd& X) {
    const Eigen::Index n = X.rows();
    const Eigen::Index p = X.cols();
    // The identity makes every observed block invertible in the first iteration, whatever the
    // pattern of missing ratings.
    Moments m{Eigen::VectorXd::Zero(p), Eigen::MatrixXd::Identity(p, p)};
    for (int iteration = 0; iteration < 100000; ++iteration) {
        Eigen::VectorXd sum = Eigen::VectorXd::Zero(p);
        Eigen::MatrixXd outer = Eigen::MatrixXd::Zero(p, p);
        for (Eigen::Index i = 0; i < n; ++i) {
            std::vector<Eigen::Index> o, u;
            // Splits the columns into observed (o) and missing (u); anything not finite, infinity
            // included, counts as missing.
            for (Eigen::Index j = 0; j < p; ++j) (std::isfinite(X(i, j)) ? o : u).push_back(j);
            Eigen::VectorXd x(p);
            Eigen::MatrixXd added = Eigen::MatrixXd::Zero(p, p);
            Eigen::MatrixXd Soo(o.size(), o.size()), Suo(u.size(), o.size()), Suu(u.size(), u.size());
            Eigen::VectorXd eo(o.size());
            for (std::size_t a = 0; a < o.size(); ++a) {
                eo[a] = X(i, o[a]) - m.mu[o[a]];
                x[o[a]] = X(i, o[a]);
                for (std::size_t b = 0; b < o.size(); ++b) Soo(a, b) = m.Sigma(o[a], o[b]);
                for (std::size_t b = 0; b < u.size(); ++b) Suo(b, a) = m.Sigma(u[b], o[a]);
            }
            for (std::size_t a = 0; a < u.size(); ++a)
                for (std::size_t b = 0; b < u.size(); ++b) Suu(a, b) = m.Sigma(u[a], u[b]);
            // A subject with all ratings present keeps them as they are and adds no covariance.
            if (!u.empty()) {
                // Coefficients that predict the missing ratings from the observed deviations eo.
                const Eigen::MatrixXd regression = Suo * Soo.inverse();
                const Eigen::VectorXd xu = regression * eo;
                // What the observed ratings leave unexplained. With unit variances and covariance
                // 0.5 the coefficient is 0.5 and the remaining variance 1 - 0.5 * 0.5 = 0.75.
                const Eigen::MatrixXd cu = Suu - regression * Suo.transpose();
                for (std::size_t a = 0; a < u.size(); ++a) {
                    x[u[a]] = m.mu[u[a]] + xu[a];
                    for (std::size_t b = 0; b < u.size(); ++b) added(u[a], u[b]) = cu(a, b);
                }
            }
            sum += x;
            // Without the added covariance, filled-in ratings would count as if they had been
            // observed, and the variances would come out too small.
            outer += x * x.transpose() + added;
        }
        Moments next{sum / double(n), Eigen::MatrixXd()};
        // Second moment about zero minus the product of the means, so the new mean has to be known
        // first.
        next.Sigma = outer / double(n) - next.mu * next.mu.transpose();
        const double change = std::max((next.mu - m.mu).cwiseAbs().maxCoeff(),
                                       (next.Sigma - m.Sigma).cwiseAbs().maxCoeff());
        // Taken over before the check, so the returned moments are those of the last update.
        m = next;
        if (change < 1e-13) break;
    }
    return m;
}

TEST(NormalEm, MissingAtRandomMatchesSubjectwiseEm) {
    const Eigen::MatrixXd X = normal_ratings(80, 3, 1, 0.3, 11);
    const NormalEmFit f = fit(X);
    const Moments reference = subjectwise_em(X);
    EXPECT_TRUE(f.converged);
    EXPECT_LT((f.mu - reference.mu).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((f.Sigma - reference.Sigma).cwiseAbs().maxCoeff(), 1e-6);
    // The ML fit makes the summed scores vanish.
    const auto scores = value_of(compute_normal_scores(f.mu, f.Sigma, f.data, f.patterns,
                                                       make_vech_index(3)));
    // Scores hold one row per subject and one column per parameter; it is their column sums that
    // vanish at the maximum, not the single rows.
    EXPECT_LT(scores.colwise().sum().cwiseAbs().maxCoeff(), 1e-7);
}

TEST(NormalEm, CompleteDataGivesSampleMomentsInTwoIterations) {
    const Eigen::MatrixXd X = normal_ratings(40, 4, 1, 0.0, 3);
    const NormalEmFit f = fit(X);
    const Eigen::VectorXd mean = X.colwise().mean();
    const Eigen::MatrixXd centred = X.rowwise() - mean.transpose();
    EXPECT_TRUE(f.mu.isApprox(mean, 1e-14));
    // The divisor is n = 40, not 39, because maximum likelihood does not correct for the estimated
    // mean.
    EXPECT_TRUE(f.Sigma.isApprox(centred.transpose() * centred / 40.0, 1e-13));
    // The first iteration lands on the sample moments, and the second finds no further change and
    // stops.
    EXPECT_EQ(f.iterations, 2);
    EXPECT_TRUE(f.converged);
    EXPECT_EQ(f.patterns.size(), 1u);

    // A loose tolerance accepts the first change.
    const NormalEmFit loose = fit(X, kSaturated, kFree, 1, 1e6);
    EXPECT_EQ(loose.iterations, 1);
    EXPECT_TRUE(loose.converged);
}

// Per-component means of all raters, and the covariance around them projected
// onto the variance-components structure.
Moments closed_form_components(const Eigen::MatrixXd& X, int K) {
    const Eigen::Index p = X.cols();
    const double n = double(X.rows());
    Eigen::VectorXd mu(p);
    for (int k = 0; k < K; ++k) {
        double sum = 0;
        // Columns run through the components within each rater, so component k sits at k, k + K
        // and so on. With p = 6 and K = 2, component 0 averages columns 0, 2 and 4, that is 3n
        // ratings.
        for (Eigen::Index j = k; j < p; j += K) sum += X.col(j).sum();
        for (Eigen::Index j = k; j < p; j += K) mu[j] = sum / (n * double(p / K));
    }
    // Centred on the shared means, not on each column's own, so differences between raters enter
    // the covariance.
    const Eigen::MatrixXd centred = X.rowwise() - mu.transpose();
    const Eigen::MatrixXd covariance = centred.transpose() * centred / n;
    return {mu, value_of(K == 1 ? project_compound_symmetry(covariance)
                                : project_block_variance_components(covariance, K))};
}

TEST(NormalEm, CommonMeanOnCompleteDataIsTheClosedFormFit) {
    for (int K : {1, 2}) {
        // The data are complete, which the closed form needs: it averages whole columns.
        const Eigen::MatrixXd X = normal_ratings(50, 3, K, 0.0, 5 + K);
        const NormalEmFit f = fit(X, kComponents, kCommon, K);
        const Moments expected = closed_form_components(X, K);
        EXPECT_TRUE(f.mu.isApprox(expected.mu, 1e-13)) << K;
        EXPECT_TRUE(f.Sigma.isApprox(expected.Sigma, 1e-12)) << K;
        EXPECT_TRUE(f.converged);
    }
}

// theta-direction of a covariance change D (symmetric): sigma_jk counts both entries.
Eigen::VectorXd covariance_direction(const Eigen::MatrixXd& D) {
    const Eigen::Index R = D.rows();
    const Eigen::MatrixXi V = make_vech_index(int(R));
    // Layout of theta: R means first, then the R(R + 1) / 2 distinct covariances, so R = 3 gives 3
    // + 6 = 9 entries. Only the lower triangle of D is read, because one parameter stands for both
    // mirrored entries.
    Eigen::VectorXd d = Eigen::VectorXd::Zero(R + R * (R + 1) / 2);
    for (Eigen::Index k = 0; k < R; ++k)
        for (Eigen::Index j = k; j < R; ++j) d[R + V(j, k)] = D(j, k);
    return d;
}

// The directions of theta along which J (x) G + I (x) E moves, with means free
// per column or shared per component.
std::vector<Eigen::VectorXd> model_directions(int R, int K, bool common) {
    const int p = R * K;
    const int P = p + p * (p + 1) / 2;
    std::vector<Eigen::VectorXd> directions;
    for (int j = 0; j < (common ? K : p); ++j) {
        Eigen::VectorXd d = Eigen::VectorXd::Zero(P);
        // With shared means, direction j moves that component for every rater: for R = 4 and K =
        // 2, direction 0 sets columns 0, 2, 4 and 6. With free means the step is p, so just one
        // column is set.
        for (int c = j; c < p; c += (common ? K : p)) d[c] = 1.0;
        directions.push_back(d);
    }
    for (int k = 0; k < K; ++k) {
        for (int l = k; l < K; ++l) {
            Eigen::MatrixXd unit = Eigen::MatrixXd::Zero(K, K);
            // Sets both mirrored entries to keep the direction symmetric; for k == l they are the
            // same entry.
            unit(k, l) = unit(l, k) = 1.0;
            const Eigen::MatrixXd G = Eigen::MatrixXd::Ones(R, R);
            Eigen::MatrixXd shared(p, p), own(p, p);
            for (int r = 0; r < R; ++r)
                for (int s = 0; s < R; ++s) {
                    // The shared part repeats the unit in every pair of raters, while the own part
                    // places it only where a rater meets itself. K = 2 has three pairs (k, l),
                    // hence six covariance directions.
                    shared.block(r * K, s * K, K, K) = G(r, s) * unit;
                    own.block(r * K, s * K, K, K) = (r == s ? 1.0 : 0.0) * unit;
                }
            directions.push_back(covariance_direction(shared));
            directions.push_back(covariance_direction(own));
        }
    }
    return directions;
}

TEST(NormalEm, VarianceComponentsFitIsStationaryInItsModel) {
    // Under missing ratings the EM must fit the model whose scores the
    // estimators use: summed scores vanish along every model direction. So
    // too when the last column barely varies: its own variance is far below
    // the others', though the model's covariance is nowhere near singular.
    for (int K : {1, 2}) {
        for (int mean : {kFree, kCommon}) {
            for (double drift : {1.0, 1e-9}) {
                Eigen::MatrixXd X = normal_ratings(120, 4, K, 0.35, 20 + K);
                // A view into X, not a copy: the assignment to it below rewrites the last column
                // in place.
                auto last = X.col(X.cols() - 1).array();
                // With drift 1e-9 the column becomes 2 plus a billionth of its former values;
                // missing entries stay non-finite through this arithmetic.
                if (drift < 1.0) last = 2.0 + drift * last;
                const NormalEmFit f = fit(X, kComponents, mean, K);
                // An unconverged fit is not at a maximum and its scores would say nothing, so the
                // test ends here.
                ASSERT_TRUE(f.converged) << "K " << K << " mean " << mean << " drift " << drift;
                const auto scores = value_of(compute_normal_scores(
                    f.mu, f.Sigma, f.data, f.patterns, make_vech_index(int(X.cols()))));
                // The full vector need not be zero, since the restricted model cannot move in
                // every direction; only its products with the model's directions must vanish.
                const Eigen::VectorXd total = scores.colwise().sum();
                for (const Eigen::VectorXd& d : model_directions(4, K, mean == kCommon)) {
                    EXPECT_NEAR(total.dot(d), 0.0, 1e-6)
                        << "K " << K << " mean " << mean << " drift " << drift;
                }
                if (mean == kCommon) {
                    // Shared means must be the same number for all raters, so equality is exact.
                    // Column j belongs to component j % K.
                    for (Eigen::Index j = K; j < X.cols(); ++j) EXPECT_EQ(f.mu[j], f.mu[j % K]);
                }
            }
        }
    }
}

TEST(NormalEm, CompoundSymmetryHasOneVarianceAndOneCovariance) {
    // With one component the structure has two numbers: G + E on the diagonal and G everywhere
    // else.
    const NormalEmFit f = fit(normal_ratings(60, 4, 1, 0.2, 9), kComponents, kFree, 1);
    const double variance = f.Sigma(0, 0);
    const double covariance = f.Sigma(1, 0);
    for (Eigen::Index j = 0; j < 4; ++j)
        for (Eigen::Index i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(f.Sigma(i, j), i == j ? variance : covariance);
}

TEST(NormalEm, SubjectsWithoutRatingsAreDropped) {
    Eigen::MatrixXd X = normal_ratings(30, 3, 1, 0.3, 4);
    Eigen::MatrixXd with_empty(32, 3);
    // Rows 10 and 31 hold no finite rating, the latter with an infinity in it. The 30 other
    // subjects keep their order, so the fit should repeat the same arithmetic and match exactly.
    with_empty << X.topRows(10), Eigen::RowVector3d(kMissing, kMissing, kMissing), X.bottomRows(20),
        Eigen::RowVector3d(std::numeric_limits<double>::infinity(), kMissing, kMissing);
    const NormalEmFit a = fit(X);
    const NormalEmFit b = fit(with_empty);
    EXPECT_EQ(b.data.rows(), 30);
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.Sigma, b.Sigma);
    EXPECT_EQ(a.iterations, b.iterations);
}

TEST(NormalEm, IterationLimitIsNotAnError) {
    const NormalEmFit f = fit(normal_ratings(40, 3, 1, 0.3, 2), kSaturated, kFree, 1, 1e-12, 1);
    // Reaching the limit still returns a fit, so callers have to look at converged themselves.
    EXPECT_EQ(f.iterations, 1);
    EXPECT_FALSE(f.converged);
}

// Finite entries of column j: their mean and their variance with divisor
// count - 1.
std::pair<double, double> observed_moments(const Eigen::MatrixXd& X, Eigen::Index j) {
    // Needs at least two finite entries: with just one the divisor count - 1 is zero.
    std::vector<double> seen;
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        if (std::isfinite(X(i, j))) seen.push_back(X(i, j));
    double mean = 0;
    for (double x : seen) mean += x / double(seen.size());
    double squares = 0;
    for (double x : seen) squares += (x - mean) * (x - mean);
    return {mean, squares / double(seen.size() - 1)};
}

TEST(NormalEm, ConstantColumnStartsAtUnitVarianceWhateverTheUnit) {
    // Column 2 always holds 1. From a diagonal start, one iteration fills each
    // missing rating with its column's start mean and adds the start variance
    // v: a column observed with variance v (divisor count - 1) is left with
    // v (n - 1) / n, the constant column with v * missing / n. Its v must be
    // the fallback 1 in every unit, not rounding noise that makes the start
    // nearly singular.
    const int n = 40;
    Eigen::MatrixXd X(n, 3);
    X.leftCols(2) = normal_ratings(n, 2, 1, 0.0, 29);
    X.col(2).setOnes();
    int constant_missing = 0;
    for (int i = 0; i < n; ++i) {
        // Column 1 lacks 8 ratings (rows 1, 6, ..., 36) and column 2 lacks 6 (rows 3, 10, ...,
        // 38). Row 31 lacks both, but column 0 is complete, so no subject is dropped and n stays
        // 40.
        if (i % 5 == 1) X(i, 1) = kMissing;
        if (i % 7 == 3) {
            X(i, 2) = kMissing;
            ++constant_missing;
        }
    }
    for (double b : {1.0, 1e-3, 1e-5}) {
        for (double a : {0.0, 0.1, 1.0, 7.0, 100.0, 1e4, 1e6}) {
            // Shifts and rescales all columns alike; with a = 1e6 and b = 1e-5 a step of one
            // rating is only 1e-11 of the value, close to rounding.
            const Eigen::MatrixXd Y = (a + b * X.array()).matrix();
            // A single iteration keeps the influence of the start values visible; a converged fit
            // would hide it.
            auto result = fit_standardized_normal_em(Y, measure_rating_unit(Y, 1), 1, 1e-12,
                                                     kSaturated, kFree, 1);
            // Examined by hand rather than unwrapped, so a failing combination is reported with
            // its a and b and the loop goes on.
            if (!std::holds_alternative<NormalEmFit>(result)) {
                ADD_FAILURE() << "error " << int(std::get<Error>(result)) << " at a " << a
                              << " b " << b;
                continue;
            }
            const NormalEmFit& f = std::get<NormalEmFit>(result);
            // Taken from the data stored in the fit, so the moments are in the same unit as f.mu
            // and f.Sigma.
            const auto [mean, variance] = observed_moments(f.data, 1);
            EXPECT_NEAR(f.mu[1], mean, 1e-14) << "a " << a << " b " << b;
            // The 32 observed ratings contribute 31 v and the 8 missing ones 8 v, together 39 v /
            // 40. For the constant column below only the missing ones count: 6 * 1 / 40 = 0.15.
            EXPECT_NEAR(f.Sigma(1, 1), variance * (n - 1) / n, 1e-13) << "a " << a << " b " << b;
            EXPECT_NEAR(f.Sigma(2, 2), double(constant_missing) / n, 1e-13)
                << "a " << a << " b " << b;
        }
    }
}

TEST(NormalEm, RejectsArgumentsAndUnidentifiedData) {
    const Eigen::MatrixXd X = normal_ratings(20, 3, 1, 0.2, 1);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Eigen::MatrixXd X;
        int max_iter;
        double tol;
        int covariance, mean, components;
        Error code;
    };
    // The first three subjects link raters 0 and 1, the last three raters 1 and 2, so no subject
    // tells anything directly about the covariance of raters 0 and 2.
    Eigen::MatrixXd apart = rows({{1, 2, kMissing}, {2, 4, kMissing}, {3, 1, kMissing}, {kMissing, 1, 2},
                                  {kMissing, 3, 5}, {kMissing, 0, 1}});
    // A NaN tolerance must be refused too, although it is neither zero nor negative. Shared means
    // are refused with a saturated covariance. In the last two rows a rater has no ratings at all,
    // and 5 columns cannot be split into raters with 2 components each.
    const Case cases[] = {
        {Eigen::MatrixXd(0, 3), 10, 1e-8, kSaturated, kFree, 1, Error::invalid_argument},
        {X.leftCols(1), 10, 1e-8, kSaturated, kFree, 1, Error::invalid_argument},
        {X, 0, 1e-8, kSaturated, kFree, 1, Error::invalid_argument},
        {X, 10, 0.0, kSaturated, kFree, 1, Error::invalid_argument},
        {X, 10, -1.0, kSaturated, kFree, 1, Error::invalid_argument},
        {X, 10, kMissing, kSaturated, kFree, 1, Error::invalid_argument},
        {X, 10, inf, kSaturated, kFree, 1, Error::invalid_argument},
        {X, 10, 1e-8, kSaturated, kCommon, 1, Error::invalid_argument},
        {Eigen::MatrixXd::Constant(3, 2, kMissing), 10, 1e-8, kSaturated, kFree, 1,
         Error::invalid_argument},
        // Raters 0 and 2 never meet: not identified when saturated.
        {apart, 10, 1e-8, kSaturated, kFree, 1, Error::not_identified},
        {rows({{1, kMissing}, {2, kMissing}}), 10, 1e-8, kComponents, kFree, 1, Error::not_identified},
        {normal_ratings(20, 5, 1, 0.0, 1), 10, 1e-8, kComponents, kFree, 2,
         Error::numerical_error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(fit_normal_em(c.X, c.max_iter, c.tol, c.covariance, c.mean,
                                         c.components)),
                  c.code)
            << c.X.rows() << "x" << c.X.cols() << " tol " << c.tol;
    }
    // ... but linked through rater 1 they fit under variance components.
    EXPECT_TRUE(std::holds_alternative<NormalEmFit>(
        fit_normal_em(apart, 1000, 1e-8, kComponents, kFree, 1)));
}

TEST(NormalEm, SingularObservedBlockStopsTheFit) {
    // Columns 0 and 1 coincide, so their block turns singular once fitted.
    Eigen::MatrixXd X(8, 3);
    // Both columns hold i % 3, so after an update their two variances and their covariance are
    // equal and the determinant of the block is zero. Column 2 is missing for odd i, so some
    // subjects must be filled in from exactly that block.
    for (int i = 0; i < 8; ++i) X.row(i) << i % 3, i % 3, (i % 2 == 0 ? double(i) : kMissing);
    EXPECT_EQ(error_of(fit_normal_em(X, 100, 1e-8, kSaturated, kFree, 1)),
              Error::singular_covariance);
}

}  // namespace
}  // namespace zentroval::detail
