/*
 * Checks a diagnostic that splits the variance of the FIML estimate into contributions from the
 * eigenvalues of an information matrix. The main test runs diagnose_fiml_louis and estimate_fiml
 * on the same ratings, weights and options, requires equal variances and estimates, and then
 * checks the spectrum, the cutoff and the contributions against each other. The other tests cover
 * a single support cell, a zero cutoff, data that only one of the two functions accepts, and which
 * error is returned for bad input.
 */
#include <gtest/gtest.h>

#include <string>

#include "likelihood/categorical_fiml.h"
#include "likelihood/louis_diagnostic.h"
#include "loss/agreement_weights.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::identity;
using testing::error_of;
using testing::latent_class_ratings;
using testing::value_of;

TEST(LouisDiagnostic, VarianceEqualsTheFimlVariance) {
    struct Case {
        std::string name;
        int n, R, K;
        double missing;
        double flatten;
    };
    const std::vector<Case> cases = {
        {"two raters", 50, 2, 3, 0.3, 0},
        {"four raters", 80, 4, 2, 0.25, 0},
        {"flattened", 60, 3, 3, 0.2, 0.5},
    };
    for (const auto& c : cases) {
        const Eigen::MatrixXi ratings = latent_class_ratings(c.n, c.R, c.K, c.missing, 17);
        const Eigen::MatrixXd W =
            value_of(loss::quadratic_weights(c.K, Eigen::VectorXd::LinSpaced(c.K, 1, c.K)));
        EmOptions options;
        options.flatten = c.flatten;
        // Both calls must get the same options: flatten changes the fit, and info_rcond sets the
        // cutoff for the eigenvalues.
        const auto louis = value_of(diagnose_fiml_louis(ratings, W, options));
        const auto fiml = value_of(estimate_fiml(ratings, W, options));
        // The variance tolerance scales with the variance itself, while the estimate is compared
        // on an absolute scale.
        EXPECT_NEAR(louis.variance, fiml.vcov(0, 0), 1e-9 * fiml.vcov(0, 0)) << c.name;
        EXPECT_NEAR(louis.estimate, fiml.estimates[0], 1e-14) << c.name;
        EXPECT_EQ(louis.item_count, std::uint64_t(c.n));
        EXPECT_EQ(louis.category_count, c.K);
        EXPECT_EQ(louis.rater_count, c.R);
        // Converted to a signed index because S - 1 is compared with Eigen sizes and bounds the
        // loop below. The probabilities of S cells sum to one, which leaves S - 1 free directions.
        const auto S = Eigen::Index(louis.support_size);
        // Must be an ASSERT: the lines below read eigenvalues[0] and up to entry S - 2, so a wrong
        // size has to end the test first.
        ASSERT_EQ(louis.eigenvalues.size(), S - 1);
        EXPECT_EQ(louis.max_eigenvalue, louis.eigenvalues[0]);
        EXPECT_DOUBLE_EQ(louis.cutoff, options.info_rcond * louis.max_eigenvalue);
        int kept = 0;
        for (Eigen::Index t = 0; t < S - 1; ++t) {
            if (t > 0) {
                EXPECT_LE(louis.eigenvalues[t], louis.eigenvalues[t - 1]);
            }
            // The comparison is strict, so an eigenvalue equal to the cutoff is dropped, and a
            // dropped one must contribute exactly zero.
            const bool above = louis.eigenvalues[t] > louis.cutoff;
            kept += above;
            if (!above) {
                EXPECT_EQ(louis.contributions[t], 0.0);
            }
        }
        EXPECT_EQ(louis.kept_count, kept);
        // The dropped directions add nothing, so the kept contributions alone must make up the
        // whole variance.
        EXPECT_NEAR(louis.contributions.sum(), louis.variance, 1e-12 * louis.variance);
    }
}

