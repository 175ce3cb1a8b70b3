/*
 * Holds likelihood code that works on two K by K matrices, G and E, to the results of code that
 * works on the full covariance of all L = R * K ratings. make_point draws a reproducible model,
 * expands it into that covariance and groups incomplete ratings by missing pattern. The tests give
 * the model to one route and the covariance to the other, then compare by relative gap. Component
 * calls also need the data prepared from the same patterns. The last tests pin down which inputs
 * are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/options.h"
#include "likelihood/normal_em.h"
#include "likelihood/normal_fiml.h"
#include "likelihood/normal_information.h"
#include "likelihood/variance_components.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::relative_gap;
using testing::value_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A point of the model and ratings around it whose subjects show every number
// of raters from 1 to R, and under K = 2 raters that show one component only.
struct Setting {
    int R;
    int K;
    std::int32_t mean;
    unsigned seed;
};

std::string name_of(const Setting& s) {
    return "R=" + std::to_string(s.R) + " K=" + std::to_string(s.K) +
           (s.mean == MeanModel::common ? " common" : " free");
}

// Sigma is the model expanded over the raters, and nothing keeps the two in step: a test that
// replaces the model and still calls the full-covariance functions must expand it again. The
// patterns are grouped from the stored data, so those two belong together as well.
struct Point {
    Eigen::VectorXd mu;
    VarianceComponents model;
    Eigen::MatrixXd Sigma;
    std::vector<MissingPattern> patterns;
    Eigen::MatrixXd data;
};

// Every draw comes from one engine in a fixed order, so a seed names one exact point. Adding or
// moving a draw changes the values after it, the missing patterns included.
Point make_point(const Setting& s) {
    std::mt19937 engine(s.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> raters(1, s.R);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int L = s.R * s.K;
    Point p;
    const Eigen::MatrixXd a = Eigen::MatrixXd::NullaryExpr(s.K, s.K, [&] { return normal(engine); });
    const Eigen::MatrixXd b = Eigen::MatrixXd::NullaryExpr(s.K, s.K, [&] { return normal(engine); });
    // a * a' is only positive semidefinite and can come close to singular. The added identity
    // keeps the eigenvalues of G at 0.1 or more and, in the next line, those of E at 0.4 or more,
    // so the expanded covariance has the Cholesky factor used below.
    p.model.G = 0.8 * a * a.transpose() + 0.1 * Eigen::MatrixXd::Identity(s.K, s.K);
    p.model.E = 0.5 * b * b.transpose() + 0.4 * Eigen::MatrixXd::Identity(s.K, s.K);
    p.mu = Eigen::VectorXd::NullaryExpr(L, [&] { return normal(engine); });
    if (s.mean == MeanModel::common) {
        for (int j = s.K; j < L; ++j) {
            p.mu[j] = p.mu[j % s.K];
        }
    }
    p.Sigma = expand_variance_components(p.model, s.R);
    const Eigen::LLT<Eigen::MatrixXd> root(p.Sigma);
    const int n = 6 * s.R + 4;
    p.data.resize(n, L);
    for (int i = 0; i < n; ++i) {
        const Eigen::VectorXd z = Eigen::VectorXd::NullaryExpr(L, [&] { return normal(engine); });
        p.data.row(i) = (p.mu + root.matrixL() * z).transpose();
        // Keep the first `shown` raters of a random order; rows past 2R are complete.
        std::vector<int> order(s.R);
        for (int r = 0; r < s.R; ++r) {
            order[static_cast<std::size_t>(r)] = r;
        }
        std::shuffle(order.begin(), order.end(), engine);
        // Rows below 2R cycle through 1 to R shown raters, rows from 2R up to 4R draw the number,
        // and later rows show all R. With R = 3 there are 22 rows: rows 0 to 5 show 1, 2, 3, 1, 2,
        // 3 raters, rows 6 to 11 a random number, and rows 12 to 21 all three.
        const int shown = i < 2 * s.R ? 1 + i % s.R : i < 4 * s.R ? raters(engine) : s.R;
        for (int k = shown; k < s.R; ++k) {
            p.data.row(i).segment(order[static_cast<std::size_t>(k)] * s.K, s.K).setConstant(
                std::numeric_limits<double>::quiet_NaN());
        }
        // order[0] is a shown rater because shown is at least 1, and K is at least 2 here, so the
        // row still keeps a value. The lost component rotates with i / 3: under K = 2, rows 1, 4
        // and 7 lose components 0, 1 and 0.
        if (s.K > 1 && i % 3 == 1) {
            // One shown rater loses a component, so its group differs.
            p.data(i, order[0] * s.K + (i / 3) % s.K) = std::numeric_limits<double>::quiet_NaN();
        }
    }
    p.data = drop_unobserved_rows(p.data);
    p.patterns = value_of(group_missing_patterns(p.data));
    return p;
}

const Setting kSettings[] = {
    {2, 1, MeanModel::free, 3},   {5, 1, MeanModel::free, 4},  {5, 1, MeanModel::common, 5},
    {2, 2, MeanModel::free, 6},   {4, 2, MeanModel::free, 7},  {4, 2, MeanModel::common, 8},
    {3, 3, MeanModel::common, 9},
};

// The full parameters are linear in the model's through the design Z, so the chain rule links the
// routes: a subject's score row is multiplied by Z, and the information becomes Z' I Z. Only
// rounding should separate them, hence the tight bound.
TEST(VarianceComponents, InformationAndScoresAreTheSaturatedOnesThroughTheDesign) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(name_of(s));
        const Point p = make_point(s);
        const int L = s.R * s.K;
        const auto n = static_cast<int>(p.data.rows());
        const Eigen::MatrixXi V = make_vech_index(L);
        const Eigen::MatrixXd Z = build_variance_components_design(L, s.mean, s.K);
        const ComponentData data = prepare_component_data(p.patterns, L, s.K);

        const Eigen::MatrixXd I = value_of(compute_normal_information(p.mu, p.Sigma, p.patterns, V, n, L));
        const Eigen::MatrixXd model_I =
            value_of(compute_component_information(p.mu, p.model, p.patterns, data, s.mean, n));
        EXPECT_LT(relative_gap(model_I, Z.transpose() * I * Z), 1e-12);

        const Eigen::MatrixXd scores =
            value_of(compute_normal_scores(p.mu, p.Sigma, p.data, p.patterns, V));
        const Eigen::MatrixXd model_scores =
            value_of(compute_component_scores(p.mu, p.model, p.patterns, data, s.mean, n));
        EXPECT_LT(relative_gap(model_scores, scores * Z), 1e-12);

        // One row per model parameter and three columns, 1.25 on the diagonal and 0.25 elsewhere.
        // No entry is zero, so the score of every parameter enters every column of the product.
        const Eigen::MatrixXd X = Eigen::MatrixXd::NullaryExpr(Z.cols(), 3, [] { return 0.25; }) +
                                  Eigen::MatrixXd::Identity(Z.cols(), 3);
        EXPECT_LT(relative_gap(value_of(compute_component_influence(p.mu, p.model, p.patterns, data,
                                                                    s.mean, n, X)),
                               scores * Z * X),
                  1e-12);
    }
}

// T2 is cut into K by K blocks, one per ordered pair of raters. The first sum takes the R diagonal
// blocks and the second all R * R, diagonal ones included: 3 and 9 blocks for R = 3.
TEST(VarianceComponents, ConditionalMomentsAreTheBlockSumsOfTheSaturatedOnes) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(name_of(s));
        const Point p = make_point(s);
        const int L = s.R * s.K;
        Eigen::VectorXd T1(L);
        Eigen::MatrixXd T2(L, L);
        // A true result means an error, and T1 and T2 start uninitialized, so the test stops here
        // rather than compare unset values.
        ASSERT_FALSE(compute_expected_moments(p.patterns, p.mu, p.Sigma, T1, T2));
        Eigen::MatrixXd same = Eigen::MatrixXd::Zero(s.K, s.K);
        Eigen::MatrixXd all = Eigen::MatrixXd::Zero(s.K, s.K);
        for (int r = 0; r < s.R; ++r) {
            for (int t = 0; t < s.R; ++t) {
                all += T2.block(r * s.K, t * s.K, s.K, s.K);
            }
            same += T2.block(r * s.K, r * s.K, s.K, s.K);
        }
        const ComponentData data = prepare_component_data(p.patterns, L, s.K);
        ComponentMoments moments;
        ASSERT_FALSE(expected_component_moments(p.patterns, data, p.mu, p.model, moments));
        EXPECT_LT(relative_gap(moments.first, T1), 1e-13);
        EXPECT_LT(relative_gap(moments.same_rater, same), 1e-13);
        EXPECT_LT(relative_gap(moments.all_pairs, all), 1e-13);
    }
}

// Two K by K sums must carry all that the projection needs from S. With R = 4, the mean block
// between different raters is (all - same) / 12, and the term of size 3 moves each of its entries
// up or down by 3, pushing the shared part to one sign.
TEST(VarianceComponents, ProjectionFromBlockSumsIsTheProjectionOfTheMatrix) {
    std::mt19937 engine(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int K : {1, 2, 3}) {
        const int R = 4;
        const Eigen::MatrixXd a = Eigen::MatrixXd::NullaryExpr(R * K, R * K, [&] { return normal(engine); });
        // A positive and a negative shared part: the second is floored.
        for (double sign : {1.0, -1.0}) {
            SCOPED_TRACE(std::to_string(K) + (sign > 0 ? " positive" : " negative"));
            const Eigen::MatrixXd S =
                a * a.transpose() + sign * 3.0 * Eigen::MatrixXd::Ones(R * K, R * K) +
                (sign < 0 ? 20.0 : 0.0) * Eigen::MatrixXd::Identity(R * K, R * K);
            Eigen::MatrixXd same = Eigen::MatrixXd::Zero(K, K);
            for (int r = 0; r < R; ++r) {
                same += S.block(r * K, r * K, K, K);
            }
            Eigen::MatrixXd all = Eigen::MatrixXd::Zero(K, K);
            for (int r = 0; r < R * K; r += K) {
                for (int t = 0; t < R * K; t += K) {
                    all += S.block(r, t, K, K);
                }
            }
            const VarianceComponents model = value_of(project_block_sums(same, all, R, K));
            const Eigen::MatrixXd expected = value_of(K == 1 ? project_compound_symmetry(S)
                                                             : project_block_variance_components(S, K));
            EXPECT_LT(relative_gap(expand_variance_components(model, R), expected), 1e-14);
        }
    }
}

// For K = 1 and m shown raters, a block has the eigenvalue E, m - 1 times, and m G + E once. With
// G = 1 and E = -2.5 the latter is -1.5, -0.5 and 0.5 for m = 1, 2 and 3: never zero, so the block
// inverts although it is not positive definite. The component route must refuse such blocks too.
TEST(VarianceComponents, NearlySingularObservedBlockIsRefusedAsTheSaturatedRouteRefusesIt) {
    struct Case {
        const char* name;
        int K;
        Eigen::MatrixXd G;
        Eigen::MatrixXd E;
        bool saturated_refuses;  // an indefinite but invertible block inverts there
    };
    const Eigen::MatrixXd I2 = Eigen::MatrixXd::Identity(2, 2);
    // A shared part 1e13 times the error: a block of two raters or more has
    // condition past 1e12.
    const Case cases[] = {
        {"K=1 tiny error", 1, Eigen::MatrixXd::Constant(1, 1, 1.0), Eigen::MatrixXd::Constant(1, 1, 1e-13), true},
        {"K=1 no error", 1, Eigen::MatrixXd::Constant(1, 1, 1.0), Eigen::MatrixXd::Zero(1, 1), true},
        // Negative enough that no block of 1 to 3 raters is singular.
        {"K=1 negative error", 1, Eigen::MatrixXd::Constant(1, 1, 1.0), Eigen::MatrixXd::Constant(1, 1, -2.5),
         false},
        {"K=2 tiny error", 2, I2, 1e-13 * I2, true},
        // One rater alone sees G + E = 0.
        {"K=2 shared part cancels the error", 2, -I2, I2, true},
        {"K=2 indefinite error", 2, Eigen::MatrixXd::Zero(2, 2), testing::rows({{1, 2}, {2, 1}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the mean, the ratings and their missing patterns are kept from this point. The
        // model is replaced and expanded again so that both routes see the matrices of the case.
        Point p = make_point(Setting{3, c.K, MeanModel::free, 12});
        p.model = VarianceComponents{c.G, c.E};
        p.Sigma = expand_variance_components(p.model, 3);
        const int L = 3 * c.K;
        const ComponentData data = prepare_component_data(p.patterns, L, c.K);
        Eigen::VectorXd T1(L);
        Eigen::MatrixXd T2(L, L);
        if (c.saturated_refuses) {
            EXPECT_EQ(compute_expected_moments(p.patterns, p.mu, p.Sigma, T1, T2),
                      Error::singular_covariance);
        }
        ComponentMoments moments;
        EXPECT_EQ(expected_component_moments(p.patterns, data, p.mu, p.model, moments),
                  Error::singular_covariance);
        EXPECT_EQ(error_of(compute_component_information(p.mu, p.model, p.patterns, data, MeanModel::free,
                                                         10.0)),
                  Error::singular_covariance);
    }
    // One rater alone, whose G + E = diag(0, 1) is singular though I + G N0
    // still solves to a finite H: only the rank of I + G N0 tells.
    {
        const Eigen::MatrixXd X = testing::rows({{1, 2, kNaN, kNaN}, {0.5, 1, 2, 3}});
        const std::vector<MissingPattern> patterns = value_of(group_missing_patterns(X, false));
        const ComponentData data = prepare_component_data(patterns, 4, 2);
        ComponentMoments moments;
        EXPECT_EQ(expected_component_moments(patterns, data, Eigen::VectorXd::Zero(4),
                                             VarianceComponents{testing::rows({{-1, 0}, {0, 0}}), I2}, moments),
                  Error::singular_covariance);
    }
    // A well-conditioned one passes.
    Point p = make_point(Setting{3, 1, MeanModel::free, 12});
    // With three raters the eigenvalues are about 3 and 1e-6, a condition near 3e6 and far below
    // 1e12. Sigma can stay as drawn because the component route is given the model alone.
    p.model.G.setConstant(1.0);
    p.model.E.setConstant(1e-6);
    ComponentMoments moments;
    EXPECT_FALSE(expected_component_moments(p.patterns, prepare_component_data(p.patterns, 3, 1), p.mu,
                                            p.model, moments));
}

// With one rater the two sums are the same single block, so nothing separates shared from error
// variance. That is why the one-rater cases are refused although their matrices are well formed.
TEST(VarianceComponents, MalformedSumsAndFactorsAreRefused) {
    const Eigen::MatrixXd one = Eigen::MatrixXd::Ones(1, 1);
    const Eigen::MatrixXd two = Eigen::MatrixXd::Identity(2, 2);
    Eigen::MatrixXd with_nan = two;
    with_nan(0, 1) = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Eigen::MatrixXd same;
        Eigen::MatrixXd all;
        Eigen::Index raters;
        int components;
    };
    const Case cases[] = {
        {"one rater", one, one, 1, 1},
        {"one rater of two components", two, two, 1, 2},
        {"blocks of two under one component", two, two, 3, 1},
        {"sums of different sizes", two, one, 3, 2},
        {"a sum not finite", two, with_nan, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(project_block_sums(c.same, c.all, c.raters, c.components)), Error::numerical_error);
    }

    const Point p = make_point(Setting{3, 1, MeanModel::common, 13});
    const ComponentData data = prepare_component_data(p.patterns, 3, 1);
    const auto n = static_cast<Eigen::Index>(p.data.rows());
    // One component with a common mean has three parameters, the mean, G and E, so a matrix of
    // four rows does not fit the scores.
    EXPECT_EQ(error_of(compute_component_influence(p.mu, p.model, p.patterns, data, MeanModel::common, n,
                                                   Eigen::MatrixXd::Zero(4, 3))),
              Error::dimension_mismatch);
}

}  // namespace
}  // namespace zentroval::detail
