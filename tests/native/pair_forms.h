#pragma once

#include <cmath>

#include "loss/pair_route.h"

namespace zentroval::testing {

// The pair form a route names, as the sorted and variance sums read it; NaN
// for the enumerated route, which names none.
inline double pair_form(loss::PairRoute route, double x, double y) {
    switch (route) {
        case loss::PairRoute::mismatch:
            return std::abs(x - y) < 1e-9 ? 0.0 : 1.0;
        case loss::PairRoute::absolute:
            return std::abs(x - y);
        case loss::PairRoute::squared:
            return (x - y) * (x - y);
        case loss::PairRoute::tied:
            return 0.0;
        case loss::PairRoute::enumerated:
            break;
    }
    return std::nan("");
}

}  // namespace zentroval::testing
