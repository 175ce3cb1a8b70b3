#pragma once

#include <cmath>
#include <limits>

#include "core/thresholds.h"

namespace zentroval::detail {

// Whether the chance disagreement itself, or its magnitude, must exceed the
// threshold. The likelihood coefficients accept a negative chance (possible
// under non-symmetric weights) and test its magnitude.
enum class ChanceTest { above, magnitude_above };

inline bool chance_usable(double chance, double zero, ChanceTest test = ChanceTest::above) {
    return (test == ChanceTest::above ? chance : std::abs(chance)) > zero;
}

// 1 - observed / chance, a quiet NaN when the chance disagreement is too
// small to divide by.
inline double kappa_step(double observed, double chance, double zero,
                         ChanceTest test = ChanceTest::above) {
    return chance_usable(chance, zero, test) ? 1.0 - observed / chance
                                             : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace zentroval::detail
