/*
 * Runs the moment and likelihood estimators on simulated ratings and holds each covariance to two
 * rules: exact symmetry, and agreement with the crossproduct of the influence rows. Both sweeps go
 * through one helper, which needs only the vcov and psi of a fit. Category tables, count tables
 * and numeric ratings are built from the same seed, so a failing case can be repeated. Subject and
 * category numbers change with the seed to vary the shapes and the rounding.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/covariance.h"
#include "likelihood/categorical_fiml.h"
#include "likelihood/count_fiml.h"
#include "likelihood/gwise_fiml.h"
#include "likelihood/normal_fiml.h"
#include "likelihood/vector_normal_fiml.h"
#include "loss/gwise_distance.h"
#include "loss/agreement_weights.h"
#include "loss/continuous_loss.h"
#include "moment/categorical_moments.h"
#include "moment/continuous_moments.h"
#include "moment/count_moments.h"
#include "moment/quadratic_moments.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::value_of;

// Exact symmetry, entry by entry: callers take square roots of the diagonal
// and factor the matrix, and a rounding-level asymmetry breaks the latter.
template <class Fit>
void expect_exactly_symmetric(const Fit& fit) {
    // A fatal failure here leaves only this helper, before the loops index a matrix that is not
    // square.
    ASSERT_EQ(fit.vcov.rows(), fit.vcov.cols());
    for (Eigen::Index i = 0; i < fit.vcov.rows(); ++i) {
        for (Eigen::Index j = 0; j < i; ++j) {
            // Compared without tolerance on purpose. A NaN off the diagonal fails as well, since
            // it equals nothing.
            EXPECT_EQ(fit.vcov(i, j), fit.vcov(j, i)) << i << ", " << j;
        }
    }
    // One n averages the products of the influence rows and the other turns that into the variance
    // of a mean. In the bound, the added 1 gives small entries an absolute tolerance and leaves
    // large ones a relative one.
    const double n = static_cast<double>(fit.psi.rows());
    const Eigen::MatrixXd expected = fit.psi.transpose() * fit.psi / (n * n);
    EXPECT_LE((fit.vcov - expected).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + expected.cwiseAbs().maxCoeff()));
}

// Each subject's ratings tabulated by category.
Eigen::MatrixXi count_table(const Eigen::MatrixXi& ratings, int K) {
    // Missing ratings are -1 and are skipped, so a row may total less than the number of raters.
    // Other values must lie below K, as they index the columns.
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(ratings.rows(), K);
    for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
        for (Eigen::Index r = 0; r < ratings.cols(); ++r) {
            if (ratings(i, r) >= 0) ++counts(i, ratings(i, r));
        }
    }
    return counts;
}

TEST(SymmetricVcov, InfluenceCovarianceMirrorsOneTriangle) {
    std::mt19937 engine(3);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd psi(257, 3);
    for (Eigen::Index i = 0; i < psi.size(); ++i) psi.data()[i] = normal(engine) * 1e3;
    // The helper never reads the estimates, so zeros will do.
    expect_exactly_symmetric(Estimation{Eigen::VectorXd::Zero(3), detail::influence_covariance(psi), psi, {}, {}});
}

TEST(SymmetricVcov, EveryMomentEstimatorOnRandomData) {
    std::mt19937 engine(11);
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // Seeds 1 to 12 give 53 to 196 subjects, and K cycles through 2 to 5.
        const int n = 40 + static_cast<int>(seed) * 13;
        const int K = 2 + static_cast<int>(seed % 4);
        const Eigen::MatrixXi ratings = testing::latent_class_ratings(n, 4, K, 0.2, seed);
        const Eigen::MatrixXd weights = value_of(loss::quadratic_weights(K, Eigen::VectorXd::LinSpaced(K, 1, K)));
        const Eigen::MatrixXi counts = count_table(ratings, K);
        const Eigen::MatrixXd continuous = testing::level_ratings(n, 3, 1, 0.5, 0.37, seed);
        expect_exactly_symmetric(value_of(estimate_available_counts(counts, weights)));
        expect_exactly_symmetric(value_of(estimate_ipw(ratings, weights)));
        expect_exactly_symmetric(value_of(research::estimate_gwet(ratings, weights)));
        // The bounds are the lowest and highest rating that level_ratings can give here: level 0
        // is 0.5 and level 20 is 0.5 + 20 * 0.37 = 7.9.
        expect_exactly_symmetric(value_of(estimate_available_continuous(
            continuous, value_of(loss::quadratic_loss(0.5, 0.5 + 20 * 0.37)))));
        // Fills each missing rating with 1.0, the value of level 0, so the quadratic estimator
        // gets complete data. Level 20 is 1 + 20 * 0.25 = 6, which makes {1, 6} the ends of the
        // range.
        const Eigen::MatrixXd complete = testing::level_ratings(n, 3, 1, 1.0, 0.25, seed).unaryExpr(
            [](double x) { return std::isfinite(x) ? x : 1.0; });
        expect_exactly_symmetric(value_of(research::estimate_quadratic(complete, testing::vec({1.0, 6.0}))));
    }
}

TEST(SymmetricVcov, EveryLikelihoodEstimatorOnRandomData) {
    const EmOptions em;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const int n = 60 + static_cast<int>(seed) * 11;
        const int K = 2 + static_cast<int>(seed % 3);
        const Eigen::MatrixXi ratings = testing::latent_class_ratings(n, 4, K, 0.2, seed);
        const Eigen::MatrixXd weights = value_of(loss::quadratic_weights(K, Eigen::VectorXd::LinSpaced(K, 1, K)));
        const Eigen::MatrixXi counts = count_table(ratings, K);
        const std::string label = "seed " + std::to_string(seed);
        // Adds the seed to failures reported inside the helper, which knows only matrix positions.
        SCOPED_TRACE(label);
        // The rater number, 4 as simulated above, is passed separately because rows with missing
        // ratings total less.
        expect_exactly_symmetric(value_of(estimate_fiml_counts(counts, weights, 4, em)));
        expect_exactly_symmetric(value_of(estimate_fiml(ratings, weights, em)));
        const std::vector<Eigen::MatrixXd> schemes = {weights, Eigen::MatrixXd::Identity(K, K)};
        // One call fits both weightings, and each returned fit has to satisfy the rules by itself.
        for (const Estimation& fit : value_of(research::estimate_fiml_many(ratings, schemes, em))) {
            expect_exactly_symmetric(fit);
        }
        expect_exactly_symmetric(value_of(estimate_fiml_gwise(
            ratings, value_of(loss::frechet_nominal_distance(K)), em, GwiseOptions{3, 1000000})));
        const Eigen::MatrixXd continuous = testing::level_ratings(n, 3, 1, 0.5, 0.37, seed);
        expect_exactly_symmetric(
            value_of(estimate_quadratic_normal_fiml(continuous, Eigen::VectorXd(), em)));
        // Three raters with two components each make six columns, a rater's pair side by side; the
        // 2 and the 2 by 2 identity below must match that component count.
        const Eigen::MatrixXd vectors = testing::level_ratings(n, 3, 2, 0.5, 0.37, seed);
        expect_exactly_symmetric(value_of(estimate_vector_quadratic_normal_fiml(
            vectors, 2, Eigen::MatrixXd::Identity(2, 2), em, Eigen::VectorXd())));
    }
}

}  // namespace
}  // namespace zentroval
