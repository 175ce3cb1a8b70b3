#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "likelihood/categorical_em.h"
#include "likelihood/multinomial_boundary.h"
#include "rating_fixtures.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::latent_class_ratings;
using testing::value_of;

CategoricalPatternTable patterns_of(const Eigen::MatrixXi& ratings, int K) {
    return value_of(build_categorical_patterns(ratings, K));
}

// The EM written out over every cell of the space, step by step, with or
// without the boundary check at every convergence.
Result<CategoricalEmFit> dense_em(const CategoricalPatternTable& table, int K, EmOptions o,
                                  bool check_boundary = true) {
    const auto Q = static_cast<Eigen::Index>(table.cell_count);
    const auto P = table.pattern_counts.size();
    double N = 0;
    for (auto c : table.pattern_counts) N += c;
    Eigen::VectorXd pi = Eigen::VectorXd::Constant(Q, o.start_alpha);
    for (std::size_t p = 0; p < P; ++p) {
        for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
            pi[table.cells[table.first_cell[p] + k]] +=
                double(table.pattern_counts[p]) / double(table.cell_counts[p]);
        }
    }
    const double s = pi.sum();
    if (s < 1e-9) {
        pi.setZero();
    } else {
        pi /= s;
    }
    const double phi = o.flatten > 0 ? o.flatten : 0.0;
    const double T = N + phi;
    int limit = o.max_iter;
    double tol = o.tol;
    double e = 0;
    if (phi > 0) {
        e = phi / double(Q);
        limit = std::max(limit, int(std::min(1e6, 300 * T / phi)));
        tol = std::max(tol, phi * 1e-4 / T);
    }
    if (limit < 1) return Error::em_not_converged;
    // Per cell, the sum of n_p / pi(p) over the patterns listing it.
    auto weighed_patterns = [&](const Eigen::VectorXd& at) {
        Eigen::VectorXd sum = Eigen::VectorXd::Zero(Q);
        for (std::size_t p = 0; p < P; ++p) {
            double mass = 0;
            for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
                mass += at[table.cells[table.first_cell[p] + k]];
            }
            if (mass <= 1e-12) continue;
            for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
                sum[table.cells[table.first_cell[p] + k]] += table.pattern_counts[p] / mass;
            }
        }
        return sum;
    };
    CategoricalEmFit fit;
    BoundaryCells boundary;
    for (int t = 1;; ++t) {
        const Eigen::VectorXd next = (pi.cwiseProduct(weighed_patterns(pi)).array() + e) / T;
        const double delta = (next - pi).cwiseAbs().maxCoeff();
        pi = next;
        if (delta < tol) {
            if (check_boundary && e == 0 && t < limit &&
                settle_boundary_cells(pi, weighed_patterns(pi) / T, boundary)) {
                continue;
            }
            fit.iterations = t;
            break;
        }
        if (t == limit) return Error::em_not_converged;
    }
    const double tau = o.flatten > 0 ? std::max(o.prune_tol, 2 * (o.flatten / Q) / (N + o.flatten))
                                     : o.prune_tol;
    std::vector<double> kept;
    for (Eigen::Index c = 0; c < Q; ++c) {
        if (pi[c] > tau) {
            fit.support.push_back(std::uint64_t(c));
            kept.push_back(pi[c]);
        }
    }
    if (kept.empty()) return Error::numerical_error;
    fit.probabilities = Eigen::Map<Eigen::VectorXd>(kept.data(), Eigen::Index(kept.size()));
    fit.probabilities /= fit.probabilities.sum();
    fit.category_count = K;
    fit.rater_count = table.rater_count;
    fit.converged = true;
    fit.item_count = std::uint64_t(N);
    return fit;
}

// A fixed number of EM steps over every cell, from the start the definition
// gives (alpha everywhere, each pattern's count spread over its cells, scaled
// to sum 1), with no limit, tolerance or pruning: the iterate after the last
// step and the largest change of every step.
struct DenseSteps {
    Eigen::VectorXd iterate;
    std::vector<double> changes;
};

