#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/checked_size.h"
#include "core/result.h"

namespace zentroval::detail {

// Every rater, and every pair of raters, must have rated some subject
// together, else the pairwise coefficients are not identified.
// present(i, r) tells whether subject i carries a rating by rater r. Pairs
// (a rater paired with itself included) leave the list once seen, so data
// that identify the coefficients cost one short scan and no n-sized storage.
template <class Present>
Check require_pairwise_observation(std::ptrdiff_t n, int R, Present&& present) {
    const std::uint64_t raters = R < 0 ? 0 : static_cast<std::uint64_t>(R);
    const std::uint64_t pairs = checked_product(raters, raters + 1) / 2;
    require_memory(pairs, sizeof(std::pair<int, int>));
    std::vector<std::pair<int, int>> unseen;
    unseen.reserve(static_cast<std::size_t>(pairs));
    for (int r = 0; r < R; ++r) {
        for (int s = r; s < R; ++s) {
            unseen.emplace_back(r, s);
        }
    }
    for (std::ptrdiff_t i = 0; i < n && !unseen.empty(); ++i) {
        for (std::size_t k = 0; k < unseen.size();) {
            if (present(i, unseen[k].first) && present(i, unseen[k].second)) {
                unseen[k] = unseen.back();
                unseen.pop_back();
            } else {
                ++k;
            }
        }
    }
    if (!unseen.empty()) {
        return Error::not_identified;
    }
    return std::nullopt;
}

}  // namespace zentroval::detail
