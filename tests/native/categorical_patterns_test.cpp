/*
 * Checks the table that build_categorical_patterns makes from a subjects-by-raters matrix of
 * category codes. Equal rows collapse into one counted pattern, and each pattern lists the cells
 * it can stand for, a cell being the row read as a base-K number with -1 free to take any
 * category. The lists lie end to end in cells, and first_cell and cell_counts mark each pattern's
 * slice. Expected values are worked by hand or found by brute force, and the refusals are told
 * apart by their error.
 */
#include <gtest/gtest.h>

#include "likelihood/categorical_patterns.h"
#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::value_of;

TEST(CategoricalPatterns, NumberedByFirstOccurrence) {
    Eigen::MatrixXi ratings(3, 2);
    // Filled row by row: rows 0 and 2 are both (0, 1), cell 0 * 2 + 1 = 1, and row 1 is (1, 1),
    // cell 3.
    ratings << 0, 1, 1, 1, 0, 1;
    const auto table = value_of(build_categorical_patterns(ratings, 2));
    EXPECT_EQ(table.pattern_counts, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(table.item_pattern, (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(table.cell_counts, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(table.cells, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(table.cell_count, 4u);
}

TEST(CategoricalPatterns, MissingPositionsListEveryCompletionInCellOrder) {
    // Rater 0 is the most significant base-3 digit.
    Eigen::MatrixXi ratings(4, 3);
    // Row 0 is (0, -1, 2): 0 * 9 + d * 3 + 2 gives 2, 5 and 8 for d = 0, 1, 2. Row 3 repeats it,
    // so it raises the count of pattern 0 and lists no cells of its own.
    ratings << 0, -1, 2, -1, -1, -1, 1, 2, 0, 0, -1, 2;
    const auto table = value_of(build_categorical_patterns(ratings, 3));
    EXPECT_EQ(table.cell_count, 27u);
    EXPECT_EQ(table.category_count, 3);
    EXPECT_EQ(table.rater_count, 3);
    EXPECT_EQ(table.pattern_counts, (std::vector<std::uint32_t>{2, 1, 1}));
    EXPECT_EQ(table.item_pattern, (std::vector<std::uint32_t>{0, 1, 2, 0}));
    EXPECT_EQ(table.cell_counts, (std::vector<std::uint32_t>{3, 27, 1}));
    EXPECT_EQ(table.first_cell, (std::vector<std::uint32_t>{0, 3, 30}));
    // Fatal on a mismatch, since the reads below index up to cells[30].
    ASSERT_EQ(table.cells.size(), 31u);
    EXPECT_EQ(std::vector<std::uint64_t>(table.cells.begin(), table.cells.begin() + 3),
              (std::vector<std::uint64_t>{2, 5, 8}));
    for (std::uint64_t c = 0; c < 27; ++c) {
        EXPECT_EQ(table.cells[3 + c], c);
    }
    EXPECT_EQ(table.cells[30], 15u);
}

TEST(CategoricalPatterns, CodesOutsideTheCategoriesAreInvalid) {
    struct Case {
        int code;
        Error expected;
    };
    // With three categories the valid codes are -1 to 2, so -2 and 3 are the nearest codes on
    // either side.
    for (const Case c : {Case{-2, Error::invalid_argument}, Case{3, Error::invalid_argument},
                         Case{-100, Error::invalid_argument}}) {
        Eigen::MatrixXi ratings(2, 2);
        ratings << 0, -1, c.code, 1;
        EXPECT_EQ(error_of(build_categorical_patterns(ratings, 3)), c.expected) << c.code;
    }
    // The code check comes before the size of the cell space.
    Eigen::MatrixXi wide = Eigen::MatrixXi::Zero(1, 70);
    // 2^70 cells alone would give not_supported, so invalid_argument here shows which check ran
    // first.
    wide(0, 69) = 2;
    EXPECT_EQ(error_of(build_categorical_patterns(wide, 2)), Error::invalid_argument);
}

TEST(CategoricalPatterns, CellSpacesBeyondTheLimitAreNotSupported) {
    struct Case {
        int K;
        int R;
    };
    // 2^70 wraps 64 bits; 10^12 fits them but cannot be allocated.
    for (const Case c : {Case{2, 70}, Case{10, 12}, Case{2, 32}, Case{3, 41}}) {
        const Eigen::MatrixXi ratings = Eigen::MatrixXi::Zero(2, c.R);
        EXPECT_EQ(error_of(build_categorical_patterns(ratings, c.K)), Error::not_supported)
            << c.K << "^" << c.R;
    }
    // 2^31 cells are accepted where 2^32 above are refused. All ones is the highest cell, 2^31 -
    // 1.
    const Eigen::MatrixXi largest = Eigen::MatrixXi::Ones(1, 31);
    const auto table = value_of(build_categorical_patterns(largest, 2));
    EXPECT_EQ(table.cell_count, std::uint64_t{1} << 31);
    EXPECT_EQ(table.cells, (std::vector<std::uint64_t>{(std::uint64_t{1} << 31) - 1}));
    // Seventy raters are no obstacle in themselves: 1^70 is a single cell.
    const Eigen::MatrixXi one_category = Eigen::MatrixXi::Zero(3, 70);
    EXPECT_EQ(value_of(build_categorical_patterns(one_category, 1)).cell_count, 1u);
}

TEST(CategoricalPatterns, ListedCellsBeyondTheLimitAreNotSupported) {
    // Three patterns with 30 missing ratings each list 3 * 2^30 cells in a
    // space of 2^31: refused before the lists are built.
    Eigen::MatrixXi ratings = Eigen::MatrixXi::Constant(3, 31, -1);
    // These three entries keep the rows distinct; equal rows would merge into one pattern and list
    // only 2^30 cells.
    ratings(0, 0) = 0;
    ratings(1, 0) = 1;
    ratings(2, 1) = 0;
    EXPECT_EQ(error_of(build_categorical_patterns(ratings, 2)), Error::not_supported);
}

TEST(CategoricalPatterns, CompletionsMatchEveryCellThatAgreesWithThePattern) {
    // Read off the definition: every cell of the space whose digits agree with
    // the present ratings, in ascending order.
    const int K = 3;
    const int R = 5;
    Eigen::MatrixXi ratings(6, R);
    // No two rows are equal, so pattern p is row p and the loop below can use one index for both.
    ratings << -1, -1, -1, -1, -1,  //
        2, -1, 0, -1, 1,            //
        -1, 1, 1, 1, -1,            //
        0, 1, 2, 0, 1,              //
        -1, 0, -1, 2, -1,           //
        1, 2, 0, 0, -1;
    const auto table = value_of(build_categorical_patterns(ratings, K));
    for (Eigen::Index p = 0; p < ratings.rows(); ++p) {
        std::vector<std::uint64_t> expected;
        for (std::uint64_t cell = 0; cell < table.cell_count; ++cell) {
            std::uint64_t rest = cell;
            bool agrees = true;
            // The last rater is the lowest digit, so digits come off from the right. Row 3, (0, 1,
            // 2, 0, 1), agrees only with cell 27 + 18 + 1 = 46.
            for (int r = R - 1; r >= 0; --r) {
                const auto digit = static_cast<int>(rest % K);
                rest /= K;
                agrees = agrees && (ratings(p, r) == -1 || ratings(p, r) == digit);
            }
            if (agrees) {
                expected.push_back(cell);
            }
        }
        const auto first = table.cells.begin() + table.first_cell[static_cast<std::size_t>(p)];
        EXPECT_EQ(std::vector<std::uint64_t>(first, first + table.cell_counts[static_cast<std::size_t>(p)]),
                  expected)
            << "pattern " << p;
    }
}

TEST(CategoricalPatterns, AMillionMissingRatingsOfOneCategoryListOneCell) {
    // The depth of the enumeration must not follow the number of raters.
    Eigen::MatrixXi ratings = Eigen::MatrixXi::Constant(2, 1000000, -1);
    // The rows differ in where their one present rating stands, so they stay two patterns, though
    // both complete to cell 0, which is therefore listed twice.
    ratings(0, 0) = 0;
    ratings(1, 999999) = 0;
    const auto table = value_of(build_categorical_patterns(ratings, 1));
    EXPECT_EQ(table.cell_counts, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(table.cells, (std::vector<std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace zentroval::detail