DenseSteps dense_steps(const CategoricalPatternTable& table, double alpha, double flatten,
                       int steps) {
    const auto Q = static_cast<Eigen::Index>(table.cell_count);
    double N = 0;
    for (auto count : table.pattern_counts) N += count;
    DenseSteps run{Eigen::VectorXd::Constant(Q, alpha), {}};
    for (std::size_t p = 0; p < table.pattern_counts.size(); ++p) {
        const double m = table.cell_counts[p];
        for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
            run.iterate[table.cells[table.first_cell[p] + k]] += table.pattern_counts[p] / m;
        }
    }
    run.iterate /= run.iterate.sum();
    const double smoothing = flatten > 0 ? flatten : 0.0;
    for (int t = 0; t < steps; ++t) {
        Eigen::VectorXd next = Eigen::VectorXd::Constant(Q, smoothing / Q);
        for (std::size_t p = 0; p < table.pattern_counts.size(); ++p) {
            const auto* first = table.cells.data() + table.first_cell[p];
            double mass = 0;
            for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) mass += run.iterate[first[k]];
            for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
                next[first[k]] += run.iterate[first[k]] * table.pattern_counts[p] / mass;
            }
        }
        next /= N + smoothing;
        run.changes.push_back((next - run.iterate).cwiseAbs().maxCoeff());
        run.iterate = next;
    }
    return run;
}

TEST(CategoricalEm, ListedCellsGiveTheDenseFit) {
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        int K;
        EmOptions options;
    };
    auto simulated = [](int R, int K, double missing) {
        return latent_class_ratings(60, R, K, missing, 7);
    };
    // Cells 3, 4 and 6 are listed by no pattern, so a negative threshold keeps
    // them through the walk over the whole space.
    Eigen::MatrixXi gaps(4, 3);
    gaps << 0, 0, -1,  //
        1, 1, 1,       //
        0, -1, 0,      //
        1, 0, 1;
    EmOptions flattened;
    flattened.flatten = 1.5;
    EmOptions zero_start;
    zero_start.start_alpha = 0;
    EmOptions keep_all;
    keep_all.prune_tol = -1;
    EmOptions coarse;
    coarse.tol = 1e-5;
    coarse.prune_tol = 1e-3;
    const std::vector<Case> cases = {
        {"default", simulated(3, 3, 0.25), 3, EmOptions{}},
        {"flatten", simulated(3, 3, 0.25), 3, flattened},
        {"flatten, many missing", simulated(4, 2, 0.6), 2, flattened},
        {"zero start", simulated(3, 3, 0.25), 3, zero_start},
        {"negative prune_tol", simulated(3, 2, 0.3), 2, keep_all},
        {"coarse", simulated(4, 3, 0.2), 3, coarse},
        {"many missing", simulated(4, 2, 0.6), 2, EmOptions{}},
        {"negative prune_tol, unlisted cells", gaps, 2, keep_all},
    };
    for (const auto& c : cases) {
        const auto table = patterns_of(c.ratings, c.K);
        const auto dense_fit = value_of(dense_em(table, c.K, c.options));
        const auto fit = value_of(fit_categorical_em(table, c.K, c.options));
        EXPECT_EQ(fit.iterations, dense_fit.iterations) << c.name;
        EXPECT_EQ(fit.support, dense_fit.support) << c.name;
        ASSERT_EQ(fit.probabilities.size(), dense_fit.probabilities.size()) << c.name;
        EXPECT_LT((fit.probabilities - dense_fit.probabilities).cwiseAbs().maxCoeff(), 1e-13)
            << c.name;
        // Under smoothing no boundary cell is settled, so the fit is also read
        // independently: it stops at the first step whose change is below the
        // tolerance, raised to 1e-4 of the smoothing share, and keeps the cells
        // above the threshold, raised to twice a cell's smoothing share.
        const double phi = c.options.flatten;
        if (phi > 0) {
            const double Q = static_cast<double>(table.cell_count);
            const double N = static_cast<double>(c.ratings.rows());
            const double tolerance = std::max(c.options.tol, 1e-4 * phi / (N + phi));
            const double threshold = std::max(c.options.prune_tol, 2 * (phi / Q) / (N + phi));
            ASSERT_GE(fit.iterations, 1) << c.name;
            const auto dense = dense_steps(table, c.options.start_alpha, phi, fit.iterations);
            EXPECT_LT(dense.changes.back(), tolerance) << c.name;
            for (int t = 0; t + 1 < fit.iterations; ++t) {
                EXPECT_GE(dense.changes[t], tolerance) << c.name << ", step " << t + 1;
            }
            std::vector<std::uint64_t> kept;
            std::vector<double> kept_values;
            for (Eigen::Index cell = 0; cell < dense.iterate.size(); ++cell) {
                if (dense.iterate[cell] > threshold) {
                    kept.push_back(static_cast<std::uint64_t>(cell));
                    kept_values.push_back(dense.iterate[cell]);
                }
            }
            EXPECT_EQ(fit.support, kept) << c.name;
            ASSERT_EQ(fit.probabilities.size(), static_cast<Eigen::Index>(kept.size())) << c.name;
            const Eigen::Map<const Eigen::VectorXd> retained(kept_values.data(),
                                                             fit.probabilities.size());
            EXPECT_LT((fit.probabilities - retained / retained.sum()).cwiseAbs().maxCoeff(), 1e-13)
                << c.name;
        }
        EXPECT_NEAR(fit.probabilities.sum(), 1.0, 1e-14) << c.name;
        EXPECT_EQ(fit.category_count, c.K);
        EXPECT_EQ(fit.rater_count, c.ratings.cols());
        EXPECT_EQ(fit.item_count, std::uint64_t(c.ratings.rows()));
        EXPECT_TRUE(fit.converged);
    }
    EXPECT_EQ(value_of(fit_categorical_em(patterns_of(gaps, 2), 2, keep_all)).support.size(), 8u);
}

