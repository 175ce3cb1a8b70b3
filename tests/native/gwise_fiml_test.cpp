/*
 * Tests the g-wise coefficients computed from a likelihood fit by EM, which accepts missing
 * ratings coded -1. Complete data must reproduce the moment estimator, and two raters must
 * reproduce the weighted likelihood estimator, in estimates, covariance and influence values
 * alike. The remaining tests cover ratings that all fall in one cell and the order in which errors
 * are reported: arguments, then coverage of the rater subsets, then the fit, then the tuple
 * budget.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>

#include "gwise_test_helpers.h"
#include "likelihood/categorical_fiml.h"
#include "likelihood/gwise_fiml.h"
#include "loss/agreement_weights.h"
#include "loss/gwise_distance.h"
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

TEST(GwiseFiml, CompleteDataEqualsTheMomentEstimators) {
    const Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(200, 4, 3, 0.0, 7);
    for (int g : {2, 3, 0}) {
        for (const auto& distance : {hubert(3), nominal(3)}) {
            const GwiseOptions options{g, kLimit};
            const Estimation fiml = value_of(estimate_fiml_gwise(x, distance, EmOptions{}, options));
            const Estimation complete = value_of(research::estimate_gwise(x, distance, options));
            // The tolerance is wider than in the purely algebraic comparisons because one side
            // comes from an iterative fit.
            zentroval::testing::expect_same_estimation(fiml, complete, 1e-6,
                                                       "g = " + std::to_string(g));
            // The likelihood estimator fills one diagnostic entry per coefficient, whereas the
            // moment estimators leave both vectors empty.
            EXPECT_EQ(fiml.null_frac.size(), 2);
            EXPECT_EQ(fiml.se_cutoff_ratio.size(), 2);
            zentroval::testing::expect_vcov_from_psi(fiml);
        }
    }
}

// With two raters and g = 2 the Hubert distance is the identity
// disagreement: the weighted likelihood estimator's first two coefficients.
TEST(GwiseFiml, TwoRatersWithMissingMatchWeightedFiml) {
    const Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(300, 2, 3, 0.2, 13);
    const Eigen::MatrixXd identity = value_of(loss::identity_weights(3));
    const Estimation weighted = value_of(estimate_fiml(x, identity, EmOptions{}));
    // With two raters, g = 0 resolves to 2, so both passes must give the same numbers.
    for (int g : {2, 0}) {
        const Estimation gwise =
            value_of(estimate_fiml_gwise(x, hubert(3), EmOptions{}, GwiseOptions{g, kLimit}));
        EXPECT_LT((gwise.estimates - weighted.estimates.head(2)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((gwise.vcov - weighted.vcov.topLeftCorner(2, 2)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((gwise.psi - weighted.psi.leftCols(2)).cwiseAbs().maxCoeff(), 1e-10);
    }
}

TEST(GwiseFiml, OneCellSupportGivesNaNWithZeroVariance) {
    const Eigen::MatrixXi same = Eigen::MatrixXi::Constant(5, 3, 1);
    const Estimation e =
        value_of(estimate_fiml_gwise(same, nominal(2), EmOptions{}, GwiseOptions{0, kLimit}));
    // With one category in use, observed and chance disagreement are both 0, so the ratio is
    // undefined. The zero tolerance below demands exact zeros in the covariance and influence
    // values, not NaN.
    EXPECT_TRUE(std::isnan(e.estimates[0]) && std::isnan(e.estimates[1]));
    EXPECT_TRUE(e.vcov.isZero(0.0) && e.psi.isZero(0.0));
    EXPECT_TRUE(e.null_frac.isZero(0.0));
    EXPECT_TRUE(e.se_cutoff_ratio.isOnes(0.0));
}

TEST(GwiseFiml, ErrorsComeInOrder) {
    Eigen::MatrixXi x = zentroval::testing::latent_class_ratings(40, 3, 3, 0.1, 3);
    const auto run = [](const Eigen::MatrixXi& m, int g, std::int64_t limit, EmOptions em = {}) {
        return estimate_fiml_gwise(m, hubert(3), em, GwiseOptions{g, limit});
    };
    EXPECT_EQ(error_of(run(x, 1, kLimit)), Error::invalid_argument);
    EXPECT_EQ(error_of(run(x, 4, kLimit)), Error::invalid_argument);
    EXPECT_EQ(error_of(estimate_fiml_gwise(x, loss::GwiseCategoricalDistance{3, nullptr},
                                           EmOptions{}, GwiseOptions{2, kLimit})),
              Error::invalid_argument);
    // The budget is tested after the fit: a fit that fails wins.
    EmOptions one_step;
    one_step.max_iter = 1;
    // Three raters and three categories give 3^3 = 27 tuples, so a limit of 26 fails and 27 is the
    // smallest that passes.
    EXPECT_EQ(error_of(run(x, 3, 26)), Error::not_supported);
    EXPECT_TRUE(std::holds_alternative<Estimation>(run(x, 3, 27)));
    EXPECT_EQ(error_of(run(x, 3, 26, one_step)), Error::em_not_converged);
    EXPECT_EQ(error_of(run(x, 3, 0, one_step)), Error::em_not_converged);

    // Rater 2 never meets rater 0: refused before any EM work.
    Eigen::MatrixXi apart = x;
    for (int i = 0; i < apart.rows(); ++i) {
        // Blanking rater 2 wherever rater 0 is present leaves the pair (0,2) without a shared
        // subject. The one-step options would make a fit fail with em_not_converged, so
        // not_identified shows that coverage is tested first.
        if (apart(i, 0) != -1) apart(i, 2) = -1;
    }
    EXPECT_EQ(error_of(run(apart, 2, kLimit, one_step)), Error::not_identified);
    Eigen::MatrixXi silent = x;
    silent.col(1).setConstant(-1);
    EXPECT_EQ(error_of(run(silent, 2, kLimit)), Error::not_identified);

    // A code past the categories is found by the pattern step, before the check.
    silent(0, 0) = 3;
    // Rater 1 is still absent everywhere, so both errors apply and invalid_argument must win.
    EXPECT_EQ(error_of(run(silent, 2, kLimit)), Error::invalid_argument);

    // One category and many raters: more subsets than the limit, refused at once.
    const Eigen::MatrixXi wide = Eigen::MatrixXi::Zero(3, 40);
    // One category gives 1^20 = 1 tuple, well within the limit, so it is the count of C(40, 20)
    // rater subsets that causes the refusal.
    EXPECT_EQ(error_of(estimate_fiml_gwise(wide, hubert(1), EmOptions{}, GwiseOptions{20, 2000000})),
              Error::not_supported);
}

}  // namespace
