#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/result.h"

namespace zentroval::detail {

// Largest cell space, and largest total of listed cells, that the categorical
// likelihood accepts; beyond it calls end with not_supported. Listed cells are
// addressed through 32-bit offsets, and a negative prune_tol walks every cell
// of the space and may keep each one in the support.
constexpr std::uint64_t kMaxCategoricalCells = std::uint64_t{1} << 31;

// Subjects grouped by response pattern, each pattern with the complete rating
// tuples (cells) it is compatible with. A cell index reads the tuple as a
// base-K number with rater 0 as the most significant digit.
struct CategoricalPatternTable {
    std::uint64_t cell_count = 0;
    std::int32_t category_count = 0;
    std::int32_t rater_count = 0;
    std::vector<std::uint32_t> pattern_counts;
    std::vector<std::uint32_t> first_cell;
    std::vector<std::uint32_t> cell_counts;
    std::vector<std::uint64_t> cells;
    std::vector<std::uint32_t> item_pattern;
};

// Patterns are numbered by first occurrence. Codes are 0 to K-1, -1 missing.
// A cell space or a total of listed cells above kMaxCategoricalCells is
// refused with not_supported before any cell list is allocated.
Result<CategoricalPatternTable> build_categorical_patterns(
    const Eigen::Ref<const Eigen::MatrixXi>& ratings, int K);

// The complete rating tuple of a cell, one code per entry of codes.
void decode_cell(std::uint64_t cell, int K, std::vector<int>& codes);

// Appends, in ascending cell order, every completion of codes over its missing
// positions (ascending); with none missing, the one cell of codes. The caller
// has bounded K^(missing count).
void enumerate_completions(const std::vector<int>& codes, const std::vector<int>& missing, int K,
                           std::vector<std::uint64_t>& out);

}  // namespace zentroval::detail