// Ordinal ratings of a latent normal trait; rater 0's missing ratings are
// replaced by the top category, so some tuples are seen only incomplete.
Eigen::MatrixXi ordinal_ratings(int n, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Eigen::MatrixXi ratings(n, 3);
    for (int i = 0; i < n; ++i) {
        const double z = normal(engine);
        for (int r = 0; r < 3; ++r) {
            const double level = 1.5 + z + (0.8 + 0.2 * r) * normal(engine) + 0.3 * (r + 1);
            ratings(i, r) = static_cast<int>(std::clamp(std::round(level), 0.0, 2.0));
        }
        for (int r = 0; r < 3; ++r) {
            if (unit(engine) < 0.2) {
                ratings(i, r) = r == 0 ? 2 : -1;
            }
        }
    }
    return ratings;
}

TEST(CategoricalEm, BoundaryCellsLeaveTheSupportAtTheDefaults) {
    // The reference is the plain EM run until the cells whose maximum is zero
    // have decayed below prune_tol by themselves.
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        int K;
        EmOptions options;
        double accuracy;
        bool plain_keeps_boundary = true;
    };
    EmOptions coarse;
    coarse.tol = 1e-5;
    coarse.prune_tol = 1e-3;
    std::vector<Case> cases = {
        {"latent class", latent_class_ratings(60, 3, 3, 0.25, 7), 3, EmOptions{}, 1e-7},
        {"many missing", latent_class_ratings(60, 4, 2, 0.6, 7), 2, EmOptions{}, 1e-5},
        // An interior cell of 0.0066 looks like a boundary cell at this
        // tolerance; the check gives it back.
        {"coarse", latent_class_ratings(60, 4, 3, 0.2, 7), 3, coarse, 1e-3, false},
    };
    for (unsigned seed : {1u, 2u, 3u}) {
        cases.push_back({"ordinal " + std::to_string(seed), ordinal_ratings(300, seed), 3,
                         EmOptions{}, 1e-7});
    }
    for (const auto& c : cases) {
        const auto table = patterns_of(c.ratings, c.K);
        EmOptions fine = c.options;
        fine.tol = 1e-13;
        const auto reference = value_of(dense_em(table, c.K, fine, false));
        const auto plain = value_of(dense_em(table, c.K, c.options, false));
        const auto fit = value_of(fit_categorical_em(table, c.K, c.options));
        EXPECT_EQ(plain.support.size() > fit.support.size(), c.plain_keeps_boundary) << c.name;
        EXPECT_EQ(fit.support, reference.support) << c.name;
        if (fit.support == reference.support) {
            EXPECT_LT((fit.probabilities - reference.probabilities).cwiseAbs().maxCoeff(),
                      c.accuracy)
                << c.name;
        }
    }
}

