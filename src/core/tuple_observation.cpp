/*
 * Walks the g-subsets of rater columns and scans the rows for one that is non-zero in all g
 * columns, ending with not_identified at the first subset that has no such row.
 */
#include "core/tuple_observation.h"

#include <cstdint>
#include <numeric>

#include "core/interrupt.h"
#include "core/rater_subsets.h"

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
    // Raters 0 to g-1 form the first subset. The check g <= R above keeps these column indices
    // inside observed.
    RaterList c(static_cast<std::size_t>(g));
    std::iota(c.begin(), c.end(), 0);
    do {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        bool covered = false;
        for (std::int64_t i = 0; i < n && !covered; ++i) {
            covered = true;
            for (const int rater : c) {
                if (observed(i, rater) == 0) {
                    covered = false;
                    break;
                }
            }
        }
        if (!covered) {
            return Error::not_identified;
        }
    } while (next_combination(static_cast<int>(R), c));
    return std::nullopt;
}

}  // namespace zentroval::detail
