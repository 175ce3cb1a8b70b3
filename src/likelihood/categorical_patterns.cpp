/*
 * Groups identical rating rows into patterns and lists, for each pattern, the complete rating
 * tuples that agree with its observed codes. build_categorical_patterns validates the codes,
 * bounds the cell space, numbers the distinct rows, totals the list lengths and only then fills
 * the lists through enumerate_completions. cell_index and decode_cell convert between a tuple and
 * its base-K number and must keep the same digit order.
 */
#include "likelihood/categorical_patterns.h"

#include <map>
#include <optional>

#include "core/checked_size.h"
#include "core/interrupt.h"

namespace zentroval::detail {

namespace {

// Horner's scheme: with K = 3 the codes 1, 0, 2 give (1 * 3 + 0) * 3 + 2 = 11. The codes must not
// contain -1, which the cast would turn into a huge number.
std::uint64_t cell_index(const std::vector<int>& codes, int K) {
    std::uint64_t index = 0;
    for (int c : codes) {
        index = index * static_cast<std::uint64_t>(K) + static_cast<std::uint64_t>(c);
    }
    return index;
}

// K^exponent, or nothing when it exceeds kMaxCategoricalCells; checked before
// every product so that it can never wrap.
std::optional<std::uint64_t> bounded_power(int K, int exponent) {
    std::uint64_t power = 1;
    const auto base = static_cast<std::uint64_t>(K);
    for (int i = 0; i < exponent; ++i) {
        // Integer division keeps the test exact without forming the product. K = 0 skips it,
        // giving 0 for a positive exponent and 1 for exponent 0.
        if (base != 0 && power > kMaxCategoricalCells / base) {
            return std::nullopt;
        }
        power *= base;
    }
    return power;
}

bool valid_code(int code, int K) {
    // The cast makes negative codes very large, so one comparison covers both bounds once -1 is
    // let through.
    return code == -1 || static_cast<std::uint32_t>(code) < static_cast<std::uint32_t>(K);
}

}  // namespace

void decode_cell(std::uint64_t cell, int K, std::vector<int>& codes) {
    const auto base = static_cast<std::uint64_t>(K);
    for (auto r = codes.size(); r-- > 0;) {
        codes[r] = static_cast<int>(cell % base);
        cell /= base;
    }
}

void enumerate_completions(const std::vector<int>& codes, const std::vector<int>& missing, int K,
                           std::vector<std::uint64_t>& out) {
    // An odometer over the missing positions, the last one turning fastest:
    // ascending cell order without recursion, whatever the number of raters.
    std::vector<int> work = codes;
    for (int position : missing) {
        work[static_cast<std::size_t>(position)] = 0;
    }
    const std::uint64_t first = cell_index(work, K);
    // place[j]: the weight of missing position j in a cell index.
    std::vector<std::uint64_t> place(missing.size());
    std::uint64_t weight = 1;
    std::size_t j = missing.size();
    // The weight grows at every position, observed ones included. For codes -1, 1, -1 and K = 3,
    // first is 3 and place is 9, 1.
    for (auto r = static_cast<int>(codes.size()) - 1; r >= 0 && j > 0; --r) {
        if (missing[j - 1] == r) {
            place[--j] = weight;
        }
        weight *= static_cast<std::uint64_t>(K);
    }
    // With K = 0 a missing position has no code to take, and the digit test below could not meet K
    // - 1 = -1.
    if (K < 1 && !missing.empty()) {
        return;
    }
    std::vector<int> digit(missing.size(), 0);
    std::uint64_t cell = first;
    while (true) {
        out.push_back(cell);
        poll_interrupt();
        std::size_t turning = missing.size();
        // Digits at their maximum go back to zero and their share leaves the cell before the next
        // digit to the left advances. In the example above the cells run 3, 4, 5, then 5 - 2 + 9 =
        // 12.
        while (turning > 0 && digit[turning - 1] == K - 1) {
            --turning;
            cell -= static_cast<std::uint64_t>(K - 1) * place[turning];
            digit[turning] = 0;
        }
        if (turning == 0) {
            return;
        }
        ++digit[turning - 1];
        cell += place[turning - 1];
    }
}

Result<CategoricalPatternTable> build_categorical_patterns(
    const Eigen::Ref<const Eigen::MatrixXi>& ratings, int K) {
    if (K < 0) {
        return Error::invalid_argument;
    }
    const auto n = ratings.rows();
    const auto R = static_cast<int>(ratings.cols());
    // All codes are checked before the size of the cell space, so a bad code is reported ahead of
    // not_supported.
    for (Eigen::Index i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            if (!valid_code(ratings(i, r), K)) {
                return Error::invalid_argument;
            }
        }
    }
    const auto cell_count = bounded_power(K, R);
    if (!cell_count) {
        return Error::not_supported;
    }

    CategoricalPatternTable table;
    table.cell_count = *cell_count;
    table.category_count = K;
    table.rater_count = R;
    table.item_pattern.reserve(static_cast<std::size_t>(n));

    std::vector<std::vector<int>> rows;
    std::map<std::vector<int>, std::uint32_t> numbers;
    std::vector<int> row(static_cast<std::size_t>(R));
    for (Eigen::Index i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            row[r] = ratings(i, r);
        }
        auto found = numbers.find(row);
        if (found == numbers.end()) {
            // The number is the row's position in both rows and pattern_counts, so the two must
            // grow together.
            const auto number = static_cast<std::uint32_t>(rows.size());
            found = numbers.emplace(row, number).first;
            rows.push_back(row);
            table.pattern_counts.push_back(0);
        }
        ++table.pattern_counts[found->second];
        table.item_pattern.push_back(found->second);
    }

    // Every listed cell is counted before any list is built, so that the
    // 32-bit offsets cannot wrap.
    std::uint64_t listed = 0;
    for (const auto& codes : rows) {
        int missing = 0;
        for (int c : codes) {
            missing += c == -1 ? 1 : 0;
        }
        const auto count = bounded_power(K, missing);
        // listed never exceeds the limit, so the subtraction cannot wrap.
        if (!count || *count > kMaxCategoricalCells - listed) {
            return Error::not_supported;
        }
        table.cell_counts.push_back(static_cast<std::uint32_t>(*count));
        listed += *count;
    }

    require_memory(listed, sizeof(std::uint64_t));
    table.cells.reserve(static_cast<std::size_t>(listed));
    std::vector<int> missing;
    for (const auto& codes : rows) {
        missing.clear();
        for (int r = 0; r < R; ++r) {
            if (codes[r] == -1) {
                missing.push_back(r);
            }
        }
        // Taken before the completions are appended, so that first_cell and cell_counts mark out
        // this pattern's stretch of cells.
        table.first_cell.push_back(static_cast<std::uint32_t>(table.cells.size()));
        enumerate_completions(codes, missing, K, table.cells);
    }
    return table;
}

}  // namespace zentroval::detail
