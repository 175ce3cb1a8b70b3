/*
 * Tests the agreement coefficients that estimate_fiml_counts fits by maximum likelihood to tables
 * of rating counts with empty slots. The stages under test run in a fixed order:
 * build_count_patterns groups the rows, fit_count_em puts probabilities on complete compositions,
 * compute_count_information works from that fit, and an Estimation with estimates, vcov and psi
 * comes out. Tests call the whole chain or single stages and hold the results against worked
 * values, the moment estimator, a jackknife, or the direct versions brute_force and plain_em. Both
 * of those start from the same pattern table as the estimator, so they do not check the grouping
 * of rows.
 */
#include "likelihood/count_fiml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "loss/agreement_weights.h"
#include "moment/count_moments.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::error_of;
using testing::identity;
using testing::rows;
using testing::value_of;

constexpr auto counts_of = testing::int_rows;

// Rows are subjects and columns are categories. With m = 2 nothing is missing, so the fitted
// probabilities are the row frequencies: 1/2 for (2,0), 1/4 for (1,1) and 1/4 for (0,2).
const Eigen::MatrixXi kComplete = counts_of({{2, 0}, {1, 1}, {0, 2}, {2, 0}});
// The two added rows hold one rating of two, so each fits two compositions: (1,0) may come from
// (2,0) or (1,1), and (0,1) from (1,1) or (0,2). The EM has to split them.
const Eigen::MatrixXi kMissing = counts_of({{2, 0}, {1, 1}, {0, 2}, {2, 0}, {1, 0}, {0, 1}});

// The two coefficients at support probabilities p (renormalised), straight
// from the definitions: pairs of distinct ratings within a composition, and
// pairs of ratings drawn from the pooled category shares.
Eigen::Vector2d kappas_at(const Eigen::MatrixXd& compositions, const Eigen::VectorXd& p,
                          const Eigen::MatrixXd& W, int m) {
    // W holds agreement and D disagreement, so a diagonal of W below 1 makes two ratings of the
    // same category disagree in part.
    const Eigen::MatrixXd D = 1.0 - W.array();
    const Eigen::Index K = D.rows();
    const Eigen::VectorXd q = p / p.sum();
    double observed = 0.0;
    Eigen::VectorXd shares = Eigen::VectorXd::Zero(K);
    for (Eigen::Index i = 0; i < q.size(); ++i) {
        double pairs = 0.0;
        for (Eigen::Index a = 0; a < K; ++a) {
            for (Eigen::Index b = 0; b < K; ++b) {
                // A rating is not paired with itself, so a == b gives c(c - 1) ordered pairs.
                // Composition (2,1) with m = 3 and D = 1 off the diagonal gives 2 + 2 = 4 of 6
                // ordered pairs, a disagreement of 2/3.
                const double same = a == b ? 1.0 : 0.0;
                pairs += compositions(a, i) * (compositions(b, i) - same) * D(a, b);
            }
        }
        observed += q[i] * pairs / (m * (m - 1.0));
        shares += q[i] * compositions.col(i) / m;
    }
    // Pooled chance moves with p through the shares, while uniform chance is the plain mean of D.
    // If D is zero throughout, both quotients are 0/0 and the coefficients are NaN.
    const double pooled = shares.dot(D * shares);
    return Eigen::Vector2d(1.0 - observed / pooled, 1.0 - observed / (D.sum() / (K * K)));
}

