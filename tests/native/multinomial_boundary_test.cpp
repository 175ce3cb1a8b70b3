/*
 * Checks the step that sets multinomial cells to zero when their multiplier is clearly below one,
 * and brings them back when that proves wrong. settle_boundary_cells edits the probabilities in
 * place, keeps their sum, and returns whether it changed anything. BoundaryCells carries the
 * history from call to call, so the same object must be passed throughout one fit and a fresh one
 * used for the next.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "likelihood/multinomial_boundary.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::vec;

TEST(MultinomialBoundary, OneCheckZeroesOnlyCellsClearlyBelowOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        Eigen::VectorXd probabilities;
        Eigen::VectorXd multipliers;
        bool changed;
        Eigen::VectorXd expected;
    };
    // A multiplier of 0.9991 lies within the margin and keeps its cell, while 0.7 and 0.5 do not.
    // In the last case the sum 0.7 is kept: 0.3 * 0.7 / 0.6 = 0.35. Comparisons with NaN are
    // false, so a NaN multiplier changes nothing.
    const std::vector<Case> cases = {
        {"one boundary cell, rescaled to the former sum", vec({0.5, 0.3, 0.2 - 1e-6, 1e-6}),
         vec({1.0, 1.0009, 0.9991, 0.7}), true, vec({0.5, 0.3, 0.2 - 1e-6, 0}) / (1 - 1e-6)},
        {"within the margin", vec({0.6, 0.4 - 1e-7, 1e-7}), vec({1.0, 1.0, 0.9991}), false,
         vec({0.6, 0.4 - 1e-7, 1e-7})},
        {"a zero cell it did not zero stays", vec({0.5, 0.5, 0}), vec({1.0, 1.0, 3.0}), false,
         vec({0.5, 0.5, 0})},
        {"NaN multiplier", vec({0.5, 0.5}), vec({nan, 1.0}), false, vec({0.5, 0.5})},
        {"sum below one kept", vec({0.3, 0.3, 0.1}), vec({1.0, 1.0, 0.5}), true,
         vec({0.35, 0.35, 0})},
    };
    for (const auto& c : cases) {
        Eigen::VectorXd probabilities = c.probabilities;
        // Created anew for each case, so a cell zeroed in one cannot be brought back in another.
        BoundaryCells cells;
        EXPECT_EQ(settle_boundary_cells(probabilities, c.multipliers, cells), c.changed) << c.name;
        EXPECT_LT((probabilities - c.expected).cwiseAbs().maxCoeff(), 1e-15) << c.name;
    }
}

TEST(MultinomialBoundary, AZeroedCellAboveOneComesBackOnceForAll) {
    Eigen::VectorXd probabilities = vec({0.6, 0.3, 0.1});
    BoundaryCells cells;
    EXPECT_TRUE(settle_boundary_cells(probabilities, vec({1.0, 1.0, 0.5}), cells));
    EXPECT_LT((probabilities - vec({2.0 / 3, 1.0 / 3, 0})).cwiseAbs().maxCoeff(), 1e-15);
    // Without the cell the rest is no maximum: it gets its probability back.
    EXPECT_TRUE(settle_boundary_cells(probabilities, vec({1.0, 1.0, 1.2}), cells));
    // The returning cell brings its former 0.1, which lifts the sum from 1 to 1.1, so all three
    // are divided by 1.1.
    const Eigen::VectorXd back = vec({2.0 / 3, 1.0 / 3, 0.1}) / 1.1;
    EXPECT_LT((probabilities - back).cwiseAbs().maxCoeff(), 1e-15);
    // The same multiplier zeroed this cell in the first call. After its return it is exempt, which
    // keeps a fit from switching it off and on without end.
    EXPECT_FALSE(settle_boundary_cells(probabilities, vec({1.0, 1.0, 0.5}), cells));
    EXPECT_EQ(probabilities, back);
    // A zeroed cell at or below one stays zeroed.
    EXPECT_TRUE(settle_boundary_cells(probabilities, vec({0.5, 1.0, 1.0}), cells));
    EXPECT_FALSE(settle_boundary_cells(probabilities, vec({1.0, 1.0, 1.0}), cells));
    EXPECT_EQ(probabilities[0], 0.0);
}

}  // namespace
}  // namespace zentroval::detail
