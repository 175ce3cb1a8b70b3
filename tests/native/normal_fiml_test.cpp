/*
 * Tests the normal-likelihood estimator of three agreement coefficients against answers reached by
 * other routes: hand-worked values, the moment estimator, the coefficients' definitions, numerical
 * influence values and refits. The reference for the influence values starts from an EM fit,
 * flattens it with pack, moves one parameter at a time and returns through unpack to the
 * definitions. That only works while pack and unpack agree on one layout, the means first and then
 * the lower triangle of Sigma column by column. Further tests cover the chance scale, dropped
 * subjects, refused input and the design matrix of the variance components.
 */
#include "likelihood/normal_fiml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "likelihood/normal_em.h"
#include "likelihood/normal_information.h"
#include "likelihood/vector_normal_fiml.h"
#include "moment/quadratic_moments.h"
#include "normal_fiml_fixtures.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::error_of;
using testing::expect_influence_matches_jackknife;
using testing::kMissing;
using testing::normal_ratings;
using testing::relative_gap;
using testing::tight_options;
using testing::rows;
using testing::value_of;
using testing::vec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The three coefficients read off their definitions: mean squared difference
// of two raters' ratings, weighted by Ws, against its three chance forms.
Eigen::Vector3d kappas_by_definition(const Eigen::VectorXd& mu, const Eigen::MatrixXd& Sigma,
                                     const Eigen::MatrixXd& Ws, double c) {
    // The size of Ws sets the number of components, and the raters follow from the length of mu,
    // whose entries are grouped by rater. At least two raters are needed, since the sums are
    // divided by R (R - 1).
    const int K = static_cast<int>(Ws.rows());
    const int R = static_cast<int>(mu.size()) / K;
    auto block = [&](int r, int s) { return Sigma.block(r * K, s * K, K, K); };
    auto mean = [&](int r) { return mu.segment(r * K, K); };
    // E (x_r - x_s)' Ws (x_r - x_s) for raters r and s of the same subject.
    double observed = 0.0;
    // Chance disagreement when each rater keeps their own distribution but rates independently, so
    // the cross-covariances drop out while the mean difference stays.
    double specific = 0.0;
    for (int r = 0; r < R; ++r) {
        for (int s = 0; s < R; ++s) {
            if (r == s) continue;
            const Eigen::VectorXd d = mean(r) - mean(s);
            // For a difference d with covariance D, E d' Ws d is trace(Ws D) plus the same form in
            // the mean of d. Two raters with unit variances, covariance 0.5 and equal means give 1
            // + 1 - 0.5 - 0.5 = 1.
            observed += (Ws * (block(r, r) + block(s, s) - block(r, s) - block(s, r))).trace() +
                        d.dot(Ws * d);
            specific += (Ws * (block(r, r) + block(s, s))).trace() + d.dot(Ws * d);
        }
    }
    // The loops visit ordered pairs, so each pair of raters counts twice and R (R - 1) is the
    // matching divisor.
    observed /= R * (R - 1.0);
    specific /= R * (R - 1.0);
    // Pooled chance: two independent draws from the mixture of the raters.
    Eigen::VectorXd pooled_mean = Eigen::VectorXd::Zero(K);
    Eigen::MatrixXd pooled_second = Eigen::MatrixXd::Zero(K, K);
    for (int r = 0; r < R; ++r) {
        pooled_mean += mean(r) / R;
        // Second moments are averaged rather than covariances, so that differences between the
        // raters' means enter the pooled covariance. Means 0 and 1 with unit variances give (1 +
        // 2) / 2 - 0.25 = 1.25.
        pooled_second += (block(r, r) + mean(r) * mean(r).transpose()) / R;
    }
    const Eigen::MatrixXd pooled_cov = pooled_second - pooled_mean * pooled_mean.transpose();
    // The difference of two independent draws has mean zero and twice the pooled covariance, hence
    // the factor 2 and no mean term.
    const double pooled = 2.0 * (Ws * pooled_cov).trace();
    return {1.0 - observed / specific, 1.0 - observed / pooled, 1.0 - observed / c};
}