// vcov and psi read from the definitions: dense scores of log P_j, the
// information, its eigen pseudo-inverse and a central-difference Jacobian in
// the free parameters.
Estimation brute_force(const Eigen::MatrixXi& counts, const Eigen::MatrixXd& W, int m,
                       const EmOptions& options) {
    // The table, the fit and the unranking are the estimator's own, so a mismatch with brute_force
    // points to the information, the Jacobian or the influence values rather than to the EM.
    const auto table = value_of(detail::build_count_patterns(counts, m));
    const auto fit = value_of(detail::fit_count_em(table, options));
    const Eigen::Index S = fit.probabilities.size();
    const int K = static_cast<int>(W.rows());
    detail::BinomialTable binomials = detail::make_binomial_table(K + m + 2);
    // Column i is the composition behind fit.probabilities[i]; kappas_at relies on the two having
    // the same order.
    Eigen::MatrixXd compositions(K, S);
    for (Eigen::Index i = 0; i < S; ++i) {
        const auto c = detail::unrank_composition(binomials, fit.support_codes[i], K, m);
        for (int k = 0; k < K; ++k) compositions(k, i) = c[k];
    }
    // The probabilities sum to 1, so one of them is not free. Taking the largest as the reference
    // leaves the most room for subtracting h from it in the Jacobian.
    Eigen::Index ref = 0;
    for (Eigen::Index i = 1; i < S; ++i) {
        if (fit.probabilities[i] > fit.probabilities[ref]) ref = i;
    }
    const auto P = static_cast<Eigen::Index>(table.pattern_counts.size());
    Eigen::MatrixXd scores = Eigen::MatrixXd::Zero(P, S - 1);
    Eigen::MatrixXd info = Eigen::MatrixXd::Zero(S - 1, S - 1);
    for (Eigen::Index j = 0; j < P; ++j) {
        // Entries stay 0 for support cells that pattern j does not list, and a listed cell outside
        // the support matches no i and drops out.
        Eigen::VectorXd a = Eigen::VectorXd::Zero(S);
        for (std::uint32_t l = table.first_cell[j]; l < table.first_cell[j] + table.cell_counts[j]; ++l) {
            for (Eigen::Index i = 0; i < S; ++i) {
                if (fit.support_cells[i] == table.cells[l]) a[i] = table.weights[l];
            }
        }
        // P_j is linear in p, so log P_j has slope a[i] / P_j, and since p[ref] is 1 minus the
        // others, each free slope also loses a[ref] / P_j. The division needs every pattern to
        // reach a support cell of positive probability.
        const double probability = a.dot(fit.probabilities);
        a /= probability;
        for (Eigen::Index i = 0, f = 0; i < S; ++i) {
            if (i != ref) scores(j, f++) = a[i] - a[ref];
        }
        // Weighting by the number of subjects makes this the information of the whole sample, not
        // of one subject, which is why psi needs the factor n further down.
        info += table.pattern_counts[j] * scores.row(j).transpose() * scores.row(j);
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(info);
    // The cut is relative to the largest eigenvalue. Directions at or below it are left out of the
    // inverse, since dividing by a value near zero would swamp the rest.
    const double cut = options.info_rcond * solver.eigenvalues().maxCoeff();
    Eigen::MatrixXd inverse = Eigen::MatrixXd::Zero(S - 1, S - 1);
    for (Eigen::Index i = 0; i < S - 1; ++i) {
        const double l = solver.eigenvalues()[i];
        if (l > cut) inverse += solver.eigenvectors().col(i) * solver.eigenvectors().col(i).transpose() / l;
    }
    Eigen::MatrixXd J(2, S - 1);
    const double h = 1e-6;
    for (Eigen::Index i = 0, f = 0; i < S; ++i) {
        if (i == ref) continue;
        Eigen::VectorXd up = fit.probabilities, down = fit.probabilities;
        // Cell i and the reference move by opposite amounts, so the total stays the same. The
        // columns skip ref just as the scores do, which keeps J aligned with the inverse.
        up[i] += h;
        up[ref] -= h;
        down[i] -= h;
        down[ref] += h;
        J.col(f++) = (kappas_at(compositions, up, W, m) - kappas_at(compositions, down, W, m)) / (2 * h);
    }
    const double n = static_cast<double>(counts.rows());
    Estimation e;
    e.estimates = kappas_at(compositions, fit.probabilities, W, m);
    e.vcov = J * inverse * J.transpose();
    e.psi.resize(counts.rows(), 2);
    // With this scaling psi'psi / n^2 equals J * inverse * info * inverse * J', which collapses to
    // J * inverse * J', the vcov above.
    const Eigen::MatrixXd T = n * scores * inverse * J.transpose();
    // Subjects with the same pattern share one influence row.
    for (Eigen::Index i = 0; i < counts.rows(); ++i) e.psi.row(i) = T.row(table.item_pattern[i]);
    return e;
}

// Do is 1/4 and the category shares are 5/8 and 3/8, so pooled chance is 2 * 15/64 = 15/32 and the
// first coefficient 1 - 8/15 = 7/15. Uniform chance is 1/2, so the second is 1 - 2 p(1,1) = 1/2,
// with variance 4 * (1/4 * 3/4) / 4 = 3/16 over four subjects.
TEST(CountFiml, WorkedExampleCompleteRows) {
    const Estimation e = value_of(estimate_fiml_counts(kComplete, identity(2), 2, EmOptions{}));
    EXPECT_NEAR(e.estimates[0], 7.0 / 15.0, 1e-12);
    EXPECT_NEAR(e.estimates[1], 0.5, 1e-12);
    EXPECT_NEAR(e.vcov(0, 0), 0.2082765, 1e-7);
    EXPECT_NEAR(e.vcov(1, 1), 3.0 / 16.0, 1e-12);
    EXPECT_NEAR(e.vcov(0, 1), 43.0 / 225.0, 1e-12);
    EXPECT_NEAR(e.vcov(1, 0), 43.0 / 225.0, 1e-12);
    const Eigen::MatrixXd psi = rows({{0.32, 0.5}, {-1.528889, -1.5}, {8.0 / 9.0, 0.5}, {0.32, 0.5}});
    EXPECT_LT((e.psi - psi).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(e.null_frac.size(), 0);
    EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
}

TEST(CountFiml, WorkedExampleMissingSlots) {
    const auto table = value_of(detail::build_count_patterns(kMissing, 2));
    const auto fit = value_of(detail::fit_count_em(table, EmOptions{}));
    // The cells come in the order (0,2), (1,1), (2,0). The middle one ties the fit to the second
    // coefficient below: 1 - 2 * 0.2544 = 0.4912.
    ASSERT_EQ(fit.probabilities.size(), 3);
    EXPECT_NEAR(fit.probabilities[0], 0.2815, 5e-5);
    EXPECT_NEAR(fit.probabilities[1], 0.2544, 5e-5);
    EXPECT_NEAR(fit.probabilities[2], 0.4642, 5e-5);
    const Estimation e = value_of(estimate_fiml_counts(kMissing, identity(2), 2, EmOptions{}));
    EXPECT_NEAR(e.estimates[0], 0.473648, 1e-6);
    EXPECT_NEAR(e.estimates[1], 0.491216, 1e-6);
    testing::expect_vcov_from_psi(e);
}

// A row with all m ratings fits one composition only, so the fitted probabilities are the observed
// frequencies and both estimators must coincide.
TEST(CountFiml, CompleteRowsGiveTheMomentEstimator) {
    std::mt19937 rng(7);
    const int K = 4;
    const int m = 5;
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(60, K);
    std::discrete_distribution<int> category({4, 2, 1, 1});
    for (Eigen::Index i = 0; i < counts.rows(); ++i) {
        const int centre = category(rng);
        for (int r = 0; r < m; ++r) {
            // About one rating in three is drawn afresh and the others repeat the subject's
            // centre, which gives agreement above chance. Every row sums to m, as the comparison
            // requires.
            ++counts(i, rng() % 3 == 0 ? category(rng) : centre);
        }
    }
    const Eigen::VectorXd scores = testing::vec({1, 2, 4, 7});
    Eigen::MatrixXd skew = value_of(loss::linear_weights(K, scores));
    // Unequal entries across the diagonal would expose code that reads one triangle of W, and
    // W(1,1) = 0.8 would expose code that skips pairs within a category.
    skew(0, 2) = 0.9;
    skew(3, 1) = 0.2;
    skew(1, 1) = 0.8;
    const std::vector<std::pair<const char*, Eigen::MatrixXd>> weights = {
        {"identity", identity(K)},
        {"quadratic", value_of(loss::quadratic_weights(K, scores))},
        {"not symmetric, diagonal below 1", skew},
    };
    for (const auto& [label, W] : weights) {
        const Estimation fiml = value_of(estimate_fiml_counts(counts, W, m, EmOptions{}));
        const Estimation moments = value_of(estimate_available_counts(counts, W));
        testing::expect_same_estimation(fiml, moments, 1e-6, label);
    }
}

// The maximum-likelihood fit tends to leave no more cells than patterns; a
// negative prune_tol keeps every cell, so that the support outgrows the
// patterns and the information has directions that the cut-off drops.
TEST(CountFiml, BothInformationRoutesMatchTheDefinitions) {
    EmOptions keep_all;
    keep_all.prune_tol = -1.0;
    Eigen::MatrixXd skew = identity(3);
    skew(0, 1) = 0.5;
    skew(2, 0) = 0.25;
    Eigen::MatrixXd skew2 = identity(2);
    skew2(0, 1) = 0.3;
    struct Case {
        const char* label;
        Eigen::MatrixXi counts;
        Eigen::MatrixXd W;
        int m;
        EmOptions options;
        bool through_patterns;
    };
    // kMissing has five patterns for three cells. The second table has four distinct rows that
    // reach all five compositions of 4 ratings in two categories, and the third has five distinct
    // rows that reach eight of the ten compositions of 3 ratings in three categories.
    const std::vector<Case> cases = {
        {"support within the patterns", kMissing, skew2, 2, {}, false},
        {"support beyond the patterns", counts_of({{2, 0}, {0, 2}, {1, 1}, {4, 0}, {2, 0}}), skew2, 4,
         keep_all, true},
        {"three categories beyond the patterns",
         counts_of({{3, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 1, 1}, {2, 0, 0}, {1, 0, 1}}), skew, 3,
         keep_all, true},
    };
    for (const auto& c : cases) {
        const auto table = value_of(detail::build_count_patterns(c.counts, c.m));
        const auto fit = value_of(detail::fit_count_em(table, c.options));
        const auto information =
            value_of(detail::compute_count_information(fit, table, c.options.info_rcond));
        // Without this check the cases could all run through one space and the comparison below
        // would still pass, leaving the other route untested.
        EXPECT_EQ(information.space == detail::InformationSpace::patterns, c.through_patterns)
            << c.label;
        const Estimation e = value_of(estimate_fiml_counts(c.counts, c.W, c.m, c.options));
        testing::expect_same_estimation(e, brute_force(c.counts, c.W, c.m, c.options), 1e-6, c.label);
        testing::expect_vcov_from_psi(e);
        EXPECT_GT(e.vcov(0, 0), 0.0) << c.label;
    }
}

// Complete compositions drawn around a subject's own category, then each slot
// dropped with the given chance.
Eigen::MatrixXi simulated_counts(int n, int K, int m, double drop, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(n, K);
    for (int i = 0; i < n; ++i) {
        const int centre = static_cast<int>(rng() % K);
        for (int r = 0; r < m; ++r) {
            // The fallback draw can hit the centre again, so a rating equals it with chance 0.6 +
            // 0.4 / K, which is 0.7 for K = 4.
            const int category = unit(rng) < 0.6 ? centre : static_cast<int>(rng() % K);
            // A row total can be anything from 0 to m. The order of the draws fixes the table that
            // a seed gives, so reordering them changes the data behind expectations tied to a
            // seed.
            if (unit(rng) >= drop) ++counts(i, category);
        }
    }
    return counts;
}

// Supplies the leave-one-out tables of the jackknife by stacking the rows above i on those below
// it. For the first or last row one of the two blocks is empty.
Eigen::MatrixXi without_row(const Eigen::MatrixXi& counts, Eigen::Index i) {
    Eigen::MatrixXi out(counts.rows() - 1, counts.cols());
    out << counts.topRows(i), counts.bottomRows(counts.rows() - i - 1);
    return out;
}

// The count likelihood shares the categorical information step, so its
// deflated route must agree with the full decomposition too: with the
// support within the patterns (parameter space) and, every cell kept, beyond
// them (pattern space, with null eigenvalues).
TEST(CountFiml, DeflatedInformationEqualsTheFullDecomposition) {
    EmOptions keep_all;
    keep_all.prune_tol = -1.0;
    struct Case {
        const char* label;
        Eigen::MatrixXi counts;
        int m;
        EmOptions options;
        detail::InformationSpace space;
    };
    // The second table has 40 rows and so at most 40 patterns, against 45 compositions of 8
    // ratings in three categories.
    const std::vector<Case> cases = {
        {"parameter space", simulated_counts(600, 4, 6, 0.2, 5), 6, {},
         detail::InformationSpace::parameters},
        {"pattern space", simulated_counts(40, 3, 8, 0.1, 6), 8, keep_all,
         detail::InformationSpace::patterns},
    };
    for (const auto& c : cases) {
        const auto table = value_of(detail::build_count_patterns(c.counts, c.m));
        const auto fit = value_of(detail::fit_count_em(table, c.options));
        const Eigen::MatrixXd W = identity(static_cast<int>(c.counts.cols()));
        const auto full = value_of(detail::compute_count_information(
            fit, table, c.options.info_rcond, detail::InformationRoute::full));
        const auto deflated = value_of(detail::compute_count_information(
            fit, table, c.options.info_rcond, detail::InformationRoute::deflated));
        EXPECT_EQ(full.space, c.space) << c.label;
        // A filled shifted_factor is the sign that the deflated route was really taken; otherwise
        // the comparison below could set the full decomposition against itself.
        EXPECT_GT(deflated.shifted_factor.size(), 0) << c.label;
        const Estimation expected =
            value_of(detail::build_counts_fiml_estimation(fit, W, table, full));
        const Estimation e = value_of(detail::build_counts_fiml_estimation(fit, W, table, deflated));
        // The tolerance is relative to the largest entry, so that it fits both cases whatever the
        // size of their covariances.
        EXPECT_LT((e.vcov - expected.vcov).cwiseAbs().maxCoeff(),
                  1e-9 * expected.vcov.cwiseAbs().maxCoeff())
            << c.label;
        EXPECT_LT((e.psi - expected.psi).cwiseAbs().maxCoeff(),
                  1e-9 * expected.psi.cwiseAbs().maxCoeff())
            << c.label;
    }
}

// Leaving subject i out shifts an estimate by roughly -psi_i / (n - 1), so refitting without each
// subject in turn checks psi and vcov without using any information matrix.
TEST(CountFiml, InfluenceValuesMatchTheJackknife) {
    const int K = 3;
    const int m = 4;
    const Eigen::MatrixXi counts = simulated_counts(240, K, m, 0.25, 11);
    const Eigen::MatrixXd W = value_of(loss::linear_weights(K, testing::vec({1, 2, 3})));
    EmOptions options;
    // The differences between fits are multiplied by n - 1 = 239 below, and so is any error left
    // by stopping the EM early.
    options.tol = 1e-12;
    const Estimation full = value_of(estimate_fiml_counts(counts, W, m, options));
    const auto n = counts.rows();
    Eigen::MatrixXd replicates(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        replicates.row(i) = value_of(estimate_fiml_counts(without_row(counts, i), W, m, options))
                                .estimates.transpose();
    }
    for (int e = 0; e < 2; ++e) {
        const Eigen::VectorXd pseudo = (n - 1.0) * (full.estimates[e] - replicates.col(e).array()).matrix();
        const Eigen::VectorXd a = pseudo.array() - pseudo.mean();
        const Eigen::VectorXd b = full.psi.col(e).array() - full.psi.col(e).mean();
        // The correlation ignores scale, so it checks only the pattern of psi over the subjects;
        // the variance ratio that follows checks its size.
        EXPECT_GT(a.dot(b) / (a.norm() * b.norm()), 0.99) << e;
        const Eigen::VectorXd centred = replicates.col(e).array() - replicates.col(e).mean();
        const double jackknife = (n - 1.0) / n * centred.squaredNorm();
        EXPECT_NEAR(jackknife / full.vcov(e, e), 1.0, 0.1) << e;
    }
    testing::expect_vcov_from_psi(full);
}

// Several cases break more than one rule at once, so the expected error also fixes which check
// comes first.
TEST(CountFiml, ErrorsComeInTheirOrder) {
    struct Case {
        const char* label;
        Eigen::MatrixXi counts;
        Eigen::MatrixXd W;
        int m;
        EmOptions options;
        Error error;
    };
    EmOptions no_steps;
    no_steps.max_iter = 0;
    // The low max_iter keeps this case short, since a tolerance of 0 is not expected to be met.
    EmOptions no_tolerance;
    no_tolerance.tol = 0.0;
    no_tolerance.max_iter = 50;
    // No probability exceeds 1, so this threshold leaves no cell in the support.
    EmOptions prune_all;
    prune_all.prune_tol = 1.0;
    // "no rows" also has weights of the wrong shape, yet the empty table is reported. "nothing
    // rated" also forbids any EM step, yet identification is reported. "no columns" has matching 0
    // x 0 weights, so it gets past the dimension check. "too many codes" asks for C(89, 29)
    // compositions, more than 64 bits can number.
    const std::vector<Case> cases = {
        {"no rows", Eigen::MatrixXi(0, 2), Eigen::MatrixXd(3, 4), 2, {}, Error::invalid_argument},
        {"m of 1", kComplete, identity(2), 1, {}, Error::invalid_argument},
        {"weights too small", Eigen::MatrixXi::Ones(2, 4), identity(3), 4, {}, Error::dimension_mismatch},
        {"weights not square", kComplete, Eigen::MatrixXd::Identity(2, 3), 2, {}, Error::dimension_mismatch},
        {"no columns", Eigen::MatrixXi(2, 0), Eigen::MatrixXd(0, 0), 2, {}, Error::invalid_argument},
        {"row above m", counts_of({{2, 1}}), identity(2), 2, {}, Error::invalid_argument},
        {"nobody rated twice", counts_of({{1, 0}, {0, 0}, {0, 1}}), identity(2), 2, {}, Error::not_identified},
        {"nothing rated", counts_of({{0, 0}, {0, 0}}), identity(2), 2, no_steps, Error::not_identified},
        {"too many codes", Eigen::MatrixXi::Constant(1, 30, 2), identity(30), 60, {}, Error::not_supported},
        {"max_iter 0", kComplete, identity(2), 2, no_steps, Error::em_not_converged},
        {"tol 0", kMissing, identity(2), 2, no_tolerance, Error::em_not_converged},
        {"prune_tol 1", kComplete, identity(2), 2, prune_all, Error::numerical_error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(estimate_fiml_counts(c.counts, c.W, c.m, c.options)), c.error) << c.label;
    }
    // The moment estimator refuses a table without a subject rated twice too.
    EXPECT_EQ(error_of(estimate_available_counts(counts_of({{1, 0}, {0, 0}, {0, 1}}), identity(2))),
              Error::invalid_argument);
}

// Covers fits without a free parameter and weights without disagreement, where a plain formula
// would divide by zero or invert an empty matrix.
TEST(CountFiml, OneCellAndOneCategory) {
    const Estimation one_cell =
        value_of(estimate_fiml_counts(counts_of({{2, 1}, {2, 1}}), identity(2), 3, EmOptions{}));
    // Composition (2,1) has disagreement 2/3 and pooled chance 4/9, so the coefficient is 1 - 3/2
    // = -1/2; with uniform chance 1/2 it is -1/3. Negative values are valid results.
    EXPECT_NEAR(one_cell.estimates[0], 1.0 - (2.0 / 3.0) / (2 * (2.0 / 3) * (1.0 / 3)), 1e-12);
    EXPECT_NEAR(one_cell.estimates[1], 1.0 - (2.0 / 3.0) / 0.5, 1e-12);
    // A single cell has its probability fixed at 1, so there is nothing to vary. A tolerance of
    // 0.0 accepts exact zeros only and rejects NaN.
    EXPECT_TRUE(one_cell.vcov.isZero(0.0));
    EXPECT_TRUE(one_cell.psi.isZero(0.0));

    // With one category the disagreement is 0 both observed and by chance, so the estimates are
    // 0/0. That counts as a value, not an error.
    const Estimation single = value_of(estimate_fiml_counts(counts_of({{2}, {1}}), identity(1), 2, EmOptions{}));
    EXPECT_TRUE(std::isnan(single.estimates[0]));
    EXPECT_TRUE(std::isnan(single.estimates[1]));
    EXPECT_TRUE(single.vcov.isZero(0.0));

    // Here several cells carry probability, so the zeros must come from the undefined coefficients
    // and not from a lack of free parameters.
    const Estimation ones =
        value_of(estimate_fiml_counts(kMissing, Eigen::MatrixXd::Ones(2, 2), 2, EmOptions{}));
    EXPECT_TRUE(std::isnan(ones.estimates[0]));
    EXPECT_TRUE(std::isnan(ones.estimates[1]));
    EXPECT_TRUE(ones.vcov.isZero(0.0));
    EXPECT_TRUE(ones.psi.isZero(0.0));
}

TEST(CountFiml, PatternsOutsideTheSupportHaveZeroInfluence) {
    EmOptions options;
    // The (1,1) row has frequency 1/7, about 0.14, and falls below this threshold, while the other
    // two cells have 3/7 each and stay.
    options.prune_tol = 0.2;
    const Eigen::MatrixXi counts = counts_of({{2, 0}, {2, 0}, {1, 1}, {0, 2}, {0, 2}, {2, 0}, {0, 2}});
    // A disagreement of 1/2 within category 0 keeps the gradient away from 0.
    Eigen::MatrixXd W = identity(2);
    W(0, 0) = 0.5;
    const Estimation e = value_of(estimate_fiml_counts(counts, W, 2, options));
    EXPECT_TRUE(e.psi.row(2).isZero(0.0));
    EXPECT_FALSE(e.psi.row(0).isZero(0.0));
    testing::expect_vcov_from_psi(e);
    // Cells (0,2) and (2,0) at 1/2 each: Do = 1/4, uniform chance 5/8.
    EXPECT_NEAR(e.estimates[1], 0.6, 1e-12);
}

// The infinite weight makes one disagreement infinite; the estimator must report that rather than
// return estimates that are not finite.
TEST(CountFiml, NonFiniteWeightsAreNumericalErrors) {
    Eigen::MatrixXd W = identity(2);
    W(0, 1) = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_of(estimate_fiml_counts(kMissing, W, 2, EmOptions{})), Error::numerical_error);
}

// An EM step multiplies each probability by its multiplier, so a cell with positive probability is
// at rest only when its multiplier is 1.
TEST(CountFiml, FittedCellsHaveMultiplierOne) {
    EmOptions options;
    options.tol = 1e-14;
    const Eigen::MatrixXi counts = simulated_counts(80, 3, 3, 0.3, 5);
    const auto table = value_of(detail::build_count_patterns(counts, 3));
    const auto fit = value_of(detail::fit_count_em(table, options));
    // compute_count_multipliers takes a vector over all cells of the table, so the fitted support
    // is spread out and the remaining cells get 0.
    Eigen::VectorXd p = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(table.cell_count));
    for (std::size_t k = 0; k < fit.support_cells.size(); ++k) {
        p[fit.support_cells[k]] = fit.probabilities[k];
    }
    Eigen::VectorXd multiplier;
    EXPECT_NEAR(detail::compute_count_multipliers(table, p, multiplier), 80.0, 1e-9);
    for (std::size_t k = 0; k < fit.support_cells.size(); ++k) {
        // Cells with almost no probability are skipped, because they can meet the tolerance while
        // their multiplier is still away from 1.
        if (fit.probabilities[k] > 1e-6) {
            EXPECT_NEAR(multiplier[fit.support_cells[k]], 1.0, 1e-6) << k;
        }
    }
    EXPECT_GT(fit.iterations, 1);
}

