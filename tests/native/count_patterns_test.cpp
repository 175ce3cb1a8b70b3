/*
 * Checks the coding of count rows: the compositions of m into K counts are enumerated in
 * lexicographic order, ranked to 64-bit codes and unranked again, and tables of observed rows are
 * built on those codes. Ranking and unranking read a binomial table sized from m and K, which has
 * to be made first. The table tests fix by worked numbers how an incomplete row is linked to the
 * full compositions it can grow into, and with what weight. The refusals pin an error to each kind
 * of bad or oversized input.
 */
#include "likelihood/count_patterns.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "test_helpers.h"

namespace zentroval::detail {
namespace {

using testing::error_of;
using testing::value_of;

constexpr auto table_of = testing::int_rows;

// Codes of the compositions of m into K counts, in the order of enumeration. The flat vector holds
// K numbers per composition and the walk steps by K, so K must be at least 1.
std::vector<std::uint64_t> codes_in_order(int K, int m) {
    BinomialTable table = make_binomial_table(std::int64_t{m} + K + 2);
    std::vector<int> flat;
    enumerate_compositions(m, K, flat);
    std::vector<std::uint64_t> codes;
    for (std::size_t at = 0; at < flat.size(); at += static_cast<std::size_t>(K)) {
        codes.push_back(rank_composition(table, flat.data() + at, K, m));
    }
    return codes;
}

TEST(CountPatterns, CompositionsComeInLexicographicOrder) {
    std::vector<int> out;
    enumerate_compositions(2, 3, out);
    EXPECT_EQ(out, (std::vector<int>{0, 0, 2, 0, 1, 1, 0, 2, 0, 1, 0, 1, 1, 1, 0, 2, 0, 0}));
    out.clear();
    enumerate_compositions(0, 3, out);
    EXPECT_EQ(out, (std::vector<int>{0, 0, 0}));
    out.clear();
    enumerate_compositions(4, 1, out);
    EXPECT_EQ(out, (std::vector<int>{4}));
}

// The codes rise with the order but are not positions in it: for K = 2 and m = 2 the compositions
// (0, 2), (1, 1) and (2, 0) get 0, 3 and 5.
TEST(CountPatterns, WorkedCodes) {
    EXPECT_EQ(codes_in_order(2, 2), (std::vector<std::uint64_t>{0, 3, 5}));
    EXPECT_EQ(codes_in_order(3, 2), (std::vector<std::uint64_t>{0, 3, 5, 6, 8, 9}));
    EXPECT_EQ(codes_in_order(3, 3),
              (std::vector<std::uint64_t>{0, 4, 7, 9, 10, 13, 15, 16, 18, 19}));
    EXPECT_EQ(codes_in_order(1, 5), (std::vector<std::uint64_t>{0}));
}

TEST(CountPatterns, UnrankInvertsRankOverEveryComposition) {
    for (int K = 1; K <= 5; ++K) {
        for (int m = 0; m <= 7; ++m) {
            BinomialTable table = make_binomial_table(std::int64_t{m} + K + 2);
            std::vector<int> flat;
            enumerate_compositions(m, K, flat);
            std::uint64_t previous = 0;
            for (std::size_t at = 0; at < flat.size(); at += static_cast<std::size_t>(K)) {
                const std::uint64_t code = rank_composition(table, flat.data() + at, K, m);
                if (at > 0) {
                    EXPECT_LT(previous, code) << "K " << K << " m " << m;
                }
                previous = code;
                const std::vector<int> back = unrank_composition(table, code, K, m);
                EXPECT_EQ(back, std::vector<int>(flat.begin() + static_cast<std::ptrdiff_t>(at),
                                                 flat.begin() + static_cast<std::ptrdiff_t>(at + K)))
                    << "K " << K << " m " << m << " code " << code;
            }
        }
    }
}

TEST(CountPatterns, UnrankingACodeRankingNeverGaveEnds) {
    BinomialTable table = make_binomial_table(3 + 3 + 2);
    // For K = 3 and m = 3 the largest code is 19, so 20 is the first value past the end. Unranking
    // must still finish and return three counts that sum to 3.
    for (std::uint64_t code : {std::uint64_t{20}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
        const std::vector<int> counts = unrank_composition(table, code, 3, 3);
        ASSERT_EQ(counts.size(), 3u);
        EXPECT_EQ(counts[0] + counts[1] + counts[2], 3);
    }
}

TEST(CountPatterns, BinomialsAreExactUpToSixtyFourBits) {
    BinomialTable table = make_binomial_table(2102);
    EXPECT_EQ(compute_binomial(table, 5, -1), 0u);
    EXPECT_EQ(compute_binomial(table, 5, 6), 0u);
    EXPECT_EQ(compute_binomial(table, 0, 0), 1u);
    EXPECT_EQ(compute_binomial(table, 10, 3), 120u);
    EXPECT_EQ(compute_binomial(table, 10, 7), 120u);
    // Beyond the memo rows and on the 64-bit edge.
    EXPECT_EQ(compute_binomial(table, 2000, 3), 1331334000u);
    // C(67, 33) is about 1.42e19 and fits below 2^64, about 1.84e19. C(68, 34) is exactly twice as
    // large and does not.
    EXPECT_EQ(compute_binomial(table, 67, 33), 14226520737620288370u);
    EXPECT_EQ(compute_binomial(table, 68, 34), kBinomialOverflow);
    EXPECT_EQ(compute_binomial(table, 2100, 40), kBinomialOverflow);
    // The memo gives the same value the second time.
    EXPECT_EQ(compute_binomial(table, 67, 34), 14226520737620288370u);
    // Pascal's rule holds across the table.
    for (int n = 1; n < 70; ++n) {
        for (int k = 1; k < n; ++k) {
            const std::uint64_t a = compute_binomial(table, n - 1, k - 1);
            const std::uint64_t b = compute_binomial(table, n - 1, k);
            const std::uint64_t c = compute_binomial(table, n, k);
            // The sum is tested by subtraction because a + b could wrap. b is compared with the
            // marker first, as the subtraction would itself wrap if b were the marker. At n = 68,
            // k = 34 both parts fit but their sum does not, so the else branch applies.
            if (a != kBinomialOverflow && b != kBinomialOverflow && a <= kBinomialOverflow - 1 - b) {
                EXPECT_EQ(c, a + b) << n << " " << k;
            } else {
                EXPECT_EQ(c, kBinomialOverflow) << n << " " << k;
            }
        }
    }
}

TEST(CountPatterns, WorkedTable) {
    // Rows 0 and 2 share the pattern (1, 0), which gets count 2. With m = 2 it can grow into (1,
    // 1) or (2, 0), cells 1 and 2, with weights C(1,1) C(1,0) = 1 and C(2,1) C(0,0) = 2.
    const auto table = value_of(build_count_patterns(table_of({{1, 0}, {0, 0}, {1, 0}}), 2));
    EXPECT_EQ(table.cell_count, 3u);
    EXPECT_EQ(table.category_count, 2);
    EXPECT_EQ(table.slot_count, 2);
    EXPECT_EQ(table.pattern_counts, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(table.item_pattern, (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(table.cell_codes, (std::vector<std::uint64_t>{0, 3, 5}));
    // Pattern p owns cell_counts[p] entries of cells and weights from first_cell[p] on: entries 0
    // to 1, then 2 to 4.
    EXPECT_EQ(table.first_cell, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(table.cell_counts, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(table.cells, (std::vector<std::uint32_t>{1, 2, 0, 1, 2}));
    EXPECT_EQ(table.weights, (std::vector<double>{1, 2, 1, 1, 1}));
}

TEST(CountPatterns, EmptyRowListsEveryCompositionAndOneCategoryHasOneCell) {
    const auto three = value_of(build_count_patterns(table_of({{0, 0, 0}}), 2));
    EXPECT_EQ(three.cell_codes, (std::vector<std::uint64_t>{0, 3, 5, 6, 8, 9}));
    EXPECT_EQ(three.cells, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(three.weights, (std::vector<double>(6, 1.0)));

    const auto one = value_of(build_count_patterns(table_of({{1}, {2}, {0}, {3}}), 3));
    EXPECT_EQ(one.cell_codes, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(one.cells, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    // The only cell is (3), so the weights are C(3,1), C(3,2), C(3,0) and C(3,3).
    EXPECT_EQ(one.weights, (std::vector<double>{3, 3, 1, 1}));
}

TEST(CountPatterns, Refusals) {
    struct Case {
        const char* label;
        Eigen::MatrixXi counts;
        int m;
        Error error;
    };
    // Ten ratings left for 30 categories give C(39, 10) = 635745396 completions, below 2^31, so
    // this row meets the limit on codes and not the one on completions.
    Eigen::MatrixXi wide = Eigen::MatrixXi::Zero(1, 30);
    wide(0, 0) = 50;
    // In the last case each of the three rows has 2^30 - 1 completions. Two of them together stay
    // below 2^31, and the third crosses it.
    const std::vector<Case> cases = {
        {"no rows", Eigen::MatrixXi(0, 2), 2, Error::invalid_argument},
        {"no columns", Eigen::MatrixXi(3, 0), 2, Error::invalid_argument},
        {"negative", table_of({{2, 0}, {1, -1}}), 2, Error::invalid_argument},
        {"missing value", table_of({{2, 0}, {INT_MIN, 1}}), 2, Error::invalid_argument},
        {"above m", table_of({{2, 0}, {2, 1}}), 2, Error::invalid_argument},
        {"sum wraps in 32 bits", table_of({{2, 0}, {INT_MAX, 1}}), 3, Error::invalid_argument},
        {"negative before a large sum", table_of({{5, -1}}), 3, Error::invalid_argument},
        {"codes beyond 64 bits", wide, 60, Error::not_supported},
        {"m at the int limit", table_of({{2, 0}}), INT_MAX, Error::not_supported},
        {"completion weight beyond 64 bits", table_of({{50, 0}}), 100, Error::not_supported},
        {"completions reach 2^31", table_of({{1, 1}, {2, 0}, {0, 2}}), 1 << 30,
         Error::not_supported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(build_count_patterns(c.counts, c.m)), c.error) << c.label;
    }
    // Just below the completion limit the table is sized, not refused.
    EXPECT_FALSE(holds_error(build_count_patterns(table_of({{2, 0}}), 1 << 20)));
}

}  // namespace
}  // namespace zentroval::detail
