/*
 * Decides by union-find whether shared subjects link all raters into one group. Each rater starts
 * as its own tree, each subject's row merges the trees of the raters it holds, and the data pass
 * only if a single root remains.
 */
#include "core/connected_observation.h"

#include <vector>

namespace zentroval::detail {

namespace {

int find_root(std::vector<int>& parent, int x) {
    while (parent[x] != x) {
        // Halves the path while climbing: with parents 3 to 2 to 1 to 0, a search from 3 relinks 3
        // to 1, then stops at 0.
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

}  // namespace

Check require_connected_observation(const Eigen::Ref<const Eigen::MatrixXi>& observed) {
    if (observed.rows() < 1 || observed.cols() < 2) {
        return Error::invalid_argument;
    }
    const Eigen::Index n = observed.rows();
    const int R = static_cast<int>(observed.cols());
    for (int r = 0; r < R; ++r) {
        if ((observed.col(r).array() == 0).all()) {
            return Error::not_identified;
        }
    }
    std::vector<int> parent(static_cast<std::size_t>(R));
    for (int r = 0; r < R; ++r) {
        parent[r] = r;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        int first = -1;
        for (int r = 0; r < R; ++r) {
            if (observed(i, r) == 0) {
                continue;
            }
            if (first < 0) {
                first = r;
                continue;
            }
            // Joining each later rater to the row's first is enough: raters 0, 2 and 3 become one
            // tree without visiting the pair 2 and 3.
            const int root_first = find_root(parent, first);
            const int root_later = find_root(parent, r);
            if (root_first != root_later) {
                parent[root_later] = root_first;
            }
        }
    }
    const int root = find_root(parent, 0);
    for (int r = 1; r < R; ++r) {
        if (find_root(parent, r) != root) {
            return Error::not_identified;
        }
    }
    return std::nullopt;
}

}  // namespace zentroval::detail