// Saturated parameters (means, vech of Sigma) to mu and Sigma.
void unpack(const Eigen::VectorXd& theta, int L, Eigen::VectorXd& mu, Eigen::MatrixXd& Sigma) {
    const Eigen::MatrixXi V = detail::make_vech_index(L);
    mu = theta.head(L);
    Sigma.resize(L, L);
    for (int j = 0; j < L; ++j) {
        // V is symmetric, so both triangles are filled from one slot. A step in an off-diagonal
        // parameter therefore moves both entries of Sigma, which the central differences rely on.
        for (int k = 0; k < L; ++k) Sigma(j, k) = theta[L + V(j, k)];
    }
}

Eigen::VectorXd pack(const Eigen::VectorXd& mu, const Eigen::MatrixXd& Sigma) {
    const int L = static_cast<int>(mu.size());
    const Eigen::MatrixXi V = detail::make_vech_index(L);
    // L means plus L (L + 1) / 2 covariances: 9 entries for L = 3, 27 for L = 6.
    Eigen::VectorXd theta(L + L * (L + 1) / 2);
    theta.head(L) = mu;
    for (int k = 0; k < L; ++k) {
        // Only the lower triangle is read, so Sigma has to be symmetric for unpack to restore it.
        for (int j = k; j < L; ++j) theta[L + V(j, k)] = Sigma(j, k);
    }
    return theta;
}

// psi = scores I^-1 g', with g the gradient of the definitions above taken by
// central differences: nothing of the estimator's own gradient is used.
Eigen::MatrixXd influence_by_definition(const Eigen::MatrixXd& ratings, const Eigen::MatrixXd& Ws,
                                        double c, const EmOptions& options) {
    // The parameters are treated below as the free means and a free covariance matrix. The options
    // must therefore select the saturated model with free means, as a restricted fit would need
    // its restrictions carried into the gradient and information.
    auto fit = value_of(detail::fit_normal_em(ratings, options.max_iter, options.tol,
                                              options.covariance, options.mean, options.components));
    const int L = static_cast<int>(fit.mu.size());
    const Eigen::MatrixXi V = detail::make_vech_index(L);
    const Eigen::VectorXd theta = pack(fit.mu, fit.Sigma);
    Eigen::MatrixXd g(3, theta.size());
    for (Eigen::Index p = 0; p < theta.size(); ++p) {
        // Central differences have an error of order h squared, about 1e-10 here, while rounding
        // error grows as h shrinks.
        const double h = 1e-5;
        Eigen::VectorXd up = theta, down = theta;
        up[p] += h;
        down[p] -= h;
        Eigen::VectorXd mu;
        Eigen::MatrixXd Sigma;
        unpack(up, L, mu, Sigma);
        const Eigen::Vector3d k_up = kappas_by_definition(mu, Sigma, Ws, c);
        unpack(down, L, mu, Sigma);
        g.col(p) = (k_up - kappas_by_definition(mu, Sigma, Ws, c)) / (2.0 * h);
    }
    const Eigen::MatrixXd scores =
        value_of(detail::compute_normal_scores(fit.mu, fit.Sigma, fit.data, fit.patterns, V));
    const Eigen::MatrixXd info = value_of(detail::compute_normal_information(
        fit.mu, fit.Sigma, fit.patterns, V, static_cast<int>(fit.data.rows()), L));
    // Subjects by parameters, times parameters by 3, gives one influence row per subject. The
    // information is averaged over subjects, so no further factor n is needed.
    return scores * info.fullPivLu().solve(g.transpose());
}

// Points with mean (0, 0), unit variances and covariance 0.5 (divisor n).
Eigen::MatrixXd unit_correlated_points() {
    // The squares are 1.5 and 0.5, so each column has variance (3 + 1) / 4 = 1 and the covariance
    // is (3 - 1) / 4 = 0.5.
    const double p = std::sqrt(1.5);
    const double q = std::sqrt(0.5);
    return rows({{p, p}, {-p, -p}, {q, -q}, {-q, q}});
}

