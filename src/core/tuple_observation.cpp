#include "core/tuple_observation.h"

#include <cstdint>
#include <vector>

#include "core/interrupt.h"

namespace zentroval::detail {

Check require_complete_tuple_observation(const Eigen::Ref<const Eigen::MatrixXi>& observed, int g) {
    const std::int64_t n = observed.rows();
    const std::int64_t R = observed.cols();
    if (n < 1 || R < 2) {
        return Error::invalid_argument;
    }
    if (g <= 1 || g > R) {
        return Error::invalid_argument;
    }
    // Subsets in lexicographic order, advanced in place: no list of them is held.
    std::vector<std::int64_t> c(static_cast<std::size_t>(g));
    for (int j = 0; j < g; ++j) {
        c[static_cast<std::size_t>(j)] = j;
    }
    while (true) {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        bool covered = false;
        for (std::int64_t i = 0; i < n && !covered; ++i) {
            covered = true;
            for (int j = 0; j < g; ++j) {
                if (observed(i, c[static_cast<std::size_t>(j)]) == 0) {
                    covered = false;
                    break;
                }
            }
        }
        if (!covered) {
            return Error::not_identified;
        }
        int j = g - 1;
        while (j >= 0 && c[static_cast<std::size_t>(j)] >= R - g + j) {
            --j;
        }
        if (j < 0) {
            return std::nullopt;
        }
        ++c[static_cast<std::size_t>(j)];
        for (int k = j + 1; k < g; ++k) {
            c[static_cast<std::size_t>(k)] = c[static_cast<std::size_t>(k - 1)] + 1;
        }
    }
}

}  // namespace zentroval::detail