// Ordinal ratings of a latent normal trait in m exchangeable slots, each slot
// left empty with the given chance: compositions with ratings far apart are
// seen only incomplete, and some have maximum-likelihood probability 0.
Eigen::MatrixXi ordinal_counts(int n, int K, int m, double drop, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(n, K);
    for (int i = 0; i < n; ++i) {
        const double z = normal(rng);
        for (int r = 0; r < m; ++r) {
            // The trait is centred on the middle category and the ends absorb what lies beyond.
            // For K = 3, z = 1.2 without noise rounds 2.2 to category 2, and z = 3 gives 4, which
            // is clamped to 2.
            const double level = std::round((K - 1) / 2.0 + z + 0.7 * normal(rng));
            if (unit(rng) >= drop) ++counts(i, static_cast<int>(std::clamp(level, 0.0, K - 1.0)));
        }
    }
    return counts;
}

// The support holds cell positions in the table's own numbering, in ascending order, so it can be
// compared directly with fit.support_cells.
struct PlainFit {
    std::vector<std::uint64_t> support;
    int iterations = 0;
};

// The EM without any boundary check, stopped by its change per step alone.
PlainFit plain_em(const detail::CountPatternTable& table, const EmOptions& options) {
    // Each pattern spreads its subjects evenly over its cells on top of start_alpha: 6 subjects
    // over 3 cells add 2 to each. A cell must start above 0, because the multiplicative step can
    // never lift it from there.
    Eigen::VectorXd p = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(table.cell_count),
                                                  options.start_alpha);
    for (std::size_t j = 0; j < table.pattern_counts.size(); ++j) {
        for (std::uint32_t l = table.first_cell[j]; l < table.first_cell[j] + table.cell_counts[j]; ++l) {
            p[table.cells[l]] += static_cast<double>(table.pattern_counts[j]) / table.cell_counts[j];
        }
    }
    p /= p.sum();
    Eigen::VectorXd multiplier;
    PlainFit fit;
    while (fit.iterations < options.max_iter) {
        ++fit.iterations;
        detail::compute_count_multipliers(table, p, multiplier);
        const Eigen::VectorXd next = p.cwiseProduct(multiplier);
        const double change = (next - p).cwiseAbs().maxCoeff();
        p = next;
        if (change < options.tol) break;
    }
    for (Eigen::Index c = 0; c < p.size(); ++c) {
        // Pruning happens only after the loop, so a cell that is still decaying when the change
        // falls below tol is kept.
        if (p[c] > options.prune_tol) fit.support.push_back(static_cast<std::uint64_t>(c));
    }
    return fit;
}

