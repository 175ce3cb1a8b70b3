#pragma once

#include <cstddef>
#include <numeric>
#include <vector>

// Rater g-subsets and g-tuples are walked in place, one step at a time, in
// lexicographic order: nothing held grows with their number, and no call
// nests deeper as g grows.

namespace zentroval::detail {

// Rater indices, one per position.
using RaterList = std::vector<int>;

// Advances c, an increasing subset of 0 .. R-1, to the next subset of its
// size; false after the last.
inline bool next_combination(int R, RaterList& c) {
    const int g = static_cast<int>(c.size());
    int p = g - 1;
    while (p >= 0 && c[static_cast<std::size_t>(p)] == R - g + p) {
        --p;
    }
    if (p < 0) {
        return false;
    }
    ++c[static_cast<std::size_t>(p)];
    for (int q = p + 1; q < g; ++q) {
        c[static_cast<std::size_t>(q)] = c[static_cast<std::size_t>(q - 1)] + 1;
    }
    return true;
}

// Advances t, a tuple over 0 .. R-1, to the next, the last position
// fastest; false after the last.
inline bool next_tuple(int R, RaterList& t) {
    for (std::size_t p = t.size(); p-- > 0;) {
        if (++t[p] < R) {
            return true;
        }
        t[p] = 0;
    }
    return false;
}

// Hands visit each g-subset of 0 .. R-1 in turn.
template <class Visit>
void for_each_combination(int R, int g, Visit&& visit) {
    if (g < 0 || g > R) {
        return;
    }
    RaterList c(static_cast<std::size_t>(g));
    std::iota(c.begin(), c.end(), 0);
    do {
        visit(static_cast<const RaterList&>(c));
    } while (next_combination(R, c));
}

// Hands visit each of the R^g tuples over 0 .. R-1 in turn.
template <class Visit>
void for_each_tuple(int R, int g, Visit&& visit) {
    if (g < 0 || (R < 1 && g > 0)) {
        return;
    }
    RaterList t(static_cast<std::size_t>(g), 0);
    do {
        visit(static_cast<const RaterList&>(t));
    } while (next_tuple(R, t));
}

}  // namespace zentroval::detail