// A fit that met its tolerance within max_iter stands, however many steps
// the settling of its boundary cells would still take: from the first
// max_iter that succeeds on, every larger one succeeds.
TEST(CategoricalEm, EveryMaxIterFromTheFirstSuccessOnSucceeds) {
    bool settling_crossed = false;
    // Data sets whose settling runs on for more than one step.
    for (unsigned seed : {8u, 82u, 91u}) {
        const auto table = patterns_of(ordinal_ratings(300, seed), 3);
        const int settled = value_of(fit_categorical_em(table, 3, EmOptions{})).iterations;
        EmOptions options;
        int first = 0;
        for (options.max_iter = 1; options.max_iter <= settled + 2; ++options.max_iter) {
            const bool fitted = !holds_error(fit_categorical_em(table, 3, options));
            first = first == 0 && fitted ? options.max_iter : first;
            EXPECT_TRUE(first == 0 || fitted) << "seed " << seed << ", max_iter " << options.max_iter;
        }
        settling_crossed = settling_crossed || settled > first + 1;
    }
    EXPECT_TRUE(settling_crossed);
}

TEST(CategoricalEm, EqualCompleteRowsConvergeOnTheirCell) {
    const Eigen::MatrixXi ratings = Eigen::MatrixXi::Constant(5, 3, 1);
    const auto table = patterns_of(ratings, 2);
    auto fit = value_of(fit_categorical_em(table, 2, EmOptions{}));
    EXPECT_EQ(fit.iterations, 2);
    EXPECT_EQ(fit.support, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(fit.probabilities[0], 1.0);
    EmOptions zero_start;
    zero_start.start_alpha = 0;
    fit = value_of(fit_categorical_em(table, 2, zero_start));
    EXPECT_EQ(fit.iterations, 1);
}

TEST(CategoricalEm, FlattenWidensTheLimitsAndPrunesItsOwnMass) {
    // n = 100, Q = 8: T = 101, each cell gets 0.125 per step, the tolerance
    // becomes 1e-4/101 and the threshold 2 * 0.125/101.
    Eigen::MatrixXi ratings(100, 3);
    ratings.topRows(60).setZero();
    ratings.bottomRows(40).setOnes();
    const auto table = patterns_of(ratings, 2);
    EmOptions options;
    options.flatten = 1;
    options.max_iter = 1;
    options.tol = 0;
    const auto fit = value_of(fit_categorical_em(table, 2, options));
    EXPECT_EQ(fit.iterations, 2);
    EXPECT_EQ(fit.support, (std::vector<std::uint64_t>{0, 7}));
    EXPECT_NEAR(fit.probabilities[0], 60.125 / 100.25, 1e-15);
    EXPECT_NEAR(fit.probabilities[1], 40.125 / 100.25, 1e-15);

    options.flatten = 0;
    options.max_iter = 5;
    EXPECT_EQ(error_of(fit_categorical_em(table, 2, options)), Error::em_not_converged);
}

TEST(CategoricalEm, FailuresOfTheFit) {
    const auto table = patterns_of(latent_class_ratings(20, 3, 2, 0.2, 3), 2);
    EmOptions no_iterations;
    no_iterations.max_iter = 0;
    EXPECT_EQ(error_of(fit_categorical_em(table, 2, no_iterations)), Error::em_not_converged);
    // A start summing below 1e-9 is zero: the EM stands still and nothing
    // survives pruning.
    EmOptions negative_start;
    negative_start.start_alpha = -20.0 / 8.0;
    EXPECT_EQ(error_of(fit_categorical_em(table, 2, negative_start)), Error::numerical_error);
    // Still zero a hundred times below that.
    negative_start.start_alpha = -(20.0 - 1e-11) / 8.0;
    EXPECT_EQ(error_of(fit_categorical_em(table, 2, negative_start)), Error::numerical_error);

    // An infinite negative start sums to -Inf, also when no cell is unlisted:
    // a zero start, which the first iteration leaves in place (so max_iter = 1
    // suffices) and which smoothing alone then moves.
    Eigen::MatrixXi every_cell(4, 2);
    every_cell << 0, 0, 0, 1, 1, 0, 1, 1;
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        int K;
    };
    const std::vector<Case> cases = {
        {"one category", Eigen::MatrixXi::Zero(3, 2), 1},
        {"every cell listed", every_cell, 2},
        {"unlisted cells", Eigen::MatrixXi::Zero(3, 2), 2},
    };
    for (const auto& c : cases) {
        const auto cells = patterns_of(c.ratings, c.K);
        EmOptions infinite_start;
        infinite_start.start_alpha = -std::numeric_limits<double>::infinity();
        infinite_start.max_iter = 1;
        EXPECT_EQ(error_of(fit_categorical_em(cells, c.K, infinite_start)), Error::numerical_error)
            << c.name;
        EXPECT_EQ(error_of(dense_em(cells, c.K, infinite_start)), Error::numerical_error) << c.name;
        infinite_start.flatten = 1;
        const auto fit = value_of(fit_categorical_em(cells, c.K, infinite_start));
        const auto dense = value_of(dense_em(cells, c.K, infinite_start));
        EXPECT_EQ(fit.iterations, dense.iterations) << c.name;
        EXPECT_EQ(fit.support, dense.support) << c.name;
    }
}