TEST(CountFiml, BoundaryCellsLeaveTheSupportAtTheDefaults) {
    // The reference support is that of the plain EM run until the cells whose
    // maximum is zero have decayed below prune_tol by themselves, which takes
    // far more steps than the fit at the defaults.
    struct Case {
        std::string name;
        Eigen::MatrixXi counts;
        int m;
        Eigen::MatrixXd W;
        bool plain_keeps_boundary;
    };
    const Eigen::MatrixXd linear = value_of(loss::linear_weights(3, testing::vec({1, 2, 3})));
    std::vector<Case> cases = {
        {"latent class", simulated_counts(300, 3, 4, 0.25, 1), 4, identity(3), true},
        {"latent class, interior", simulated_counts(300, 3, 4, 0.25, 2), 4, identity(3), false},
    };
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // The seeds listed are those where the plain EM at the default options still holds cells
        // that the fit has dropped. They belong to these exact draws and defaults, so a change to
        // either means finding them again.
        cases.push_back({"ordinal " + std::to_string(seed), ordinal_counts(300, 3, 4, 0.25, seed), 4,
                         seed % 2 ? identity(3) : linear,
                         seed == 6 || seed == 7 || seed == 9 || seed == 12});
    }
    EmOptions fine;
    fine.tol = 1e-12;
    fine.max_iter = 1000000;
    // The reference stops at a tighter tolerance than the settled fit, to give its vanishing cells
    // time to fall below prune_tol.
    EmOptions finest = fine;
    finest.tol = 1e-13;
    for (const auto& c : cases) {
        const auto table = value_of(detail::build_count_patterns(c.counts, c.m));
        const auto fit = value_of(detail::fit_count_em(table, EmOptions{}));
        const PlainFit reference = plain_em(table, finest);
        EXPECT_EQ(fit.support_cells, reference.support) << c.name;
        EXPECT_LT(fit.iterations, reference.iterations) << c.name;
        // Confirms that the flagged cases really need the boundary check, and that in the others
        // the plain EM already finds the same number of cells.
        EXPECT_EQ(plain_em(table, EmOptions{}).support.size() > fit.support_cells.size(),
                  c.plain_keeps_boundary)
            << c.name;
        const Estimation at_defaults = value_of(estimate_fiml_counts(c.counts, c.W, c.m, EmOptions{}));
        const Estimation settled = value_of(estimate_fiml_counts(c.counts, c.W, c.m, fine));
        EXPECT_LT((at_defaults.estimates - settled.estimates).cwiseAbs().maxCoeff(), 1e-6) << c.name;
        // The covariance is compared entry by entry as a ratio, within 1 percent, a looser demand
        // than the 1e-6 on the estimates.
        EXPECT_LT((at_defaults.vcov.array() / settled.vcov.array() - 1.0).abs().maxCoeff(), 0.01)
            << c.name;
    }
}

