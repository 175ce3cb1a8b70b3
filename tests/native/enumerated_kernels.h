#pragma once

#include "loss/continuous_loss.h"

namespace zentroval::testing {

// Same arithmetic as the library kernels behind other addresses, so the
// estimators enumerate every pair of subjects for them.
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
