/*
 * Checks the variance of linear functions of fitted cell probabilities against slower, independent
 * calculations. Ratings become a pattern table and an EM fit, compute_dual_information decomposes
 * the information of that pair, and compute_fiml_variance combines the decomposition with a
 * gradient that has one column per support cell. The first tests compare with a calculation from
 * raw ratings or with values known in advance, and the later ones compare the deflated route with
 * the full decomposition. Each decomposition goes back in with the same table and fit it was made
 * from, because its scores are indexed by their patterns and cells. The last test checks that an
 * oversized problem is refused before memory is touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "core/checked_size.h"
#include "likelihood/fiml_information.h"
#include "limited_memory.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::latent_class_ratings;
using testing::relative_gap;
using testing::value_of;

// Keeps the raw ratings beside the table and the fit, because brute_force works subject by subject
// from the ratings while the library calls read the table.
struct Fitted {
    Eigen::MatrixXi ratings;
    CategoricalPatternTable table;
    CategoricalEmFit fit;
};

// The table must exist before the EM step, which reads it, and is moved into the result only
// afterwards. Ratings are categories 0 to K - 1, with -1 for a missing one.
Fitted fitted(const Eigen::MatrixXi& ratings, int K, const EmOptions& options = EmOptions{}) {
    auto table = value_of(build_categorical_patterns(ratings, K));
    auto fit = value_of(fit_categorical_em(table, K, options));
    return {ratings, std::move(table), std::move(fit)};
}

// One row per estimated quantity and one column per support cell. The fixed seed and the
// column-by-column fill give the same matrix on each call with the same shape, so every space and
// route in a test sees equal input.
Eigen::MatrixXd random_gradient(Eigen::Index k, Eigen::Index S, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd G(k, S);
    for (Eigen::Index j = 0; j < S; ++j)
        for (Eigen::Index e = 0; e < k; ++e) G(e, j) = normal(engine);
    return G;
}

// Variance written from the definitions: one score per subject from the
// support cells that agree with its present ratings, the information as the
// sum of their outer products, and its pseudo-inverse cut at rho times the
// largest eigenvalue.
struct BruteForce {
    // k by k for a gradient of k rows.
    Eigen::MatrixXd vcov;
    // One row per subject and one column per gradient row, scaled so that psi' psi / n^2 equals
    // vcov.
    Eigen::MatrixXd psi;
    // Length of the part of each reduced gradient lying in the cut directions, as a fraction of
    // its whole length: 0 when nothing is cut away, 1 when everything is.
    Eigen::VectorXd null_frac;
    // Ratio of the standard error under a cut-off a hundred times lower to the reported one, at
    // least 1.
    Eigen::VectorXd se_cutoff_ratio;
};

// Works on subjects instead of patterns and always in the free-parameter space, so it shares none
// of the decomposition code it is compared with. It needs at least two support cells and gradient
// rows that are not constant, since it divides by the squared length of the reduced gradient.
BruteForce brute_force(const Fitted& f, const Eigen::MatrixXd& gradient, double rho) {
    const Eigen::MatrixXi& x = f.ratings;
    const Eigen::Index n = x.rows(), R = x.cols(), S = f.fit.probabilities.size();
    const int K = f.fit.category_count;
    Eigen::Index r = 0;
    // The strict comparison keeps the first of several equal maxima, the same choice the tie test
    // below expects of find_reference_cell.
    for (Eigen::Index j = 1; j < S; ++j)
        if (f.fit.probabilities[j] > f.fit.probabilities[r]) r = j;
    // J maps the free parameters to the support probabilities.
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(S, S - 1);
    // The probabilities sum to one, so the reference cell falls by whatever a free cell gains.
    // With S = 3 and r = 1 the rows of J are (1, 0), (-1, -1) and (0, 1); a counts the free
    // columns and stands still at r.
    for (Eigen::Index j = 0, a = 0; j < S; ++j) {
        if (j == r) continue;
        J(j, a) = 1;
        J(r, a) = -1;
        ++a;
    }
    // Rows start at zero and stay so for a subject that no support cell can explain.
    Eigen::MatrixXd scores = Eigen::MatrixXd::Zero(n, S - 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::VectorXd indicator = Eigen::VectorXd::Zero(S);
        for (Eigen::Index j = 0; j < S; ++j) {
            // A support entry is the cell's ratings written as a number in base K, with the last
            // rater as the lowest digit. For K = 3 and two raters, cell 5 gives 5 % 3 = 2 for the
            // last rater and then 1 for the first.
            std::uint64_t cell = f.fit.support[j];
            bool agrees = true;
            // Raters are visited from last to first because the remainder yields the lowest digit
            // first.
            for (Eigen::Index a = R - 1; a >= 0; --a) {
                const int c = int(cell % K);
                cell /= K;
                // A missing rating agrees with any category, so a subject with gaps matches
                // several cells.
                agrees = agrees && (x(i, a) == -1 || x(i, a) == c);
            }
            if (agrees) indicator[j] = 1;
        }
        // The fitted probability of what was observed for this subject: the sum over all cells
        // that agree with it.
        const double mass = indicator.dot(f.fit.probabilities);
        // The score is the derivative of log(mass) in the free parameters. The guard leaves a zero
        // row, in place of a division by zero, when all agreeing cells were pruned from the
        // support.
        if (mass > 1e-12) scores.row(i) = (J.transpose() * indicator / mass).transpose();
    }
    // This is a sum over subjects, not a mean, so its inverse is already on the scale of the
    // variance and needs no further division by n.
    const Eigen::MatrixXd info = scores.transpose() * scores;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(info);
    const Eigen::VectorXd lambda = solver.eigenvalues();
    const Eigen::MatrixXd& U = solver.eigenvectors();
    const double c = rho * lambda.maxCoeff();
    // The comparison is strict, so an eigenvalue equal to the cut-off is dropped. Both inverses
    // below use the same eigenpairs and differ only in which of them they keep.
    auto cut_inverse = [&](double cutoff) {
        Eigen::MatrixXd inverse = Eigen::MatrixXd::Zero(S - 1, S - 1);
        for (Eigen::Index i = 0; i < lambda.size(); ++i)
            if (lambda[i] > cutoff) inverse += U.col(i) * U.col(i).transpose() / lambda[i];
        return inverse;
    };
    // Each column holds g_j - g_r over the free cells. Adding a constant to a gradient row
    // therefore changes nothing.
    const Eigen::MatrixXd D = J.transpose() * gradient.transpose();
    const Eigen::MatrixXd kept = cut_inverse(c);
    // Also takes in eigenvalues between a hundredth of the cut-off and the cut-off, to show how
    // much the standard errors depend on where the cut lies.
    const Eigen::MatrixXd wide = cut_inverse(0.01 * c);
    BruteForce out;
    out.vcov = D.transpose() * kept * D;
    // Since kept * info * kept = kept, the factor n makes psi' psi / n^2 reproduce vcov exactly,
    // up to rounding.
    out.psi = double(n) * scores * kept * D;
    // Projects onto the directions whose eigenvalues survive the cut, by the same strict test as
    // cut_inverse.
    Eigen::MatrixXd projector = Eigen::MatrixXd::Zero(S - 1, S - 1);
    for (Eigen::Index i = 0; i < lambda.size(); ++i)
        if (lambda[i] > c) projector += U.col(i) * U.col(i).transpose();
    const Eigen::Index k = gradient.rows();
    out.null_frac.resize(k);
    out.se_cutoff_ratio.resize(k);
    for (Eigen::Index e = 0; e < k; ++e) {
        const double g2 = D.col(e).squaredNorm();
        const double q = D.col(e).dot(projector * D.col(e));
        // g2 - q is the squared length lost to the cut. Rounding can push it slightly below zero,
        // which would make the square root NaN without the clamp.
        out.null_frac[e] = std::sqrt(std::max(0.0, g2 - q) / g2);
        // The wide inverse contains every term of the kept one, so the true ratio is at least 1
        // and the clamp removes only rounding.
        out.se_cutoff_ratio[e] =
            std::sqrt(std::max(1.0, D.col(e).dot(wide * D.col(e)) / out.vcov(e, e)));
    }
    return out;
}


// Runs each data set through both spaces and the automatic choice against one expected result,
// since the space may change the cost but not the answer.
TEST(FimlInformation, BothSpacesMatchTheBruteForcePseudoInverse) {
    struct Case {
        std::string name;
        int n, R, K;
        double missing;
        double rho;
    };
    // The last case repeats the second with a cut-off a thousand times higher, so that the
    // handling of cut directions is compared on the same ratings.
    const std::vector<Case> cases = {
        {"two raters", 40, 2, 3, 0.3, 5e-5},
        {"three raters", 60, 3, 3, 0.25, 5e-5},
        {"sparse support", 25, 4, 2, 0.4, 5e-5},
        {"strong cut", 60, 3, 3, 0.25, 0.05},
    };
    for (const auto& c : cases) {
        const auto f = fitted(latent_class_ratings(c.n, c.R, c.K, c.missing, 11), c.K);
        EmOptions options;
        options.info_rcond = c.rho;
        const Eigen::MatrixXd gradient = random_gradient(3, f.fit.probabilities.size(), 5);
        const BruteForce expected = brute_force(f, gradient, c.rho);
        for (auto space : {InformationSpace::patterns, InformationSpace::parameters,
                           InformationSpace::automatic}) {
            const auto dual =
                value_of(compute_dual_information(f.fit, f.table, options, space));
            const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
            // The label reads the space from the result, so a failure under the automatic setting
            // names the space that was in fact used.
            const std::string label = c.name + " space " + std::to_string(int(dual.space));
            EXPECT_LT(relative_gap(v.vcov, expected.vcov, 1.0), 1e-9) << label;
            EXPECT_LT(relative_gap(v.psi, expected.psi, 1.0), 1e-9) << label;
            // Looser than the others because of the square root: a rounding error of 1e-16 in a
            // share that should be zero turns into 1e-8 here.
            EXPECT_LT(relative_gap(v.null_frac, expected.null_frac, 1.0), 1e-7) << label;
            EXPECT_LT(relative_gap(v.se_cutoff_ratio, expected.se_cutoff_ratio, 1.0), 1e-9) << label;
            // Ties the two outputs to each other without brute_force: the per-subject values must
            // give back the covariance when squared, summed and divided by n^2.
            EXPECT_LT(relative_gap(v.vcov, v.psi.transpose() * v.psi / double(c.n * c.n), 1.0), 1e-12)
                << label;
        }
    }
}

TEST(FimlInformation, WideCutOffKeepsEigenvaluesAHundredfoldBelowTheCutOff) {
    // The cut-off is put at three times a middle eigenvalue, so that one lies
    // between 0.01 c and c: it counts in the wide variance only.
    const auto f = fitted(latent_class_ratings(60, 3, 3, 0.25, 11), 3);
    const auto full = value_of(
        compute_dual_information(f.fit, f.table, EmOptions{}, InformationSpace::parameters));
    const Eigen::VectorXd& lambda = full.eigenvalues;
    // The eigenvalues are in ascending order, so the entry at half the size is a middle one.
    const double middle = lambda[lambda.size() / 2];
    // Keeps the chosen eigenvalue well above rounding; otherwise the comparison would rest on
    // noise.
    ASSERT_GT(middle, 1e-6 * lambda.maxCoeff());
    // This makes c equal to 3 times middle and 0.01 c equal to 0.03 times middle, so middle falls
    // between the two cut-offs.
    const double rho = 3.0 * middle / lambda.maxCoeff();
    EmOptions options;
    options.info_rcond = rho;
    const Eigen::MatrixXd gradient = random_gradient(3, f.fit.probabilities.size(), 5);
    const BruteForce expected = brute_force(f, gradient, rho);
    // Without this the test could pass with ratios of exactly 1 on both sides, which would show
    // nothing about the wide cut-off.
    EXPECT_GT(expected.se_cutoff_ratio.minCoeff(), 1.0 + 1e-6);
    for (auto space : {InformationSpace::patterns, InformationSpace::parameters}) {
        const auto dual = value_of(compute_dual_information(f.fit, f.table, options, space));
        const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
        EXPECT_LT(relative_gap(v.se_cutoff_ratio, expected.se_cutoff_ratio, 1.0), 1e-9)
            << int(space);
        EXPECT_LT(relative_gap(v.vcov, expected.vcov, 1.0), 1e-9) << int(space);
    }
}

// A matrix product A A' and its counterpart A' A have the same non-zero eigenvalues. The two
// spaces rest on this, and it is why one cut-off serves both.
TEST(FimlInformation, PatternAndParameterSpacesShareTheirNonZeroEigenvalues) {
    const auto f = fitted(latent_class_ratings(80, 3, 3, 0.3, 2), 3);
    const auto patterns =
        value_of(compute_dual_information(f.fit, f.table, EmOptions{}, InformationSpace::patterns));
    const auto parameters = value_of(
        compute_dual_information(f.fit, f.table, EmOptions{}, InformationSpace::parameters));
    EXPECT_EQ(patterns.eigenvalues.size(), Eigen::Index(f.table.pattern_counts.size()));
    EXPECT_EQ(parameters.eigenvalues.size(), f.fit.probabilities.size() - 1);
    const Eigen::Index m = std::min(patterns.eigenvalues.size(), parameters.eigenvalues.size());
    // Ascending order puts the largest values last, so tails of equal length line up. The longer
    // list has only additional null eigenvalues at its front.
    EXPECT_LT(relative_gap(patterns.eigenvalues.tail(m), parameters.eigenvalues.tail(m), 1.0), 1e-12);
    EXPECT_NEAR(patterns.cutoff, parameters.cutoff, 1e-12 * parameters.cutoff);
    EXPECT_EQ(patterns.reference, parameters.reference);
    EXPECT_EQ(patterns.free_count, f.fit.probabilities.size() - 1);
    // The smaller of the two is decomposed.
    const auto automatic = value_of(compute_dual_information(f.fit, f.table, EmOptions{}));
    // The comparison is strict, so with equal sizes the pattern space is expected.
    EXPECT_EQ(automatic.space, parameters.eigenvalues.size() < patterns.eigenvalues.size()
                                   ? InformationSpace::parameters
                                   : InformationSpace::patterns);
}

TEST(FimlInformation, AutomaticSpaceEqualsPatternSpace) {
    // More patterns than free parameters. At a relative cut-off near rounding
    // the pattern Gram matrix's null eigenvalues count, so only the pattern
    // route gives the written result there.
    const auto f = fitted(latent_class_ratings(200, 3, 2, 0.3, 6), 2);
    ASSERT_LT(f.fit.probabilities.size() - 1, Eigen::Index(f.table.pattern_counts.size()));
    const Eigen::MatrixXd gradient = random_gradient(3, f.fit.probabilities.size(), 13);
    // null_frac takes the square root of a difference that nearly cancels, so
    // rounding shows in it more.
    struct Case {
        double rho;
        InformationSpace chosen;
        double gap;
        double null_gap;
    };
    // A gap of 0 asks for identical numbers, which is possible because the automatic choice then
    // runs the very same pattern calculation. At 5e-5 it moves to the smaller parameter space, and
    // agreement holds only to rounding.
    for (const Case& c : {Case{1e-16, InformationSpace::patterns, 0.0, 0.0},
                          Case{1e-14, InformationSpace::patterns, 0.0, 0.0},
                          Case{5e-5, InformationSpace::parameters, 1e-9, 1e-7}}) {
        EmOptions options;
        options.info_rcond = c.rho;
        const auto automatic = value_of(compute_dual_information(f.fit, f.table, options));
        const auto patterns = value_of(
            compute_dual_information(f.fit, f.table, options, InformationSpace::patterns));
        EXPECT_EQ(automatic.space, c.chosen) << c.rho;
        const auto a = value_of(compute_fiml_variance(f.table, f.fit, automatic, gradient));
        const auto p = value_of(compute_fiml_variance(f.table, f.fit, patterns, gradient));
        // The bound may be 0, so the comparison has to admit equality.
        EXPECT_LE(relative_gap(a.vcov, p.vcov, 1.0), c.gap) << c.rho;
        EXPECT_LE(relative_gap(a.psi, p.psi, 1.0), c.gap) << c.rho;
        EXPECT_LE(relative_gap(a.null_frac, p.null_frac, 1.0), c.null_gap) << c.rho;
        EXPECT_LE(relative_gap(a.se_cutoff_ratio, p.se_cutoff_ratio, 1.0), c.gap) << c.rho;
    }
}

TEST(FimlInformation, PatternWithEveryCellPrunedCarriesNothing) {
    // The lone (0, 1) subject leaves cell 1 about 0.0055, below prune_tol.
    Eigen::MatrixXi ratings(201, 2);
    // Rows 0 to 99 are (0, 0), the next 80 are (1, 1), ten are (1, 0), ten are (0, missing) and
    // the last is (0, 1). The ten incomplete subjects split 100 to 1 between cells 0 and 1, which
    // gives cell 1 a probability of (1 + 10/101) / 201, or about 0.0055.
    ratings.topRows(100).setZero();
    ratings.middleRows(100, 80).setOnes();
    ratings.middleRows(180, 10).col(0).setOnes();
    ratings.middleRows(180, 10).col(1).setZero();
    ratings.middleRows(190, 10).col(0).setZero();
    ratings.middleRows(190, 10).col(1).setConstant(-1);
    ratings.row(200) << 0, 1;
    EmOptions options;
    options.prune_tol = 0.01;
    const auto f = fitted(ratings, 2, options);
    // Cells 0, 2 and 3 stand for (0, 0), (1, 0) and (1, 1). The test depends on cell 1 being gone,
    // as it is the only one that agrees with the last subject.
    ASSERT_EQ(f.fit.support, (std::vector<std::uint64_t>{0, 2, 3}));
    // The scores are stored per pattern, so the subject's row number must first be turned into its
    // pattern index.
    const std::uint32_t lone = f.table.item_pattern[200];
    const Eigen::MatrixXd gradient = random_gradient(2, 3, 17);
    const BruteForce expected = brute_force(f, gradient, options.info_rcond);
    for (auto space : {InformationSpace::patterns, InformationSpace::parameters}) {
        const auto dual = value_of(compute_dual_information(f.fit, f.table, options, space));
        const PatternScore& score = dual.scores[lone];
        EXPECT_FALSE(score.has_reference);
        EXPECT_EQ(score.inverse_probability, 0.0);
        EXPECT_TRUE(score.free_positions.empty());
        const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
        // A tolerance of 0 demands exact zeros for the unexplained subject, while row 0 shows that
        // psi as a whole is not zero.
        EXPECT_TRUE(v.psi.row(200).isZero(0)) << int(space);
        EXPECT_FALSE(v.psi.row(0).isZero(0)) << int(space);
        EXPECT_LT(relative_gap(v.vcov, expected.vcov, 1.0), 1e-9) << int(space);
        EXPECT_LT(relative_gap(v.psi, expected.psi, 1.0), 1e-9) << int(space);
    }
    // Its row and column of the pattern Gram matrix are zero: every direction
    // with a non-zero eigenvalue misses it.
    const auto dual =
        value_of(compute_dual_information(f.fit, f.table, options, InformationSpace::patterns));
    const double largest = dual.eigenvalues.maxCoeff();
    for (Eigen::Index i = 0; i < dual.eigenvalues.size(); ++i) {
        // Directions with a null eigenvalue are skipped: they may well point at this pattern, and
        // any basis of the null space is equally valid.
        if (dual.eigenvalues[i] > 1e-12 * largest) {
            EXPECT_NEAR(dual.eigenvectors(lone, i), 0.0, 1e-12) << i;
        }
    }
}

// With all ratings equal only one cell has support, so there is no free parameter and nothing to
// decompose. The variance must still come out in full shape, with zeros and with ratios of 1
// instead of 0/0.
TEST(FimlInformation, SingleSupportCellGivesZeroVariance) {
    const auto f = fitted(Eigen::MatrixXi::Zero(4, 2), 2);
    const auto dual = value_of(compute_dual_information(f.fit, f.table, EmOptions{}));
    EXPECT_TRUE(dual.scores.empty());
    EXPECT_EQ(dual.eigenvalues.size(), 0);
    EXPECT_EQ(dual.eigenvectors.size(), 0);
    EXPECT_EQ(dual.free_count, 0);
    EXPECT_EQ(dual.cutoff, 0.0);
    const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, Eigen::MatrixXd::Ones(3, 1)));
    EXPECT_TRUE(v.vcov.isZero(0));
    // The influence matrix keeps a row for each of the four subjects even though no pattern scores
    // exist.
    EXPECT_EQ(v.psi.rows(), 4);
    EXPECT_TRUE(v.psi.isZero(0));
    EXPECT_TRUE(v.null_frac.isZero(0));
    EXPECT_TRUE(v.se_cutoff_ratio.isOnes(0));
}

TEST(FimlInformation, GradientShapes) {
    const auto f = fitted(latent_class_ratings(30, 3, 2, 0.2, 4), 2);
    const auto dual = value_of(compute_dual_information(f.fit, f.table, EmOptions{}));
    const Eigen::Index S = f.fit.probabilities.size();
    // A gradient with no rows is valid input and gives empty results, but psi still has one row
    // per subject.
    const auto none = value_of(compute_fiml_variance(f.table, f.fit, dual, Eigen::MatrixXd(0, S)));
    EXPECT_EQ(none.vcov.size(), 0);
    EXPECT_EQ(none.psi.rows(), 30);
    EXPECT_EQ(none.psi.cols(), 0);
    EXPECT_EQ(none.null_frac.size(), 0);
    // The column count is checked even when there are no rows, so an empty gradient of the wrong
    // width is also an error.
    for (Eigen::Index k : {0, 3}) {
        EXPECT_EQ(error_of(compute_fiml_variance(f.table, f.fit, dual, Eigen::MatrixXd(k, S + 1))),
                  Error::numerical_error);
    }
    Eigen::MatrixXd broken = Eigen::MatrixXd::Zero(1, S);
    // One infinite entry is enough for the whole call to be refused.
    broken(0, 1) = std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_of(compute_fiml_variance(f.table, f.fit, dual, broken)), Error::numerical_error);
}

TEST(FimlInformation, TiedLargestProbabilitiesTakeTheFirstAsReference) {
    Eigen::MatrixXi ratings(4, 2);
    // Two subjects rate (1, 1) and two rate (0, 0), which gives both support cells the same
    // probability.
    ratings << 1, 1, 0, 0, 1, 1, 0, 0;
    const auto f = fitted(ratings, 2);
    const auto dual = value_of(compute_dual_information(f.fit, f.table, EmOptions{}));
    EXPECT_EQ(dual.reference, 0);
    // The largest value, 0.4, stands at positions 1 and 2, and the earlier one wins.
    EXPECT_EQ(find_reference_cell(testing::vec({0.2, 0.4, 0.4})), 1);
}

// Subtracting the reference entry leaves 2.5 - 2.5 = 0 for every free cell, so the reduced
// gradient is exactly zero. The expected values are written out because brute_force would compute
// 0/0 here.
TEST(FimlInformation, ConstantGradientCarriesNoVariance) {
    const auto f = fitted(latent_class_ratings(30, 3, 2, 0.2, 4), 2);
    const auto dual = value_of(compute_dual_information(f.fit, f.table, EmOptions{}));
    const Eigen::MatrixXd gradient = Eigen::MatrixXd::Constant(1, f.fit.probabilities.size(), 2.5);
    const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
    EXPECT_EQ(v.vcov(0, 0), 0.0);
    EXPECT_TRUE(v.psi.isZero(0));
    EXPECT_EQ(v.null_frac[0], 0.0);
    EXPECT_EQ(v.se_cutoff_ratio[0], 1.0);
}

TEST(FimlInformation, NonPositiveRelativeCutoffKeepsEveryPositiveEigenvalue) {
    const auto f = fitted(latent_class_ratings(30, 3, 2, 0.2, 4), 2);
    const Eigen::MatrixXd gradient = random_gradient(2, f.fit.probabilities.size(), 9);
    // Zero, negative and NaN settings all have to end in a cut-off of 0.
    for (double rho : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EmOptions options;
        options.info_rcond = rho;
        const auto dual = value_of(compute_dual_information(f.fit, f.table, options));
        EXPECT_EQ(dual.cutoff, 0.0);
        EXPECT_EQ(dual.space, InformationSpace::patterns);
        const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
        // A hundredth of 0 is still 0, so the wide and the reported variance keep the same
        // eigenvalues and the ratio is exactly 1.
        EXPECT_TRUE(v.se_cutoff_ratio.isOnes(0));
    }
}

TEST(FimlInformation, GradientOnlyInCutDirections) {
    // The reduced gradient is the eigenvector of the second largest eigenvalue,
    // and the cut-off lies between it and the largest.
    const auto f = fitted(latent_class_ratings(60, 3, 2, 0.25, 8), 2);
    const auto probe = value_of(
        compute_dual_information(f.fit, f.table, EmOptions{}, InformationSpace::parameters));
    const Eigen::Index F = probe.free_count;
    const double largest = probe.eigenvalues[F - 1];
    const double second = probe.eigenvalues[F - 2];
    // The wide cut-off is at most 0.01 times the largest eigenvalue, so this ensures that the
    // second one counts in the wide variance.
    ASSERT_GT(second, 0.02 * largest);
    EmOptions options;
    // The midpoint between the two eigenvalues, relative to the largest. If the second is 0.4 of
    // the largest, the setting is 0.7 and only the largest is kept.
    options.info_rcond = 0.5 * (1.0 + second / largest);
    Eigen::MatrixXd gradient = Eigen::MatrixXd::Zero(1, F + 1);
    // The reference entry stays 0, so subtracting it leaves the eigenvector itself as the reduced
    // gradient. The index a moves on only at free cells, because the eigenvector has no entry for
    // the reference.
    for (Eigen::Index j = 0, a = 0; j <= F; ++j) {
        if (j != probe.reference) gradient(0, j) = probe.eigenvectors(a++, F - 2);
    }
    for (auto space : {InformationSpace::patterns, InformationSpace::parameters}) {
        const auto dual = value_of(compute_dual_information(f.fit, f.table, options, space));
        const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
        EXPECT_NEAR(v.vcov(0, 0), 0.0, 1e-12);
        // Only rounding puts anything in the kept directions.
        EXPECT_GT(v.se_cutoff_ratio[0], 1e6);
        EXPECT_NEAR(v.null_frac[0], 1.0, 1e-6);
    }
    // A cut-off at the largest eigenvalue keeps nothing.
    options.info_rcond = 1.0;
    for (auto space : {InformationSpace::patterns, InformationSpace::parameters}) {
        const auto dual = value_of(compute_dual_information(f.fit, f.table, options, space));
        const auto v = value_of(compute_fiml_variance(f.table, f.fit, dual, gradient));
        EXPECT_EQ(v.vcov(0, 0), 0.0);
        // The kept variance is exactly 0 while the wide one is positive, so the ratio is reported
        // as infinity, not as NaN.
        EXPECT_EQ(v.se_cutoff_ratio[0], std::numeric_limits<double>::infinity());
        EXPECT_EQ(v.null_frac[0], 1.0);
    }
}

namespace deflation {

// Largest entry-wise difference relative to the largest entry of `expected`;
// infinities must sit in the same places.
double relative_difference(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
    // An infinite result exceeds any tolerance, so a wrong shape fails the calling check without
    // any entry being read.
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
        return std::numeric_limits<double>::infinity();
    }
    double scale = 0.0;
    double difference = 0.0;
    for (Eigen::Index j = 0; j < expected.cols(); ++j) {
        for (Eigen::Index i = 0; i < expected.rows(); ++i) {
            const double a = actual(i, j);
            const double e = expected(i, j);
            // Subtracting equal infinities would give NaN, so they are compared directly and left
            // out of the scale, which they would otherwise make infinite.
            if (std::isinf(a) || std::isinf(e)) {
                if (a != e) return std::numeric_limits<double>::infinity();
                continue;
            }
            scale = std::max(scale, std::abs(e));
            difference = std::max(difference, std::abs(a - e));
        }
    }
    // When the expected entries are all zero there is nothing to divide by, and the absolute
    // difference is returned. Otherwise (2, 4) expected against (2, 4.4) gives 0.4 / 4 = 0.1.
    return scale > 0 ? difference / scale : difference;
}

// A relative cut-off halfway (geometrically) between the third and fourth
// eigenvalues above rounding, so that three positive ones lie at or below it.
double cut_after_third_positive(const Fitted& f, InformationSpace space) {
    // The full route is required here, because a deflated result holds only the eigenpairs at or
    // below its cut-off.
    const auto full = value_of(compute_dual_information(f.fit, f.table, EmOptions{}, space,
                                                        InformationRoute::full));
    const double largest = full.eigenvalues.maxCoeff();
    int seen = 0;
    // Stops one short of the end because the next eigenvalue is read as well.
    for (Eigen::Index i = 0; i + 1 < full.eigenvalues.size(); ++i) {
        // The size test comes first, so null eigenvalues never advance the count. For eigenvalues
        // 0, 0, 1, 2, 4, 9, 100 the third hit is 4 and the result is sqrt(4 * 9) / 100 = 0.06, a
        // cut-off of 6.
        if (full.eigenvalues[i] > 1e-10 * largest && ++seen == 3) {
            return std::sqrt(full.eigenvalues[i] * full.eigenvalues[i + 1]) / largest;
        }
    }
    // Records the failure without ending the test, so a value must still be returned.
    ADD_FAILURE() << "fewer than four positive eigenvalues";
    return 0.0;
}

// The fits both route tables read: a well identified one, and two whose
// pattern Gram matrix has null eigenvalues (more patterns than free
// parameters), the last with sparse ratings.
struct SharedFits {
    Fitted identified;
    Fitted deficient;
    Fitted sparse;
};

// Seeds and sizes are fixed because the route tests depend on the ranks and eigenvalue counts of
// these very fits.
SharedFits shared_fits() {
    return {fitted(latent_class_ratings(400, 4, 3, 0.2, 21), 3),
            fitted(latent_class_ratings(300, 3, 4, 0.3, 22), 4),
            fitted(latent_class_ratings(200, 3, 3, 0.4, 25), 3)};
}

}  // namespace deflation

TEST(FimlInformation, DeflatedRouteEqualsTheFullDecomposition) {
    // The bindings keep the three fits alive for the whole test; the cases below hold only
    // references to them.
    const auto [identified, deficient, sparse] = deflation::shared_fits();
    // More patterns than free parameters: the pattern Gram matrix has null
    // eigenvalues, all of them at or below any cut-off.
    ASSERT_LT(deficient.fit.probabilities.size() + 4,
              Eigen::Index(deficient.table.pattern_counts.size()));
    ASSERT_LT(sparse.fit.probabilities.size() + 4, Eigen::Index(sparse.table.pattern_counts.size()));
    const auto P = InformationSpace::patterns;
    const auto F = InformationSpace::parameters;
    struct Case {
        std::string name;
        const Fitted& f;
        InformationSpace space;
        double rho;
        bool deflated;       // whether the route is expected to stay deflated
        Eigen::Index small;  // eigenpairs at or below the cut-off, when deflated
        bool cut;            // whether positive eigenvalues lie at or below the cut-off
    };
    // With P patterns and S cells the pattern matrix has P - (S - 1) null eigenvalues, hence P - S
    // + 1 small pairs, or P - S + 4 with the three positive ones. For P = 30 and S = 20 that is 11
    // or 14. The rows marked false must fall back to the full decomposition, either because half
    // the range is cut or because the cut-off is zero or tiny.
    const std::vector<Case> cases = {
        {"well identified, every eigenvalue above", identified, F, 5e-5, true, 0, false},
        {"a few at or below, some within a hundredth", identified, F,
         deflation::cut_after_third_positive(identified, F), true, 3, true},
        {"rank-deficient", deficient, P, 5e-5,  true,
         Eigen::Index(deficient.table.pattern_counts.size()) - deficient.fit.probabilities.size() + 1,
         false},
        {"rank-deficient and a few at or below", sparse, P,
         deflation::cut_after_third_positive(sparse, P), true,
         Eigen::Index(sparse.table.pattern_counts.size()) - sparse.fit.probabilities.size() + 4,
         true},
        {"rank-deficient, parameters", deficient, F, 5e-5, true, 0, false},
        {"many at or below", identified, F, 0.5, false, 0, true},
        {"many null eigenvalues", identified, P, 5e-5, true,
         Eigen::Index(identified.table.pattern_counts.size()) - identified.fit.probabilities.size() + 1,
         false},
        {"info_rcond 0", identified, F, 0.0, false, 0, false},
        {"info_rcond tiny", deficient, P, 1e-12, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmOptions options;
        options.info_rcond = c.rho;
        const auto full = value_of(
            compute_dual_information(c.f.fit, c.f.table, options, c.space, InformationRoute::full));
        const auto deflated = value_of(compute_dual_information(c.f.fit, c.f.table, options, c.space,
                                                                InformationRoute::deflated));
        // An empty shifted factor marks a full decomposition, and a filled one a deflated result.
        EXPECT_EQ(full.shifted_factor.size(), 0);
        EXPECT_EQ(deflated.shifted_factor.size() > 0, c.deflated);
        if (c.deflated) {
            // A deflated result stores only the eigenpairs at or below the cut-off; the shifted
            // factor stands in for all the others.
            EXPECT_EQ(deflated.eigenvalues.size(), c.small);
            EXPECT_NEAR(deflated.cutoff, full.cutoff, 1e-12 * full.cutoff);
        }
        EXPECT_EQ(deflated.space, c.space);
        const Eigen::MatrixXd gradient = random_gradient(3, c.f.fit.probabilities.size(), 31);
        const auto expected = value_of(compute_fiml_variance(c.f.table, c.f.fit, full, gradient));
        const auto v = value_of(compute_fiml_variance(c.f.table, c.f.fit, deflated, gradient));
        EXPECT_LT(deflation::relative_difference(v.vcov, expected.vcov), 1e-9);
        EXPECT_LT(deflation::relative_difference(v.psi, expected.psi), 1e-9);
        // null_frac is the square root of a share in [0, 1] that cancels to
        // rounding for an identified gradient; the share itself is compared.
        EXPECT_LT((v.null_frac.cwiseAbs2() - expected.null_frac.cwiseAbs2()).cwiseAbs().maxCoeff(),
                  1e-9)
            << v.null_frac.transpose() << " | " << expected.null_frac.transpose();
        EXPECT_LT(deflation::relative_difference(v.se_cutoff_ratio, expected.se_cutoff_ratio), 1e-9);
        if (c.cut) {
            // The cut directions carry part of the variance.
            EXPECT_GT(v.se_cutoff_ratio.maxCoeff(), 1.0);
            EXPECT_GT(v.null_frac.minCoeff(), 0.0);
        }
    }
}

// Uses the same ratings as the well identified fit above, which deflates on request, to show that
// the automatic route leaves a matrix of this size to the full decomposition.
TEST(FimlInformation, AutomaticRouteDeflatesOnlyLargeMatrices) {
    const auto f = fitted(latent_class_ratings(400, 4, 3, 0.2, 21), 3);
    const auto small = value_of(compute_dual_information(f.fit, f.table, EmOptions{}));
    EXPECT_EQ(small.shifted_factor.size(), 0);
    // All eigenvalues are present, one per free parameter, as a deflated result would not have
    // them.
    EXPECT_EQ(small.eigenvalues.size(), f.fit.probabilities.size() - 1);
}

// The deflated route factors in single precision and refines every solve in
// double against the matrix applied through the scores; where those solves
// cannot reach double accuracy it factors again in double. Either way the
// results are those of the full decomposition to rounding.
TEST(FimlInformation, SinglePrecisionFactorOrItsFallbackEqualsTheFullDecomposition) {
    const auto [identified, deficient, sparse] = deflation::shared_fits();
    // Enough cells for the automatic route to deflate.
    const auto large = fitted(latent_class_ratings(3000, 5, 4, 0.2, 23), 4);
    // At least 401 cells means at least 400 free parameters, the side of the information matrix in
    // the parameter space.
    ASSERT_GE(large.fit.probabilities.size(), 401);
    const auto P = InformationSpace::patterns;
    const auto F = InformationSpace::parameters;
    const auto automatic = InformationRoute::automatic;
    const auto deflated = InformationRoute::deflated;
    struct Case {
        std::string name;
        const Fitted& f;
        InformationSpace space;
        InformationRoute route;
        double rho;
        bool single;  // whether the single-precision factor is kept
    };
    const std::vector<Case> cases = {
        {"every eigenvalue above the cut-off", identified, F, deflated, 5e-5, true},
        // Pairs at or below the cut-off are left to the double factor.
        {"three eigenvalues at or below", identified, F, deflated,
         deflation::cut_after_third_positive(identified, F), false},
        {"automatic on a large information", large, F, automatic, 5e-5, true},
        // Zero eigenvalues with a shift below the single-precision rounding of
        // the matrix: the single factor fails outright, or its refined solves
        // stall.
        {"null eigenvalues at the smallest deflated cut-off", deficient, P, deflated, 1e-6, false},
        {"null eigenvalues, refined solves that stall", sparse, P, deflated, 2e-6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmOptions options;
        options.info_rcond = c.rho;
        const auto full = value_of(
            compute_dual_information(c.f.fit, c.f.table, options, c.space, InformationRoute::full));
        const auto dual =
            value_of(compute_dual_information(c.f.fit, c.f.table, options, c.space, c.route));
        // Exactly one of the two factors may be filled. This also proves that every case here did
        // deflate, since a full decomposition would leave both empty.
        EXPECT_EQ(dual.shifted_factor.single_precision.size() > 0, c.single);
        EXPECT_EQ(dual.shifted_factor.double_precision.size() > 0, !c.single);
        const Eigen::MatrixXd gradient = random_gradient(3, c.f.fit.probabilities.size(), 37);
        const auto expected = value_of(compute_fiml_variance(c.f.table, c.f.fit, full, gradient));
        const auto v = value_of(compute_fiml_variance(c.f.table, c.f.fit, dual, gradient));
        const std::vector<std::pair<Eigen::MatrixXd, Eigen::MatrixXd>> relative = {
            {v.vcov, expected.vcov}, {v.psi, expected.psi}, {v.se_cutoff_ratio, expected.se_cutoff_ratio}};
        for (const auto& [actual, wanted] : relative) {
            EXPECT_LT(deflation::relative_difference(actual, wanted), 1e-10);
        }
        // The squared null_frac, a share in [0, 1], to rounding.
        EXPECT_LT((v.null_frac.array().square() - expected.null_frac.array().square()).abs().maxCoeff(),
                  1e-10);
    }
}

}  // namespace
}  // namespace zentroval::detail

namespace zentroval::detail {
namespace {

// Matrices of every size from a handful up: the deflated route, asked for
// explicitly, either falls back or agrees with the full decomposition, and
// never asks the eigensolver for more eigenpairs than the matrix allows.
TEST(FimlInformation, DeflatedRouteOnSmallMatrices) {
    // The route taken is not asserted, because falling back to the full decomposition is an
    // accepted outcome at these sizes; only the results have to agree.
    const std::vector<Fitted> fits = {
        fitted(latent_class_ratings(60, 2, 2, 0.2, 41), 2),
        fitted(latent_class_ratings(80, 3, 2, 0.2, 42), 2),
        fitted(latent_class_ratings(120, 2, 3, 0.2, 43), 3),
        fitted(latent_class_ratings(200, 3, 3, 0.3, 44), 3),
    };
    for (const Fitted& f : fits) {
        for (auto space : {InformationSpace::patterns, InformationSpace::parameters}) {
            SCOPED_TRACE(std::to_string(f.fit.probabilities.size()) + " cells, space " +
                         std::to_string(int(space)));
            const auto full = value_of(
                compute_dual_information(f.fit, f.table, EmOptions{}, space, InformationRoute::full));
            const auto deflated = value_of(compute_dual_information(f.fit, f.table, EmOptions{}, space,
                                                                    InformationRoute::deflated));
            const Eigen::MatrixXd gradient = random_gradient(2, f.fit.probabilities.size(), 7);
            const auto expected = value_of(compute_fiml_variance(f.table, f.fit, full, gradient));
            const auto v = value_of(compute_fiml_variance(f.table, f.fit, deflated, gradient));
            EXPECT_LT(deflation::relative_difference(v.vcov, expected.vcov), 1e-9);
            EXPECT_LT(deflation::relative_difference(v.psi, expected.psi), 1e-9);
        }
    }
}

// The information and its factor or eigenvectors are sized before the first of
// them is written: in a child whose address space leaves room for one 6000 by
// 6000 matrix but not two, the call is refused while the peak resident size
// has not grown by the matrix's size.
TEST(FimlInformation, InformationTooLargeForMemoryIsRefusedBeforeItIsWritten) {
    constexpr std::int64_t side = 6000;
    // 6000 * 6000 * 8 is 288,000,000 bytes. The product is formed in 64 bits because side is a
    // 64-bit integer.
    constexpr std::uint64_t matrix_bytes = side * side * sizeof(double);
    // There are as many patterns as free parameters, so either space needs a matrix of the full
    // 6000 by 6000. These inputs are built before the limit applies, so they do not use up the
    // headroom.
    std::vector<PatternScore> scores(side);
    for (std::int64_t p = 0; p < side; ++p) {
        scores[static_cast<std::size_t>(p)] = {false, 2.0, {p}, {1.0}, 0.0};
    }
    const std::vector<std::uint32_t> counts(side, 1);
    // The headroom is one and a half matrices, 432,000,000 bytes: the first matrix would fit, and
    // only the second makes the request too large.
    const int status = testing::run_with_memory_headroom(matrix_bytes + matrix_bytes / 2, [&] {
        std::uint64_t peak_before = 0;
        std::uint64_t peak_after = 0;
        // VmHWM is the peak resident size, which counts only pages that were touched. Memory that
        // is reserved and then released unwritten does not raise it.
        if (!read_proc_number("/proc/self/status", "VmHWM: %llu kB", peak_before)) {
            return 3;
        }
        for (InformationSpace space : {InformationSpace::patterns, InformationSpace::parameters}) {
            try {
                (void)decompose_information(scores, counts, 0, side, 5e-5, space);
                // Reached only if the call returned without throwing, which means that the request
                // was not refused.
                return 1;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!read_proc_number("/proc/self/status", "VmHWM: %llu kB", peak_after)) {
            return 3;
        }
        // The readings are in kB, hence the factor 1024. Growth of up to a quarter of a matrix,
        // 72,000,000 bytes, is allowed for other use; writing even one whole matrix would go far
        // beyond it.
        return (peak_after - peak_before) * 1024 > matrix_bytes / 4 ? 2 : 0;
    });
    // 1: not refused; 2: refused only after the matrix was written; 3: no limit could be set.
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zentroval::detail
