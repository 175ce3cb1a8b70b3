/*
 * Checks the EM-based agreement estimator on matrices of category codes, with a row per subject, a
 * column per rater and -1 for a missing rating. Reference values come from hand arithmetic, from
 * the moment estimator on complete data, from finite differences and from refits without single
 * subjects. The jackknife test spells out the stages a fit passes through: response patterns, EM,
 * information, then coefficients with their psi and vcov. The remaining tests compare the entry
 * for many weight matrices with separate calls and pin which error wins when an input has several
 * faults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "likelihood/categorical_fiml.h"
#include "likelihood/gwise_fiml.h"
#include "loss/gwise_distance.h"
#include "loss/agreement_weights.h"
#include "moment/categorical_moments.h"
#include "gwise_test_helpers.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::identity;
using testing::error_of;
using testing::latent_class_ratings;
using testing::value_of;
using testing::vec;

// Unwraps the weight matrix that a builder gives for category scores 1, 2, ..., K. Taking the
// builder as a function pointer lets a test list several weightings in a table.
Eigen::MatrixXd scored(loss::Weights (*builder)(int, const loss::Scores&), int K) {
    return value_of(builder(K, Eigen::VectorXd::LinSpaced(K, 1, K)));
}

Eigen::MatrixXi two_rater_example() {
    Eigen::MatrixXi ratings(4, 2);
    ratings << 0, 0, 1, 1, 0, 1, 0, 0;
    return ratings;
}

// With identity weights a disagreement counts 1, and one subject in four disagrees, so Do = 1/4.
// The raters use category 0 with shares 3/4 and 1/2, so their own margins give chance 1/2 and a
// coefficient of 1 - (1/4)/(1/2) = 0.5. Pooled shares 5/8 and 3/8 give chance 15/32 and 1 - 8/15 =
// 7/15. Uniform chance is 1/2 and gives 0.5 again.
TEST(CategoricalFiml, TwoRaterExampleByHand) {
    const auto fit = value_of(estimate_fiml(two_rater_example(), identity(2), EmOptions{}));
    EXPECT_NEAR(fit.estimates[0], 0.5, 1e-14);
    EXPECT_NEAR(fit.estimates[1], 7.0 / 15.0, 1e-14);
    EXPECT_NEAR(fit.estimates[2], 0.5, 1e-14);
    // Complete data: each influence value is the coefficient's gradient at the
    // subject's cell minus its mean under the fitted proportions.
    Eigen::MatrixXd psi(4, 3);
    // The first and last subjects share the cell (0, 0), so their rows are equal. Each column sums
    // to zero, as centred influence values must.
    psi << 0.25, 8.0 / 25.0, 0.5,  //
        0.75, 8.0 / 9.0, 0.5,      //
        -1.25, -344.0 / 225.0, -1.5,  //
        0.25, 8.0 / 25.0, 0.5;
    EXPECT_LT((fit.psi - psi).cwiseAbs().maxCoeff(), 1e-13);
    // The covariance is psi'psi / n^2 with n = 4: the squares in the first column sum to 2.25, and
    // 2.25 / 16 = 0.140625.
    EXPECT_NEAR(fit.vcov(0, 0), 0.140625, 1e-14);
    EXPECT_NEAR(fit.vcov(2, 2), 0.1875, 1e-14);
    EXPECT_NEAR(fit.vcov(0, 2), 0.15625, 1e-14);
    EXPECT_LT((fit.vcov - psi.transpose() * psi / 16.0).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT(fit.null_frac.cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_TRUE(fit.se_cutoff_ratio.isOnes(0));
}

TEST(CategoricalFiml, CompleteDataGiveTheAvailableCaseEstimator) {
    struct Case {
        int R;
        int K;
        loss::Weights (*builder)(int, const loss::Scores&);
    };
    for (const Case c : {Case{2, 3, loss::quadratic_weights}, Case{3, 3, loss::linear_weights},
                         Case{4, 3, loss::circular_weights}, Case{3, 4, loss::bipolar_weights}}) {
        // The fourth argument is 0.0 here because the two estimators are expected to coincide on
        // complete ratings; the seed varies with the number of raters.
        const Eigen::MatrixXi ratings = latent_class_ratings(300, c.R, c.K, 0.0, 40 + c.R);
        const Eigen::MatrixXd W = scored(c.builder, c.K);
        const auto fiml = value_of(estimate_fiml(ratings, W, EmOptions{}));
        const auto moments = value_of(research::estimate_available(ratings, W));
        // Covariance entries shrink with the number of subjects, so their tolerance is taken
        // relative to the largest one instead of as an absolute bound.
        const double scale = moments.vcov.cwiseAbs().maxCoeff();
        EXPECT_LT((fiml.estimates - moments.estimates).cwiseAbs().maxCoeff(), 1e-12) << c.R;
        EXPECT_LT((fiml.vcov - moments.vcov).cwiseAbs().maxCoeff(), 1e-10 * scale) << c.R;
        EXPECT_LT((fiml.psi - moments.psi).cwiseAbs().maxCoeff(), 1e-9) << c.R;
    }
}

TEST(CategoricalFiml, ChanceTermsAndGradientsFromTheirDefinitions) {
    // Three raters, an asymmetric disagreement matrix and a hand-made fit.
    detail::CategoricalEmFit fit;
    fit.category_count = 3;
    fit.rater_count = 3;
    // A cell number holds the three codes as base-3 digits with the first rater most significant.
    // Cell 16 = 1*9 + 2*3 + 1 is therefore (1, 2, 1). The list runs parallel to the probabilities,
    // which sum to 1.
    fit.support = {0, 5, 11, 16, 26};
    fit.probabilities = vec({0.3, 0.1, 0.25, 0.15, 0.2});
    Eigen::MatrixXd W(3, 3);
    W << 1, 0.2, 0.7, 0.5, 1, 0.1, 0.9, 0.4, 1;
    const Eigen::MatrixXd D = (1.0 - W.array()).matrix();
    const auto codes = [](std::uint64_t cell) {
        return std::array<int, 3>{int(cell / 9), int(cell / 3 % 3), int(cell % 3)};
    };
    // E_r sums over rater pairs a < b and pairs of cells drawn independently.
    auto chances = [&](const Eigen::VectorXd& pi) {
        double rater = 0, pooled = 0;
        for (std::size_t s = 0; s < fit.support.size(); ++s) {
            for (std::size_t t = 0; t < fit.support.size(); ++t) {
                const auto cs = codes(fit.support[s]), ct = codes(fit.support[t]);
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        // Pooled chance averages over the nine ordered rater pairs, a == b
                        // included, while the rater-specific sum below keeps the three pairs a <
                        // b. D is not symmetric, so the first cell's code must stay the row index.
                        pooled += pi[s] * pi[t] * D(cs[a], ct[b]) / 9.0;
                        if (a < b) rater += pi[s] * pi[t] * D(cs[a], ct[b]) / 3.0;
                    }
                }
            }
        }
        return std::array<double, 2>{rater, pooled};
    };
    const auto terms = detail::compute_tuple_chance_terms(fit, W);
    const auto exact = chances(fit.probabilities);
    EXPECT_NEAR(terms.rater_chance, exact[0], 1e-15);
    EXPECT_NEAR(terms.pooled_chance, exact[1], 1e-15);
    // Uniform chance ignores the fit: the entries of D sum to 3.2, so it is 3.2 / 9, zero diagonal
    // included.
    EXPECT_NEAR(terms.uniform_chance, (D.sum()) / 9.0, 1e-15);
    // Cell 11 is (1, 0, 2): pairs (1,0), (1,2), (0,2) averaged.
    EXPECT_NEAR(terms.disagreement[2], (D(1, 0) + D(1, 2) + D(0, 2)) / 3.0, 1e-15);
    // Both chances are quadratic in the probabilities, so a central difference has no truncation
    // error and the tolerance covers rounding alone. The shifted vectors no longer sum to 1, which
    // means the gradients are plain partial derivatives, not derivatives along the simplex.
    for (Eigen::Index s = 0; s < 5; ++s) {
        const double step = 1e-6;
        Eigen::VectorXd up = fit.probabilities, down = fit.probabilities;
        up[s] += step;
        down[s] -= step;
        const auto hi = chances(up), lo = chances(down);
        EXPECT_NEAR(terms.rater_gradient[s], (hi[0] - lo[0]) / (2 * step), 1e-8) << s;
        EXPECT_NEAR(terms.pooled_gradient[s], (hi[1] - lo[1]) / (2 * step), 1e-8) << s;
    }
}

// Scaling every disagreement leaves each coefficient as it is, down to chance
// disagreements far below rounding of 1.
TEST(CategoricalFiml, SmallDisagreementsGiveTheCoefficientsOfTheirScale) {
    const Eigen::MatrixXi ratings = latent_class_ratings(40, 3, 3, 0.2, 4);
    // Off-diagonal weights become 1 - 1e-8. Recovering the disagreement as 1 - W keeps only about
    // eight of its digits, which is why the comparison below uses 1e-6 and not a tolerance near
    // machine precision.
    const Eigen::MatrixXd W =
        Eigen::MatrixXd::Ones(3, 3) - 1e-8 * (Eigen::MatrixXd::Ones(3, 3) - identity(3));
    const auto small = value_of(estimate_fiml(ratings, W, EmOptions{}));
    const auto whole = value_of(estimate_fiml(ratings, identity(3), EmOptions{}));
    ASSERT_TRUE(whole.estimates.allFinite());
    EXPECT_TRUE(small.estimates.isApprox(whole.estimates, 1e-6));
}

// psi follows refits without each subject, on either route of the
// information step; the deflated one, which large informations take, is asked
// for here explicitly.
TEST(CategoricalFiml, InfluenceValuesMatchTheJackknife) {
    const int K = 3;
    const Eigen::MatrixXi ratings = latent_class_ratings(300, 3, K, 0.2, 31);
    const Eigen::MatrixXd W = value_of(loss::linear_weights(K, vec({1, 2, 3})));
    EmOptions options;
    // Removing one subject of 300 moves the estimates very little, so EM has to stop far closer to
    // its limit than that shift, or the refit differences would mostly show stopping error.
    options.tol = 1e-12;
    for (const auto route : {detail::InformationRoute::full, detail::InformationRoute::deflated}) {
        // Runs the stages by hand, since the information step is where the route is passed in.
        // Each stage needs the earlier results: the table feeds EM, both feed the information, and
        // the coefficients use all three.
        const auto fit = [&](const Eigen::MatrixXi& x) -> Result<Estimation> {
            const auto table = value_of(detail::build_categorical_patterns(x, K));
            const auto em = value_of(detail::fit_categorical_em(table, K, options));
            const auto dual = value_of(detail::compute_dual_information(
                em, table, options, detail::InformationSpace::automatic, route));
            return detail::build_fiml_estimation(table, em, W, dual);
        };
        testing::expect_influence_matches_jackknife(
            ratings, fit, 0.1, route == detail::InformationRoute::full ? "full" : "deflated");
    }
}

TEST(CategoricalFiml, ManyWeightMatricesEqualSeparateCalls) {
    const Eigen::MatrixXi ratings = latent_class_ratings(80, 4, 3, 0.25, 21);
    // The identity matrix stands first and last so that the final check can show that a matrix's
    // position in the list does not affect its covariance.
    const std::vector<Eigen::MatrixXd> weights = {identity(3), scored(loss::quadratic_weights, 3),
                                                  scored(loss::linear_weights, 3), identity(3)};
    EmOptions options;
    options.flatten = 0.5;
    const auto many = value_of(research::estimate_fiml_many(ratings, weights, options));
    ASSERT_EQ(many.size(), weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const auto one = value_of(estimate_fiml(ratings, weights[i], options));
        // The comparisons are exact, not approximate: sharing work between matrices must not
        // change a single bit of a result.
        EXPECT_EQ(many[i].estimates, one.estimates) << i;
        EXPECT_EQ(many[i].vcov, one.vcov) << i;
        EXPECT_EQ(many[i].psi, one.psi) << i;
        EXPECT_EQ(many[i].null_frac, one.null_frac) << i;
        EXPECT_EQ(many[i].se_cutoff_ratio, one.se_cutoff_ratio) << i;
    }
    EXPECT_EQ(many[0].vcov, many[3].vcov);
}

// With one category the disagreement matrix is a single zero, so observed and chance disagreement
// are both 0 and each coefficient is 0/0. The estimates report that as NaN, while psi and vcov are
// filled with zeros.
TEST(CategoricalFiml, OneCategoryGivesNoCoefficients) {
    const Eigen::MatrixXi ratings = Eigen::MatrixXi::Zero(5, 3);
    const auto fit = value_of(estimate_fiml(ratings, identity(1), EmOptions{}));
    for (int e = 0; e < 3; ++e) EXPECT_TRUE(std::isnan(fit.estimates[e]));
    EXPECT_TRUE(fit.vcov.isZero(0));
    EXPECT_TRUE(fit.psi.isZero(0));
    EXPECT_TRUE(fit.null_frac.isZero(0));
    EXPECT_TRUE(fit.se_cutoff_ratio.isOnes(0));
}

// Several inputs carry two faults at once, so the expected error shows which check runs first.
// Reordering the checks in the estimator would change these results.
TEST(CategoricalFiml, ErrorsComeInTheirOrder) {
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        Eigen::MatrixXd weights;
        EmOptions options;
        Error expected;
    };
    Eigen::MatrixXi bad_code = two_rater_example();
    bad_code(1, 1) = 2;
    Eigen::MatrixXi silent_rater = Eigen::MatrixXi::Zero(4, 3);
    silent_rater.col(2).setConstant(-1);
    // Code 5 is outside the three categories and the last rater has no ratings. The bad code must
    // win, giving invalid_argument and not not_identified.
    Eigen::MatrixXi bad_code_and_silent = silent_rater;
    bad_code_and_silent(0, 0) = 5;
    // The first rater sees subjects 0 and 1, the second sees 2 and 3. Each has ratings, yet the
    // pair is never observed together.
    Eigen::MatrixXi disjoint = Eigen::MatrixXi::Constant(4, 2, -1);
    disjoint.col(0).head(2).setZero();
    disjoint.col(1).tail(2).setOnes();
    // Seventy raters with two categories span 2^70 cells, more than a 64-bit cell number can hold.
    // The silent last rater adds a second fault that must not be reported first.
    Eigen::MatrixXi wide = Eigen::MatrixXi::Zero(3, 70);
    wide.col(69).setConstant(-1);
    EmOptions no_iterations;
    no_iterations.max_iter = 0;
    const std::vector<Case> cases = {
        {"no subjects", Eigen::MatrixXi(0, 2), identity(2), {}, Error::invalid_argument},
        {"one rater", Eigen::MatrixXi::Zero(4, 1), identity(2), {}, Error::invalid_argument},
        {"non-square weights before codes", bad_code, Eigen::MatrixXd::Identity(2, 3), {},
         Error::dimension_mismatch},
        {"empty weights", two_rater_example(), Eigen::MatrixXd(0, 0), {}, Error::invalid_argument},
        {"code K", bad_code, identity(2), {}, Error::invalid_argument},
        {"code before observation", bad_code_and_silent, identity(3), {}, Error::invalid_argument},
        {"cell space before observation", wide, identity(2), {}, Error::not_supported},
        {"silent rater", silent_rater, identity(2), {}, Error::not_identified},
        {"disjoint raters", disjoint, identity(2), {}, Error::not_identified},
        {"no iterations", two_rater_example(), identity(2), no_iterations,
         Error::em_not_converged},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(estimate_fiml(c.ratings, c.weights, c.options)), c.expected) << c.name;
        // A list of one matrix must fail exactly as the single call does.
        EXPECT_EQ(error_of(research::estimate_fiml_many(c.ratings, {c.weights}, c.options)),
                  c.expected)
            << c.name;
    }
}

TEST(CategoricalFiml, ManyChecksItsList) {
    const Eigen::MatrixXi ratings = two_rater_example();
    EXPECT_EQ(error_of(research::estimate_fiml_many(ratings, {}, EmOptions{})),
              Error::invalid_argument);
    // The matrices are each square and cover the codes 0 and 1, so the differing sizes are what
    // gets refused.
    EXPECT_EQ(error_of(research::estimate_fiml_many(ratings, {identity(3), identity(4)},
                                                    EmOptions{})),
              Error::dimension_mismatch);
    EXPECT_EQ(error_of(research::estimate_fiml_many(Eigen::MatrixXi(0, 2), {}, EmOptions{})),
              Error::invalid_argument);
}

TEST(CategoricalFiml, ManyFailsWholeWhenALaterMatrixFails) {
    const Eigen::MatrixXi ratings = latent_class_ratings(40, 3, 3, 0.2, 5);
    Eigen::MatrixXd broken = identity(3);
    // The infinite weight passes the shape checks and turns into an infinite disagreement, so the
    // failure appears in the arithmetic. One such matrix in the middle of the list costs the
    // caller the good results around it too.
    broken(0, 1) = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(
        std::holds_alternative<Estimation>(estimate_fiml(ratings, identity(3), EmOptions{})));
    EXPECT_EQ(error_of(estimate_fiml(ratings, broken, EmOptions{})), Error::numerical_error);
    EXPECT_EQ(error_of(research::estimate_fiml_many(ratings, {identity(3), broken, identity(3)},
                                                    EmOptions{})),
              Error::numerical_error);
}

// A prune_tol that no fitted cell passes leaves no support to form the
// information or the coefficients on: every entry through the shared fit
// stops with a numerical error rather than reading an empty support.
TEST(CategoricalFiml, AFitThatKeepsNoCellIsANumericalError) {
    const Eigen::MatrixXi ratings = latent_class_ratings(40, 3, 3, 0.2, 5);
    // A default Check lets the fit go ahead, so the error seen below comes from the pruning and
    // not from identification.
    const auto identified = [] { return Check(); };
    // A probability cannot exceed 1, and a comparison with NaN is false, so each of these
    // thresholds leaves the support empty.
    for (const double prune_tol : {1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
        EmOptions options;
        options.prune_tol = prune_tol;
        const std::string label = "prune_tol " + std::to_string(prune_tol);
        EXPECT_EQ(error_of(detail::fit_fiml(ratings, 3, options, identified)), Error::numerical_error)
            << label;
        EXPECT_EQ(error_of(estimate_fiml(ratings, identity(3), options)), Error::numerical_error) << label;
        EXPECT_EQ(error_of(research::estimate_fiml_many(ratings, {identity(3)}, options)),
                  Error::numerical_error)
            << label;
        EXPECT_EQ(error_of(estimate_fiml_gwise(ratings, value_of(loss::frechet_nominal_distance(3)), options,
                                               GwiseOptions{2, 1000})),
                  Error::numerical_error)
            << label;
    }
}

}  // namespace
}  // namespace zentroval
