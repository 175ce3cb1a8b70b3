/*
 * Measures how far g ratings of one tuple lie apart, for category codes and for continuous values.
 * The Hubert kernels answer 0 or 1 depending on whether the tuple agrees with its first entry,
 * while the Fréchet kernels average the deviation from a best centre: the mode, the mean or the
 * median. The factories pair each kernel with the category count, or with the route and
 * standardization flag that go with it.
 */
#include "loss/gwise_distance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/thresholds.h"

namespace zentroval::loss {

namespace {

// The kernels run once per enumerated tuple: small tuples stay off the heap.
constexpr int kSmallTuple = 32;

// Codes outside 0 to K - 1 belong to no category and are skipped, as in the
// tallies of long tuples.
int largest_tally_small(const int* codes, int g, int K) {
    int largest = 0;
    for (int i = 0; i < g; ++i) {
        if (codes[i] < 0 || codes[i] >= K) continue;
        // Recounts the code for each position instead of keeping a table, which costs g * g
        // comparisons but needs no storage that depends on K.
        int tally = 0;
        for (int j = 0; j < g; ++j) {
            tally += codes[j] == codes[i] ? 1 : 0;
        }
        largest = std::max(largest, tally);
    }
    return largest;
}

int largest_tally_large(const int* codes, int g, int K) {
    // A negative K becomes an empty table, and the range test below then skips every code.
    std::vector<int> tallies(static_cast<std::size_t>(std::max(K, 0)), 0);
    int largest = 0;
    for (int i = 0; i < g; ++i) {
        const int code = codes[i];
        if (code >= 0 && code < K) {
            // Raising the tally inside the comparison keeps the maximum current, so no second pass
            // over the K tallies is needed.
            largest = std::max(largest, ++tallies[static_cast<std::size_t>(code)]);
        }
    }
    return largest;
}

// Needs g of at least 1. An even count averages the middle two: with g = 4, entries 1 and 2.
double median_of_sorted(const double* sorted, int g) {
    if (g % 2 == 1) {
        return sorted[g / 2];
    }
    return (sorted[g / 2] + sorted[g / 2 - 1]) * 0.5;
}
}  // namespace

namespace gwise_kernels {

// Equality with the first code implies equality among all, so one pass suffices. Tuples of fewer
// than two codes give 0.
double hubert_categorical(const int* codes, int g, int) {
    for (int i = 1; i < g; ++i) {
        if (codes[i] != codes[0]) {
            return 1.0;
        }
    }
    return 0.0;
}

double frechet_nominal(const int* codes, int g, int K) {
    if (g < 1) {
        return 0.0;
    }
    const int largest = g <= kSmallTuple ? largest_tally_small(codes, g, K)
                                         : largest_tally_large(codes, g, K);
    // The share of ratings outside the most frequent category: codes 0, 0, 1, 2 give (4 - 2) / 4 =
    // 0.5. Skipped codes still count in g, so they add to the dispersion.
    return static_cast<double>(g - largest) / static_cast<double>(g);
}

double hubert_continuous(const double* values, int g) {
    for (int i = 1; i < g; ++i) {
        // The negated test makes a NaN difference count as a mismatch. Ties within a tolerance do
        // not chain, so the result can depend on which value comes first.
        if (!(std::abs(values[i] - values[0]) < detail::kRatingTie)) {
            return 1.0;
        }
    }
    return 0.0;
}

// Divides by g, not g - 1, which the variance route of its factory relies on. Values 1, 2, 6 have
// mean 3 and give (4 + 1 + 9) / 3 = 14/3.
double frechet_quadratic(const double* values, int g) {
    if (g < 1) {
        return 0.0;
    }
    double sum = 0.0;
    for (int i = 0; i < g; ++i) {
        sum += values[i];
    }
    const double mean = sum / g;
    double squares = 0.0;
    for (int i = 0; i < g; ++i) {
        squares += (values[i] - mean) * (values[i] - mean);
    }
    return squares / g;
}

double frechet_absolute(const double* values, int g) {
    if (g < 1) {
        return 0.0;
    }
    std::array<double, kSmallTuple> small{};
    std::vector<double> large;
    // Sorting needs a writable copy. The pointer selects the stack array or the vector, and both
    // live until the function returns.
    double* sorted = small.data();
    if (g > kSmallTuple) {
        large.resize(static_cast<std::size_t>(g));
        sorted = large.data();
    }
    std::copy(values, values + g, sorted);
    std::sort(sorted, sorted + g);
    // The median minimizes the summed absolute deviations: 1, 2, 6 has median 2 and gives (1 + 0 +
    // 4) / 3 = 5/3.
    const double median = median_of_sorted(sorted, g);
    double deviations = 0.0;
    for (int i = 0; i < g; ++i) {
        deviations += std::abs(values[i] - median);
    }
    return deviations / g;
}

}  // namespace gwise_kernels

Result<GwiseCategoricalDistance> frechet_nominal_distance(int K) {
    if (K <= 0) {
        return Error::invalid_argument;
    }
    return GwiseCategoricalDistance{K, gwise_kernels::frechet_nominal};
}

Result<GwiseCategoricalDistance> hubert_categorical_distance(int K) {
    if (K <= 0) {
        return Error::invalid_argument;
    }
    return GwiseCategoricalDistance{K, gwise_kernels::hubert_categorical};
}

Result<GwiseContinuousDistance> frechet_absolute_distance() {
    return GwiseContinuousDistance{gwise_kernels::frechet_absolute, TupleRoute::enumerated, true};
}

Result<GwiseContinuousDistance> frechet_quadratic_distance() {
    return GwiseContinuousDistance{gwise_kernels::frechet_quadratic, TupleRoute::variance, true};
}

Result<GwiseContinuousDistance> hubert_continuous_distance() {
    // Not standardized, because the tie width is a fixed number in the ratings' own unit and
    // rescaling would change which values tie.
    return GwiseContinuousDistance{gwise_kernels::hubert_continuous, TupleRoute::ties, false};
}

}  // namespace zentroval::loss
