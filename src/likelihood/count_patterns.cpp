/*
 * Groups identical count rows into patterns and lists, for each pattern, the full compositions of
 * m it could have come from, with a weight for each. build_count_patterns first validates the rows
 * and bounds the sizes with compute_binomial, and only then enumerates, so allocations stay within
 * the 32-bit offsets of the table. Completions are identified by the 64-bit code of
 * rank_composition; the sorted distinct codes become the cells, and cells refers to them by
 * position. A BinomialTable is passed along by reference as a memo, so the ranking functions
 * modify it while they work.
 */
#include "likelihood/count_patterns.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/interrupt.h"

namespace zentroval::detail {

namespace {

// Every binom(n, j) with j = min(k, n - k) above this overflows 64 bits.
constexpr std::int64_t kBinomialColumns = 34;
// Rows of the memo; larger n are rare and computed on demand.
constexpr std::int64_t kBinomialMemoRows = 1024;

// binom(n, j) by the multiplicative rule, exact at every step: after dividing
// out the common factor g of the running value and i, i / g divides the next
// factor.
std::uint64_t multiplicative_binomial(std::int64_t n, std::int64_t j) {
    // For binom(6, 3) the value runs 4, then 4 / 2 * 5 = 10, then 10 * (6 / 3) = 20. Dividing
    // before multiplying keeps the intermediate values from exceeding the final result.
    std::uint64_t value = 1;
    for (std::int64_t i = 1; i <= j; ++i) {
        auto factor = static_cast<std::uint64_t>(n - j + i);
        auto divisor = static_cast<std::uint64_t>(i);
        const std::uint64_t g = std::gcd(value, divisor);
        value /= g;
        divisor /= g;
        factor /= divisor;
        // Tested by division, since the product itself could wrap. factor is at least 1 here
        // because j <= n and divisor divides it exactly.
        if (value > kBinomialOverflow / factor) {
            return kBinomialOverflow;
        }
        value *= factor;
    }
    return value;
}

// A row of the count table as 64-bit sums would see it.
std::int64_t row_sum(const Eigen::Ref<const Eigen::MatrixXi>& counts, Eigen::Index i) {
    std::int64_t sum = 0;
    for (Eigen::Index c = 0; c < counts.cols(); ++c) {
        sum += counts(i, c);
    }
    return sum;
}

// Result of grouping: counts[k] is the number of subjects whose row equals rows[k], and
// item_pattern holds the pattern number of each subject in input order.
struct GroupedRows {
    std::vector<std::vector<int>> rows;  // one per pattern, in order of first appearance
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> item_pattern;
};

// The map serves only to find a row seen before; pattern numbers follow first appearance, not the
// map's order. Rows (1,0), (0,1), (1,0) give item_pattern 0, 1, 0 and counts 2, 1.
GroupedRows group_rows(const Eigen::Ref<const Eigen::MatrixXi>& counts) {
    GroupedRows grouped;
    grouped.item_pattern.reserve(static_cast<std::size_t>(counts.rows()));
    std::map<std::vector<int>, std::uint32_t> numbers;
    std::vector<int> row(static_cast<std::size_t>(counts.cols()));
    for (Eigen::Index i = 0; i < counts.rows(); ++i) {
        for (Eigen::Index c = 0; c < counts.cols(); ++c) {
            row[static_cast<std::size_t>(c)] = counts(i, c);
        }
        auto found = numbers.find(row);
        if (found == numbers.end()) {
            const auto number = static_cast<std::uint32_t>(grouped.rows.size());
            found = numbers.emplace(row, number).first;
            grouped.rows.push_back(row);
            grouped.counts.push_back(0);
        }
        ++grouped.counts[found->second];
        grouped.item_pattern.push_back(found->second);
    }
    return grouped;
}

// Relies on rows already checked to be non-negative with a sum of at most m: the int sum then
// cannot overflow and the result is not negative.
int missing_slots(const std::vector<int>& row, int m) {
    return m - std::accumulate(row.begin(), row.end(), 0);
}

// Completions per pattern, or nothing when a completion count, their total
// or a completion weight's binomial is beyond the supported sizes.
bool size_completions(BinomialTable& binomials, const GroupedRows& grouped, int m,
                      std::vector<std::uint32_t>& cell_counts) {
    const auto K = static_cast<std::int64_t>(grouped.rows.front().size());
    std::uint64_t total = 0;
    for (const auto& row : grouped.rows) {
        const int missing = missing_slots(row, m);
        // Number of ways to spread the missing ratings over K categories. With K = 3 and 2 missing
        // it is binom(4, 2) = 6; a full row has exactly one completion.
        const std::uint64_t count = compute_binomial(binomials, missing + K - 1, K - 1);
        // Comparing with the room left avoids a wrapping sum and keeps total strictly below the
        // limit. An overflowed count is the largest 64-bit value, so it fails here as well.
        if (count >= kMaxCountCells - total) {
            return false;
        }
        total += count;
        cell_counts.push_back(static_cast<std::uint32_t>(count));
        for (int observed : row) {
            // The largest factor a category can add to a weight comes when all missing ratings
            // fall into it. Testing that case means the weights built later never take the
            // overflow marker for a coefficient.
            if (observed > 0 && missing > 0 &&
                compute_binomial(binomials, std::int64_t{observed} + missing, observed) ==
                    kBinomialOverflow) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

BinomialTable make_binomial_table(std::int64_t size) {
    BinomialTable table;
    table.size = std::max<std::int64_t>(size, 0);
    table.memo_rows = std::min(table.size, kBinomialMemoRows);
    // A zero entry means not yet computed, which is unambiguous because coefficients stored here
    // are at least 1.
    table.entries.assign(static_cast<std::size_t>(table.memo_rows * kBinomialColumns), 0);
    return table;
}

std::uint64_t compute_binomial(BinomialTable& table, std::int64_t n, std::int64_t k) {
    if (k < 0 || k > n) {
        return 0;
    }
    if (k == 0 || k == n) {
        return 1;
    }
    // Uses binom(n, k) = binom(n, n - k) to stay in the short half: n = 5, k = 3 becomes j = 2.
    const std::int64_t j = k > n / 2 ? n - k : k;
    if (j >= kBinomialColumns) {
        return kBinomialOverflow;
    }
    // Rows beyond the memo must not be indexed, so they are computed afresh on each call.
    if (n >= table.memo_rows) {
        return multiplicative_binomial(n, j);
    }
    std::uint64_t& entry = table.entries[static_cast<std::size_t>(n * kBinomialColumns + j)];
    // An overflow result is stored too, so it is not worked out again.
    if (entry == 0) {
        entry = multiplicative_binomial(n, j);
    }
    return entry;
}

void enumerate_compositions(int remaining, int parts, std::vector<int>& out) {
    if (parts < 1 || remaining < 0) {
        return;
    }
    std::vector<int> current(static_cast<std::size_t>(parts), 0);
    // The lexicographically first composition puts everything in the last part. For remaining = 2
    // and 3 parts the sequence is 002, 011, 020, 101, 110, 200.
    current.back() = remaining;
    for (;;) {
        out.insert(out.end(), current.begin(), current.end());
        poll_interrupt(static_cast<std::uint64_t>(parts));
        // The last non-zero part after the first hands one unit to the part
        // before it and the rest of its value to the last part.
        int j = parts - 1;
        while (j > 0 && current[static_cast<std::size_t>(j)] == 0) {
            --j;
        }
        // All units are in the first part, which is the last composition.
        if (j == 0) {
            return;
        }
        const int rest = current[static_cast<std::size_t>(j)] - 1;
        ++current[static_cast<std::size_t>(j - 1)];
        // Cleared before the last part is set, because j may itself be the last part and the other
        // order would wipe out rest.
        current[static_cast<std::size_t>(j)] = 0;
        current.back() = rest;
    }
}

// Adds, for each part but the last, the codes reserved for smaller values of that part. The last
// part follows from the sum and needs no term. Codes ascend but leave gaps: for K = 3 and m = 2
// the six compositions get 0, 3, 5, 6, 8 and 9, which is why cells are numbered by position among
// the codes and not by code.
std::uint64_t rank_composition(BinomialTable& table, const int* composition, int K, int m) {
    std::uint64_t code = 0;
    std::int64_t rest = m;
    for (int j = 0; j + 1 < K; ++j) {
        const std::int64_t w = K - 1 - j;
        const int count = composition[j];
        if (count > 0) {
            code += compute_binomial(table, rest + w + 1, w + 1) -
                    compute_binomial(table, rest - count + w + 1, w + 1);
        }
        rest -= count;
    }
    return code;
}

// Recovers the parts from left to right, taking for each the largest value whose reserved codes do
// not exceed what is left of code. For code 8 with K = 3 and m = 2, below gives 0, 6, 9, so the
// first part is 1 with 2 left over; the second part then takes 1, giving (1, 1, 0).
std::vector<int> unrank_composition(BinomialTable& table, std::uint64_t code, int K, int m) {
    std::vector<int> counts(static_cast<std::size_t>(std::max(K, 0)), 0);
    if (K < 1 || m <= 0) {
        return counts;
    }
    std::int64_t rest = m;
    for (int j = 0; j + 1 < K && rest > 0; ++j) {
        const std::int64_t w = K - 1 - j;
        const std::uint64_t all = compute_binomial(table, rest + w + 1, w + 1);
        // Codes taken by the first t values of this part; rises with t.
        const auto below = [&](std::int64_t t) {
            return all - compute_binomial(table, rest - t + w + 1, w + 1);
        };
        std::int64_t low = 0;
        std::int64_t high = rest;
        while (low < high) {
            // Rounded up so that low = mid makes progress when high is low + 1; rounding down
            // would loop forever.
            const std::int64_t mid = low + (high - low + 1) / 2;
            if (below(mid) <= code) {
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        code -= below(low);
        counts[static_cast<std::size_t>(j)] = static_cast<int>(low);
        rest -= low;
    }
    // Whatever was not assigned goes to the last part, so the parts sum to m for any code.
    counts.back() += static_cast<int>(rest);
    return counts;
}

Result<CountPatternTable> build_count_patterns(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                               int m) {
    const Eigen::Index n = counts.rows();
    const auto K = static_cast<int>(counts.cols());
    if (n == 0 || K == 0) {
        return Error::invalid_argument;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index c = 0; c < K; ++c) {
            if (counts(i, c) < 0) {
                return Error::invalid_argument;
            }
        }
        const std::int64_t sum = row_sum(counts, i);
        if (sum > m) {
            return Error::invalid_argument;
        }
    }

    // Sizes before anything grows with them. binom(m + K, K), one more than
    // the largest code and a bound on every coefficient that ranking uses, is
    // the cell count times (m + K) / K <= m + 1, so below 2^62 once the cells
    // are below 2^31.
    if (static_cast<std::uint64_t>(n) > std::uint64_t{0xFFFFFFFF}) {
        return Error::not_supported;
    }
    BinomialTable binomials = make_binomial_table(std::int64_t{m} + K + 2);
    if (compute_binomial(binomials, std::int64_t{m} + K - 1, K - 1) >= kMaxCountCells) {
        return Error::not_supported;
    }
    GroupedRows grouped = group_rows(counts);
    CountPatternTable table;
    if (!size_completions(binomials, grouped, m, table.cell_counts)) {
        return Error::not_supported;
    }
    table.category_count = K;
    table.slot_count = m;
    table.pattern_counts = std::move(grouped.counts);
    table.item_pattern = std::move(grouped.item_pattern);

    const std::size_t completions =
        std::accumulate(table.cell_counts.begin(), table.cell_counts.end(), std::size_t{0});
    std::vector<std::uint64_t> codes;
    codes.reserve(completions);
    table.weights.reserve(completions);
    table.first_cell.reserve(grouped.rows.size());
    std::map<int, std::vector<int>> compositions;
    std::vector<int> complete(static_cast<std::size_t>(K));
    for (const auto& row : grouped.rows) {
        const int missing = missing_slots(row, m);
        // Patterns with the same number of missing ratings share one list of additions, so it is
        // enumerated once per distinct number.
        auto cached = compositions.find(missing);
        if (cached == compositions.end()) {
            cached = compositions.emplace(missing, std::vector<int>()).first;
            enumerate_compositions(missing, K, cached->second);
        }
        // Start of this pattern's run in cells and weights. Its length was set by size_completions
        // and matches the enumeration, so the two together delimit the run.
        table.first_cell.push_back(static_cast<std::uint32_t>(codes.size()));
        const std::vector<int>& flat = cached->second;
        for (std::size_t at = 0; at < flat.size(); at += static_cast<std::size_t>(K)) {
            double weight = 1.0;
            poll_interrupt(static_cast<std::uint64_t>(K));
            for (int c = 0; c < K; ++c) {
                const int added = flat[at + static_cast<std::size_t>(c)];
                const int observed = row[static_cast<std::size_t>(c)];
                complete[static_cast<std::size_t>(c)] = observed + added;
                // The weight counts the ways to pick the observed ratings out of the complete
                // ones. Row (1, 1, 0) with m = 3 completes to (1, 1, 1), (1, 2, 0) and (2, 1, 0)
                // with weights 1, 2 and 2. Categories with nothing observed or nothing added
                // contribute a factor of 1.
                if (observed > 0 && added > 0) {
                    weight *= static_cast<double>(
                        compute_binomial(binomials, std::int64_t{observed} + added, observed));
                }
            }
            codes.push_back(rank_composition(binomials, complete.data(), K, m));
            table.weights.push_back(weight);
        }
    }

    // Different patterns can complete to the same composition, so duplicates are removed here;
    // codes keeps its original order, parallel to weights.
    table.cell_codes = codes;
    std::sort(table.cell_codes.begin(), table.cell_codes.end());
    table.cell_codes.erase(std::unique(table.cell_codes.begin(), table.cell_codes.end()),
                           table.cell_codes.end());
    table.cell_count = table.cell_codes.size();
    table.cells.reserve(codes.size());
    for (std::uint64_t code : codes) {
        // The code is sure to be found, since cell_codes was made from these same codes, so the
        // offset is its exact position.
        const auto at = std::lower_bound(table.cell_codes.begin(), table.cell_codes.end(), code);
        table.cells.push_back(static_cast<std::uint32_t>(at - table.cell_codes.begin()));
    }
    return table;
}

}  // namespace zentroval::detail