// A fit that met its tolerance within max_iter stands, however many steps
// the settling of its boundary cells would still take: from the first
// max_iter that succeeds on, every larger one succeeds.
TEST(CountFiml, EveryMaxIterFromTheFirstSuccessOnSucceeds) {
    bool settling_crossed = false;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const auto table = value_of(detail::build_count_patterns(ordinal_counts(300, 3, 4, 0.25, seed), 4));
        const int settled = value_of(detail::fit_count_em(table, EmOptions{})).iterations;
        EmOptions options;
        int first = 0;
        // Each max_iter gets a fresh fit from the start, running two past the count at the
        // defaults so that the end of the settling is covered as well.
        for (options.max_iter = 1; options.max_iter <= settled + 2; ++options.max_iter) {
            const bool fitted = !holds_error(detail::fit_count_em(table, options));
            // Keeps the first max_iter that succeeds; 0 means none so far, and failures are
            // accepted only until then.
            first = first == 0 && fitted ? options.max_iter : first;
            EXPECT_TRUE(first == 0 || fitted) << "seed " << seed << ", max_iter " << options.max_iter;
        }
        // At least one seed must have limits that fall strictly between the first success and the
        // settled count, such as 41 to 59 for 40 and 60; otherwise the loop never tests an
        // interrupted settling.
        settling_crossed = settling_crossed || settled > first + 1;
    }
    EXPECT_TRUE(settling_crossed);
}

}  // namespace
}  // namespace zentroval