TEST(CategoricalEm, NanTolerancesUnderFlattenStayNan) {
    // std::max(NaN, x) is NaN, so a NaN tol never converges and a NaN
    // prune_tol keeps no cell.
    const auto table = patterns_of(latent_class_ratings(20, 3, 2, 0.2, 3), 2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        double tol;
        double prune_tol;
        std::optional<Error> expected;
    };
    const std::vector<Case> cases = {
        {"finite", 1e-8, 1e-9, std::nullopt},
        {"NaN tol", nan, 1e-9, Error::em_not_converged},
        {"NaN prune_tol", 1e-8, nan, Error::numerical_error},
    };
    for (const auto& c : cases) {
        EmOptions options;
        options.flatten = 20;  // T = 40: at most max(1, 300 * 40 / 20) = 600 iterations
        options.max_iter = 1;
        options.tol = c.tol;
        options.prune_tol = c.prune_tol;
        const auto result = fit_categorical_em(table, 2, options);
        if (c.expected) {
            EXPECT_EQ(error_of(result), *c.expected) << c.name;
        } else {
            EXPECT_FALSE(value_of(result).support.empty()) << c.name;
        }
    }
}

TEST(CategoricalEm, OnlyListedCellsAreStoredInAHugeSpace) {
    // 2^31 cells, two of them listed; a dense iterate would need 16 GiB.
    Eigen::MatrixXi ratings = Eigen::MatrixXi::Zero(4, 31);
    ratings.row(3).setOnes();
    const auto table = patterns_of(ratings, 2);
    const auto fit = value_of(fit_categorical_em(table, 2, EmOptions{}));
    EXPECT_EQ(fit.support, (std::vector<std::uint64_t>{0, (std::uint64_t{1} << 31) - 1}));
    EXPECT_NEAR(fit.probabilities[0], 0.75, 1e-15);
    EXPECT_EQ(fit.iterations, 2);
}

}  // namespace
}  // namespace zentroval::detail