TEST(LouisDiagnostic, SingleSupportCell) {
    Eigen::MatrixXi ratings(3, 2);
    // All three subjects share the pattern (0, 1), so one cell holds all the probability and no
    // free direction is left. The raters never agree and would not agree by chance either, so the
    // estimate is 0.
    ratings << 0, 1, 0, 1, 0, 1;
    const auto louis = value_of(diagnose_fiml_louis(ratings, identity(2), EmOptions{}));
    EXPECT_EQ(louis.eigenvalues.size(), 0);
    EXPECT_EQ(louis.projections.size(), 0);
    EXPECT_EQ(louis.contributions.size(), 0);
    EXPECT_EQ(louis.variance, 0.0);
    EXPECT_EQ(louis.kept_count, 0);
    EXPECT_EQ(louis.max_eigenvalue, 0.0);
    EXPECT_EQ(louis.estimate, 0.0);
    EXPECT_EQ(louis.support_size, 1u);
}

TEST(LouisDiagnostic, ZeroCutoffKeepsEveryPositiveEigenvalue) {
    const Eigen::MatrixXi ratings = latent_class_ratings(40, 3, 2, 0.3, 2);
    EmOptions options;
    // The cutoff becomes 0 times the largest eigenvalue. The strict comparison still drops
    // eigenvalues that are zero or that rounding has made negative.
    options.info_rcond = 0;
    const auto louis = value_of(diagnose_fiml_louis(ratings, identity(2), options));
    EXPECT_EQ(louis.cutoff, 0.0);
    EXPECT_EQ(louis.kept_count, int((louis.eigenvalues.array() > 0).count()));
}

TEST(LouisDiagnostic, NoObservationCheckButChanceMustBePositive) {
    // Rater 2 rated nothing: estimate_fiml refuses, the diagnostic does not.
    Eigen::MatrixXi ratings = latent_class_ratings(30, 3, 2, 0.2, 3);
    ratings.col(2).setConstant(-1);
    EXPECT_EQ(error_of(estimate_fiml(ratings, identity(2), EmOptions{})), Error::not_identified);
    EXPECT_GT(value_of(diagnose_fiml_louis(ratings, identity(2), EmOptions{})).support_size, 1u);

    // Every rating is category 1, so agreement by chance is already complete. The disagreement
    // expected by chance is then 0 and cannot serve as a divisor.
    const Eigen::MatrixXi one_category = Eigen::MatrixXi::Ones(5, 2);
    EXPECT_EQ(error_of(diagnose_fiml_louis(one_category, identity(2), EmOptions{})),
              Error::numerical_error);
}

TEST(LouisDiagnostic, ErrorsComeInTheirOrder) {
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        Eigen::MatrixXd weights;
        Error expected;
    };
    Eigen::MatrixXi bad_code = Eigen::MatrixXi::Zero(3, 2);
    // With K = 2 the valid codes are 0 and 1, so 2 is the first one out of range.
    bad_code(2, 0) = 2;
    // The non-square row also holds a bad code, so dimension_mismatch shows that the shape of the
    // weights is judged before the codes. In the cell space row, 40 raters with two categories
    // span 2^40 cells, about 1.1e12.
    const std::vector<Case> cases = {
        {"no subjects", Eigen::MatrixXi(0, 2), identity(2), Error::invalid_argument},
        {"one rater", Eigen::MatrixXi::Zero(3, 1), identity(2), Error::invalid_argument},
        {"non-square", bad_code, Eigen::MatrixXd::Identity(2, 3), Error::dimension_mismatch},
        {"empty weights", bad_code, Eigen::MatrixXd(0, 0), Error::invalid_argument},
        {"code K", bad_code, identity(2), Error::invalid_argument},
        {"cell space", Eigen::MatrixXi::Zero(3, 40), identity(2), Error::not_supported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(diagnose_fiml_louis(c.ratings, c.weights, EmOptions{})), c.expected)
            << c.name;
    }
    EmOptions no_iterations;
    // Zero iterations are not treated as a bad argument here: the run ends as one that did not
    // converge.
    no_iterations.max_iter = 0;
    EXPECT_EQ(error_of(diagnose_fiml_louis(Eigen::MatrixXi::Zero(3, 2), identity(2), no_iterations)),
              Error::em_not_converged);
}

}  // namespace
}  // namespace zentroval::detail
