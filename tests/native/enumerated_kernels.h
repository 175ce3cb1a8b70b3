#pragma once

#include "loss/continuous_loss.h"

namespace zentroval::testing {

// Same arithmetic as the library kernels, for the side of a comparison that
// must enumerate every pair of subjects: its record keeps the enumerated route.
inline double enumerated_identity(double x, double y, double l, double u) {
    return loss::continuous_kernels::identity(x, y, l, u);
}
inline double enumerated_linear(double x, double y, double l, double u) {
    return loss::continuous_kernels::linear(x, y, l, u);
}
inline double enumerated_quadratic(double x, double y, double l, double u) {
    return loss::continuous_kernels::quadratic(x, y, l, u);
}

}  // namespace zentroval::testing
