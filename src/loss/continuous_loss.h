#pragma once

#include "core/result.h"

namespace zentroval::loss {

// How the sums of a loss over all pairs of subjects may be formed. A loss
// that is a constant of the scale ends times one symmetric pair form has its
// sums read from sorted ratings or variance sums; any other is enumerated
// pair by pair, and so is a record built by hand that does not say otherwise.
enum class PairRoute : int {
    enumerated = 0,
    mismatch = 1,  // 0 when |x - y| < 1e-9, else 1
    absolute = 2,  // |x - y|
    squared = 3,   // (x - y)^2
};

// Disagreement of two continuous ratings on a scale with known ends; the
// estimators always call the kernel with the record's own ends.
struct ContinuousLoss {
    double lower = 0.0;
    double upper = 1.0;
    double (*kernel)(double x, double y, double lower, double upper) = nullptr;
    PairRoute route = PairRoute::enumerated;
};

namespace continuous_kernels {

// The kernels do not test the scale: the factories only hand out usable ones.
double identity(double x, double y, double lower, double upper);
double linear(double x, double y, double lower, double upper);
double quadratic(double x, double y, double lower, double upper);
double radical(double x, double y, double lower, double upper);
double ratio(double x, double y, double lower, double upper);

}  // namespace continuous_kernels

// A degenerate scale gives the identity loss rather than an error, so these
// always hold a value.
Result<ContinuousLoss> identity_loss();
Result<ContinuousLoss> linear_loss(double lower, double upper);
Result<ContinuousLoss> quadratic_loss(double lower, double upper);
Result<ContinuousLoss> radical_loss(double lower, double upper);
Result<ContinuousLoss> ratio_loss(double lower, double upper);

}  // namespace zentroval::loss