TEST(NormalFiml, WorkedValuesOfTwoRaters) {
    Eigen::MatrixXd x = unit_correlated_points();
    // The points 0 and 2 have variance 1 with divisor 2, and the chance scale is twice that, c =
    // 2. Observed disagreement is 1 and all three chance forms are 2, so each coefficient is 1 -
    // 1/2.
    const auto centred = value_of(estimate_quadratic_normal_fiml(x, vec({0, 2}), EmOptions{}));
    EXPECT_LT((centred.estimates - vec({0.5, 0.5, 0.5})).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((centred.mu - vec({0, 0})).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((centred.Sigma - rows({{1, 0.5}, {0.5, 1}})).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_TRUE(centred.converged);
    EXPECT_EQ(centred.iterations, 2);
    EXPECT_EQ(centred.null_frac.size(), 0);
    EXPECT_EQ(centred.se_cutoff_ratio.size(), 0);

    // Moving one rater's mean by 1 raises observed disagreement to 2. The chance forms become 3,
    // 2.5 and the unchanged 2, which gives 1/3, 0.2 and 0.
    x.col(1).array() += 1.0;
    const auto shifted = value_of(estimate_quadratic_normal_fiml(x, vec({0, 2}), EmOptions{}));
    EXPECT_LT((shifted.estimates - vec({1.0 / 3.0, 0.2, 0.0})).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(NormalFiml, CompleteDataGiveTheMomentEstimator) {
    // A missing share of 0 makes the data complete, the case in which the normal likelihood and
    // the moment estimator share the same means and divisor-n covariances.
    const Eigen::MatrixXd x = normal_ratings(40, 4, 1, 0.0, 7);
    const Eigen::VectorXd scale = vec({1, 2, 3, 4, 5, 6, 7});
    const auto fiml = value_of(estimate_quadratic_normal_fiml(x, scale, EmOptions{}));
    const auto moment = value_of(research::estimate_quadratic(x, scale));
    EXPECT_LT(relative_gap(fiml.estimates, moment.estimates), 1e-10);
    EXPECT_LT(relative_gap(fiml.vcov, moment.vcov), 1e-9);
    EXPECT_LT(relative_gap(fiml.psi, moment.psi), 1e-9);
    // The shortcut and the likelihood path agree on complete data. A mean code
    // outside the table is fitted as the free mean but takes the likelihood path.
    const auto through_information = value_of(estimate_quadratic_normal_fiml(
        x, scale, tight_options(CovarianceModel::saturated, /*mean=*/7)));
    EXPECT_LT(relative_gap(through_information.psi, fiml.psi), 1e-6);
}

TEST(NormalFiml, InfluenceIsScoresTimesInverseInformationTimesGradient) {
    // With a quarter as the base missing share the data are incomplete, so the influence values
    // depend on the pattern of ratings and not on a complete-data formula.
    const Eigen::MatrixXd x = normal_ratings(150, 3, 1, 0.25, 11);
    const EmOptions options = tight_options();
    const double c = 4.0;
    const auto e = value_of(detail::estimate_quadratic_from_normal_fit(x, options, c));
    const Eigen::MatrixXd expected = influence_by_definition(x, Eigen::MatrixXd::Ones(1, 1), c, options);
    // The tolerance here allows for the numerical gradient. The estimates below need no
    // differentiation and are held to 1e-12.
    EXPECT_LT(relative_gap(e.psi, expected), 1e-6);
    EXPECT_LT(relative_gap(e.estimates, kappas_by_definition(e.mu, e.Sigma, Eigen::MatrixXd::Ones(1, 1), c)),
              1e-12);
    testing::expect_vcov_from_psi({e.estimates, e.vcov, e.psi, {}, {}});
}

TEST(NormalFiml, InfluenceMatchesRefitJackknife) {
    const Eigen::MatrixXd x = normal_ratings(200, 3, 1, 0.2, 5);
    // Explicit points keep the chance scale fixed over all refits. An empty scale would take it
    // from the range of the ratings, which changes when a subject holding the minimum or maximum
    // is deleted, and psi holds c constant.
    const Eigen::VectorXd scale = vec({1, 4, 7, 10, 13, 16, 19});
    for (const auto& [covariance, mean, label] :
         {std::tuple{CovarianceModel::saturated, MeanModel::free, "saturated"},
          std::tuple{CovarianceModel::variance_components, MeanModel::free, "components"},
          std::tuple{CovarianceModel::variance_components, MeanModel::common, "common mean"}}) {
        const EmOptions options = tight_options(covariance, mean);
        expect_influence_matches_jackknife(
            x, [&](const Eigen::MatrixXd& y) { return estimate_quadratic_normal_fiml(y, scale, options); },
            label);
    }
}

TEST(NormalFiml, VarianceComponentsWithCommonMeanOnCompleteData) {
    // Closed-form ML fit: the grand mean, and the centred covariance projected
    // onto compound symmetry.
    const Eigen::MatrixXd x = normal_ratings(30, 3, 1, 0.0, 3);
    // Scale points 0 and 20 have variance 100, so the chance scale is 200, the value handed to
    // kappas_by_definition below.
    const auto e = value_of(estimate_quadratic_normal_fiml(
        x, vec({0, 20}), tight_options(CovarianceModel::variance_components, MeanModel::common)));
    const double grand = x.mean();
    // Centring on the grand mean instead of each rater's own leaves differences between raters'
    // means in S, as the common-mean model requires.
    const Eigen::MatrixXd centred = x.array() - grand;
    const Eigen::MatrixXd S = centred.transpose() * centred / 30.0;
    const double diagonal = S.trace() / 3.0;
    // S holds 3 diagonal and 6 off-diagonal entries. Compound symmetry replaces each group by its
    // average.
    const double off = (S.sum() - S.trace()) / 6.0;
    Eigen::MatrixXd expected = Eigen::MatrixXd::Constant(3, 3, off);
    expected.diagonal().setConstant(diagonal);
    EXPECT_LT((e.mu.array() - grand).abs().maxCoeff(), 1e-9);
    EXPECT_LT(relative_gap(e.Sigma, expected), 1e-8);
    EXPECT_LT(relative_gap(e.estimates,
                           kappas_by_definition(e.mu, e.Sigma, Eigen::MatrixXd::Ones(1, 1), 200.0)),
              1e-12);
}

TEST(NormalFiml, SubjectsWithoutRatingsAreDropped) {
    Eigen::MatrixXd x = normal_ratings(30, 3, 1, 0.2, 9);
    const auto base = value_of(estimate_quadratic_normal_fiml(x, Eigen::VectorXd(), EmOptions{}));
    Eigen::MatrixXd padded(31, 3);
    // The extra row goes in after the tenth subject, so the comparison with base also checks that
    // the kept subjects stay in order. NaN and both infinities must count as missing.
    padded << x.topRows(10), rows({{kMissing, kInf, -kInf}}), x.bottomRows(20);
    // With an empty scale the range of the ratings sets the chance scale, so the infinities of the
    // dropped row must stay out of that range too.
    const auto e = value_of(estimate_quadratic_normal_fiml(padded, Eigen::VectorXd(), EmOptions{}));
    EXPECT_EQ(e.psi.rows(), 30);
    EXPECT_LT(relative_gap(e.psi, base.psi), 1e-12);
    EXPECT_LT(relative_gap(e.vcov, base.vcov), 1e-12);
}

TEST(NormalFiml, ChanceScale) {
    // 1 - kappa_3 is the observed disagreement over c, so (1 - kappa_3) c is
    // the same whatever c is.
    Eigen::MatrixXd x = normal_ratings(40, 3, 1, 0.2, 21);
    x(3, 1) = kInf;  // missing, not the top of the range
    // The range is rebuilt here from finite entries only, because one NaN or infinity would spoil
    // the expected chance scale.
    double lowest = HUGE_VAL;
    double highest = -HUGE_VAL;
    for (const double v : std::vector<double>(x.data(), x.data() + x.size())) {
        if (std::isfinite(v)) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }
    const double range = highest - lowest;
    auto observed = [&](const Eigen::VectorXd& scale, double c) {
        const auto e = value_of(estimate_quadratic_normal_fiml(x, scale, EmOptions{}));
        return (1.0 - e.estimates[2]) * c;
    };
    // The chance scale is twice the divisor-n variance of the points. For 1 and 2 that is 2 * 0.25
    // = 0.5, and for 1 to 5 it is 2 * 2 = 4.
    const double reference = observed(vec({1, 2}), 0.5);
    EXPECT_NEAR(observed(vec({1, 2, 3, 4, 5}), 4.0), reference, 1e-9);
    // Without points the scale counts as uniform over the observed range: variance range^2 / 12,
    // doubled to range^2 / 6.
    EXPECT_NEAR(observed(Eigen::VectorXd(), range * range / 6.0), reference, 1e-9);
    // Points whose chance overflows in the ratings' unit: full agreement,
    // exactly, and no influence.
    for (const Eigen::VectorXd& wide : {vec({0, 1e160}), vec({-1.6e308, 1.7e308})}) {
        const auto e = value_of(estimate_quadratic_normal_fiml(x, wide, EmOptions{}));
        EXPECT_EQ(e.estimates[2], 1.0);
        EXPECT_TRUE((e.psi.col(2).array() == 0.0).all());
        EXPECT_TRUE((e.vcov.col(2).array() == 0.0).all() && (e.vcov.row(2).array() == 0.0).all());
    }

    // Every observed rating is 2, so the range is 0 and no chance scale can be derived from it.
    const Eigen::MatrixXd flat = rows({{2, 2}, {2, kMissing}});
    for (const auto& [ratings, scale, label] : {
             // Each case leaves no usable chance scale. The points 1 and 1 + 1e-6, for instance,
             // give 2 * (5e-7)^2 = 5e-13, below the 1e-9 limit.
             std::tuple{x, vec({3}), "one scale point"},
             std::tuple{x, vec({1, kMissing}), "non-finite scale point"},
             std::tuple{x, vec({1, 1 + 1e-6}), "chance scale below 1e-9"},
             std::tuple{flat, Eigen::VectorXd(), "no spread"},
             std::tuple{Eigen::MatrixXd(0, 3), Eigen::VectorXd(), "no rows"},
             std::tuple{rows({{kMissing, kInf}}), Eigen::VectorXd(), "no finite rating"},
         }) {
        EXPECT_EQ(error_of(estimate_quadratic_normal_fiml(ratings, scale, EmOptions{})),
                  Error::invalid_argument)
            << label;
    }
    // The fit judges the rest.
    EXPECT_EQ(error_of(estimate_quadratic_normal_fiml(
                  x, vec({1, 2}), tight_options(CovarianceModel::saturated, MeanModel::common))),
              Error::invalid_argument);
}

// Complete points with ML covariance C and one subject seen only by rater 0,
// at the mean: the ML fit keeps the regression of rater 1 on rater 0 and
// shrinks var(rater 0) by n / (n + 1). C is chosen so that the fit is target.
Eigen::MatrixXd data_fitting(const Eigen::Matrix2d& target) {
    // Must equal the number of complete rows in white. The fifth subject makes the divisor for
    // rater 0 n + 1.
    const double n = 4.0;
    // Inflated by 5/4 in advance, since the subject at the mean adds nothing to the sum of squares
    // but raises the divisor: 4 v0 / 5 is target(0, 0) again.
    const double v0 = target(0, 0) * (n + 1.0) / n;
    const double beta = target(0, 1) / target(0, 0);
    // The variance of rater 1 left after regression on rater 0. It must be positive for the
    // Cholesky factor of C below, so target has to be positive definite.
    const double residual = target(1, 1) - beta * beta * target(0, 0);
    Eigen::Matrix2d C;
    C << v0, beta * v0, beta * v0, residual + beta * beta * v0;
    const Eigen::Matrix2d root = C.llt().matrixL();
    const double s = std::sqrt(2.0);
    // The columns have mean 0, variance (2 + 2) / 4 = 1 and no covariance, so multiplying by the
    // transposed root yields covariance C exactly, up to rounding.
    Eigen::MatrixXd white = rows({{s, 0}, {-s, 0}, {0, s}, {0, -s}});
    Eigen::MatrixXd x(5, 2);
    x.topRows(4) = white * root.transpose();
    x.row(4) << 0.0, kMissing;
    return x;
}

// Subjects without a single rater: refused under every model, and nothing
// reads a row of the empty ratings on the way.
TEST(NormalFiml, RatingsWithoutRatersAreRefusedUnderEveryModel) {
    // Five subjects but zero columns: there are rows to count, yet no rating to read in them.
    const Eigen::MatrixXd none(5, 0);
    for (const std::int32_t covariance : {CovarianceModel::saturated, CovarianceModel::variance_components}) {
        for (const std::int32_t mean : {MeanModel::free, MeanModel::common}) {
            EmOptions options;
            options.covariance = covariance;
            options.mean = mean;
            EXPECT_TRUE(holds_error(estimate_quadratic_normal_fiml(none, Eigen::VectorXd(), options)));
        }
    }
}

TEST(NormalFiml, NearlySingularFittedCovariance) {
    const double angle = 0.3;
    Eigen::Matrix2d rotation;
    // The rotation spreads the small eigenvalue over both raters, so neither variance looks small
    // and near-singularity shows only in the matrix as a whole.
    rotation << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
    auto fitted_with = [&](double small) {
        const Eigen::Matrix2d target =
            rotation * Eigen::Vector2d(1.0, small).asDiagonal() * rotation.transpose();
        // The largest eigenvalue is 1, so small is also the ratio of the two. The subject with one
        // rating keeps the data incomplete and the fit on the likelihood path.
        return estimate_quadratic_normal_fiml(data_fitting(target), vec({0, 3}), tight_options());
    };
    // The two calls bracket the limit: 2e-5 is refused and 4e-5 is accepted. A change to the limit
    // has to keep it between them.
    EXPECT_EQ(error_of(fitted_with(2e-5)), Error::singular_covariance);
    const auto e = value_of(fitted_with(4e-5));
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(e.Sigma);
    // Eigenvalues come in increasing order, so the first is the smallest. This confirms that
    // data_fitting produced the intended covariance.
    EXPECT_NEAR(eigen.eigenvalues()[0], 4e-5, 1e-8);
    // Complete data take the shortcut and are not tested.
    Eigen::MatrixXd complete = data_fitting(rotation * Eigen::Vector2d(1.0, 1e-6).asDiagonal() *
                                            rotation.transpose());
    // Dropping the fifth row leaves complete data whose covariance is even closer to singular than
    // the case refused above.
    EXPECT_TRUE(std::holds_alternative<NormalFimlEstimation>(
        estimate_quadratic_normal_fiml(complete.topRows(4), vec({0, 3}), tight_options())));
}

TEST(NormalFiml, DesignOfVarianceComponents) {
    // G is shared by the raters and E belongs to one rater, so a variance such as sigma_00 takes G
    // + E while the covariance sigma_10 takes G alone.
    const Eigen::MatrixXd Z = detail::build_variance_components_design(2, MeanModel::free, 1);
    // Rows mu_0, mu_1, sigma_00, sigma_10, sigma_11; columns mu_0, mu_1, G, E.
    EXPECT_EQ(Z, rows({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 1, 1}}));
    // A component count of 0 gives the same design as 1.
    EXPECT_EQ(detail::build_variance_components_design(2, MeanModel::free, 0), Z);

    // Z maps (means, vech G, vech E) to the saturated parameters of
    // J_R (x) G + I_R (x) E, with one mean per component under the common mean.
    const int R = 3;
    const int K = 2;
    const Eigen::MatrixXd G = rows({{0.7, 0.2}, {0.2, 0.4}});
    const Eigen::MatrixXd E = rows({{1.5, -0.3}, {-0.3, 0.9}});
    const Eigen::VectorXd m = vec({4.0, -1.0});
    Eigen::MatrixXd Sigma(R * K, R * K);
    const Eigen::VectorXd mu = m.replicate(R, 1);
    for (int r = 0; r < R; ++r) {
        // The explicit matrix gives both branches of the conditional one type, as G + E by itself
        // is an unevaluated Eigen expression.
        for (int s = 0; s < R; ++s) Sigma.block(r * K, s * K, K, K) = r == s ? Eigen::MatrixXd(G + E) : G;
    }
    Eigen::VectorXd components(2 + 3 + 3);
    // The lower triangles go in column by column, the order in which the design expects them.
    components << m, G(0, 0), G(1, 0), G(1, 1), E(0, 0), E(1, 0), E(1, 1);
    const Eigen::MatrixXd common = detail::build_variance_components_design(R * K, MeanModel::common, K);
    // Six means and 6 * 7 / 2 = 21 covariances give the rows; two common means and three entries
    // each for G and E give the columns.
    ASSERT_EQ(common.rows(), 6 + 21);
    ASSERT_EQ(common.cols(), 8);
    // Exact comparison works because each parameter is a mean, an entry of G, or one entry of G
    // plus one of E, added just as in Sigma.
    EXPECT_EQ(common * components, pack(mu, Sigma));

    const Eigen::MatrixXd free = detail::build_variance_components_design(R * K, MeanModel::free, K);
    // Each rater now has their own two means, so 6 means and 6 covariance parameters make 12
    // columns.
    ASSERT_EQ(free.cols(), 12);
    Eigen::VectorXd with_means(12);
    with_means << mu, components.tail(6);
    EXPECT_EQ(free * with_means, pack(mu, Sigma));
}

}  // namespace
}  // namespace zentroval
