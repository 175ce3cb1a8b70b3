/*
 * Pins down how rows are split by which entries are finite, and when raters share enough subjects
 * to be linked. Grouping gathers rows with the same observed columns along with their sums; the
 * row filter drops the rows that grouping would refuse, and the selectors cut out blocks by index
 * list. The connectivity tests use integer tables where zero means unrated, and there a returned
 * value is the error, so an empty result is success.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/connected_observation.h"
#include "likelihood/normal_patterns.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::rows;
using testing::value_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NormalPatterns, GroupsRowsByObservedColumnsInKeyOrder) {
    // Keys 111, 011, 101, 011; infinities count as missing like NaN.
    const Eigen::MatrixXd X = rows({{1, 2, 3}, {kNaN, 4, 5}, {6, -kInf, 7}, {kInf, 8, 9}});
    // Keys read column 0 first, so 011 sorts before 101 and 111, and the complete row 0 comes last
    // although it is first in X.
    const auto patterns = value_of(group_missing_patterns(X));
    ASSERT_EQ(patterns.size(), 3u);
    EXPECT_EQ(patterns[0].rows, (IndexList{1, 3}));
    EXPECT_EQ(patterns[0].observed, (IndexList{1, 2}));
    EXPECT_EQ(patterns[0].missing, (IndexList{0}));
    EXPECT_EQ(patterns[1].rows, (IndexList{2}));
    EXPECT_EQ(patterns[1].observed, (IndexList{0, 2}));
    EXPECT_EQ(patterns[2].rows, (IndexList{0}));
    EXPECT_TRUE(patterns[2].missing.empty());

    // Only observed columns are kept, in source row order. The crossproduct is taken about zero,
    // not the mean: 4 * 4 + 8 * 8 = 80.
    EXPECT_EQ(patterns[0].data, rows({{4, 5}, {8, 9}}));
    EXPECT_EQ(patterns[0].sums, testing::vec({12, 14}));
    EXPECT_EQ(patterns[0].crossprod, rows({{80, 92}, {92, 106}}));
    EXPECT_EQ(patterns[1].crossprod, rows({{36, 42}, {42, 49}}));

    // Without the crossproducts the rest is the same.
    const auto lean = value_of(group_missing_patterns(X, false));
    ASSERT_EQ(lean.size(), 3u);
    for (std::size_t k = 0; k < lean.size(); ++k) {
        EXPECT_EQ(lean[k].data, patterns[k].data);
        EXPECT_EQ(lean[k].sums, patterns[k].sums);
        EXPECT_EQ(lean[k].crossprod.size(), 0);
    }
}

TEST(NormalPatterns, EmptyAndUnobservedInputs) {
    // No rows is valid and gives no patterns, but zero columns or a row without a finite entry is
    // an error.
    EXPECT_TRUE(value_of(group_missing_patterns(Eigen::MatrixXd(0, 3))).empty());
    EXPECT_EQ(error_of(group_missing_patterns(Eigen::MatrixXd(2, 0))), Error::invalid_argument);
    EXPECT_EQ(error_of(group_missing_patterns(rows({{1, 2}, {kNaN, kInf}}))),
              Error::invalid_argument);
}

TEST(NormalPatterns, RowFilterKeepsRowsWithAFiniteEntryAsTheyAre) {
    const Eigen::MatrixXd X = rows({{kNaN, 1}, {kNaN, -kInf}, {2, 3}, {kInf, kNaN}, {kNaN, kNaN}});
    // One finite entry is enough to stay, so row 0 survives with its NaN and only rows 0 and 2
    // remain.
    const Eigen::MatrixXd kept = drop_unobserved_rows(X);
    ASSERT_EQ(kept.rows(), 2);
    EXPECT_TRUE(std::isnan(kept(0, 0)));
    EXPECT_EQ(kept(0, 1), 1);
    EXPECT_EQ(kept.row(1), X.row(2));
    // A view with an outer stride: the top rows of a taller matrix.
    const Eigen::MatrixXd tall = rows({{1, 2}, {kNaN, kNaN}, {kNaN, 5}, {7, 7}, {8, 8}});
    // Column 1 of the view starts five doubles after column 0, not three; code that assumed packed
    // columns would read entry (2, 1) as 2 instead of 5.
    const Eigen::MatrixXd from_view = drop_unobserved_rows(tall.topRows(3));
    EXPECT_EQ(from_view.rows(), 2);
    EXPECT_EQ(from_view(1, 1), 5);
    // An empty result keeps its column count. Without columns no row has a finite entry, so all
    // three go.
    EXPECT_EQ(drop_unobserved_rows(Eigen::MatrixXd(0, 4)).cols(), 4);
    EXPECT_EQ(drop_unobserved_rows(Eigen::MatrixXd(3, 0)).rows(), 0);
}

TEST(NormalPatterns, SelectorsFollowTheIndexLists) {
    const Eigen::MatrixXd M = rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // The result follows the order of the lists, not of the matrix, so M(2, 2) = 9 comes first.
    EXPECT_EQ(select_block(M, {2, 0}, {2, 0}), rows({{9, 7}, {3, 1}}));
    EXPECT_EQ(select_block(M, {1}, {0, 2}), rows({{4, 6}}));
    EXPECT_EQ(select_block(M, {}, {0, 1}).rows(), 0);
    EXPECT_EQ(select_entries(testing::vec({5, 6, 7}), {2, 0}), testing::vec({7, 5}));
    EXPECT_EQ(select_entries(testing::vec({5, 6, 7}), {}).size(), 0);
}

TEST(ConnectedObservation, ChecksShapeThenObservedRatersThenConnectivity) {
    Eigen::MatrixXi two_islands(4, 4);
    two_islands << 1, 1, 0, 0,  //
        1, 1, 0, 0,             //
        0, 0, 1, 1,             //
        0, 0, 2, -1;            // any non-zero value is a rating
    EXPECT_EQ(require_connected_observation(two_islands), Error::not_identified);

    // A bridge between raters 1 and 2 joins 0 and 3, which never meet.
    Eigen::MatrixXi bridged(5, 4);
    bridged << two_islands, Eigen::RowVector4i(0, 1, 1, 0);
    EXPECT_FALSE(require_connected_observation(bridged).has_value());

    // Raters 0 to 2 are still linked, so the refusal comes from rater 3 having no rating.
    Eigen::MatrixXi unobserved = bridged;
    unobserved.col(3).setZero();
    EXPECT_EQ(require_connected_observation(unobserved), Error::not_identified);

    EXPECT_EQ(require_connected_observation(Eigen::MatrixXi::Ones(3, 1)), Error::invalid_argument);
    EXPECT_EQ(require_connected_observation(Eigen::MatrixXi(0, 3)), Error::invalid_argument);
    // Shape is checked before observation.
    EXPECT_EQ(require_connected_observation(Eigen::MatrixXi::Zero(2, 1)), Error::invalid_argument);
}

TEST(ConnectedObservation, ChainOrderDoesNotMatter) {
    // Raters linked 3-2, 2-1, 1-0 over separate subjects, in reverse order.
    Eigen::MatrixXi chain(3, 4);
    // A single pass over the subjects that spreads out from rater 0 would stop at rater 1, because
    // the links to 2 and 3 come earlier.
    chain << 0, 0, 1, 1,  //
        0, 1, 1, 0,       //
        1, 1, 0, 0;
    EXPECT_FALSE(require_connected_observation(chain).has_value());
    // Subject 1 keeps only rater 2, which splits the raters into {0, 1} and {2, 3} while each
    // still has a rating.
    chain(1, 1) = 0;
    EXPECT_EQ(require_connected_observation(chain), Error::not_identified);
}

}  // namespace
}  // namespace zentroval::detail
