#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/result.h"

namespace zentroval::detail {

// Largest number of cells in the composition space, and of completions over
// all patterns, that the count-table likelihood accepts: cells and completions
// are addressed through 32-bit offsets, as in the categorical likelihood.
constexpr std::uint64_t kMaxCountCells = std::uint64_t{1} << 31;

// Value standing for a binomial coefficient that does not fit in 64 bits
// (no coefficient below it is used with this meaning).
constexpr std::uint64_t kBinomialOverflow = ~std::uint64_t{0};

// Memo of binomial coefficients binom(n, j), j = min(k, n - k), for n below
// size. A coefficient that fits in 64 bits has j <= 33, so the memo keeps 34
// columns for its first rows and larger n are computed when asked for.
struct BinomialTable {
    std::int64_t size = 0;
    std::int64_t memo_rows = 0;
    std::vector<std::uint64_t> entries;  // 0 until computed
};

BinomialTable make_binomial_table(std::int64_t size);

// binom(n, k): 0 when k < 0 or k > n, kBinomialOverflow when it exceeds 64
// bits. n must be below the table's size.
std::uint64_t compute_binomial(BinomialTable& table, std::int64_t n, std::int64_t k);

// Appends every composition of remaining into parts parts (parts >= 1), each
// as parts consecutive ints, in lexicographic order, the first part rising
// slowest.
void enumerate_compositions(int remaining, int parts, std::vector<int>& out);

// Code of a composition of m into K parts: distinct compositions get distinct
// codes, ascending in lexicographic order. The caller makes sure that
// binom(m + K, K), one more than the largest code, fits in 64 bits.
std::uint64_t rank_composition(BinomialTable& table, const int* composition, int K, int m);

// Inverse of rank_composition. A code that ranking did not produce still ends
// and gives some composition of m.
std::vector<int> unrank_composition(BinomialTable& table, std::uint64_t code, int K, int m);

// Subjects grouped by identical rows, each pattern with its compatible
// complete compositions (completions) and their weights.
struct CountPatternTable {
    std::uint64_t cell_count = 0;
    std::int32_t category_count = 0;
    std::int32_t slot_count = 0;
    std::vector<std::uint32_t> pattern_counts;
    std::vector<std::uint32_t> first_cell;
    std::vector<std::uint32_t> cell_counts;
    std::vector<std::uint32_t> cells;
    std::vector<double> weights;
    std::vector<std::uint64_t> cell_codes;
    std::vector<std::uint32_t> item_pattern;
};

// Errors: an empty table, a negative count or a row summing above m
// (invalid_argument); no row holding two ratings (not_identified); codes or
// binomial coefficients beyond 64 bits, or kMaxCountCells cells or completions
// or more (not_supported). All are found before the completions are built.
Result<CountPatternTable> build_count_patterns(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                               int m);

}  // namespace zentroval::detail
