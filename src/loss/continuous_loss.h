#pragma once

#include "core/result.h"
#include "loss/pair_route.h"

namespace zentroval::loss {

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
// Every pair ties: the loss of a scale whose width the doubles cannot resolve.
double tied(double x, double y, double lower, double upper);

}  // namespace continuous_kernels

// A degenerate scale gives the identity loss rather than an error, so these
// always hold a value. A scaled loss on ends that the doubles cannot tell
// apart gives the identity loss where its tolerance ties every pair between
// them, and the tied loss where the ends lie wider apart than that.
Result<ContinuousLoss> identity_loss();
Result<ContinuousLoss> linear_loss(double lower, double upper);
Result<ContinuousLoss> quadratic_loss(double lower, double upper);
Result<ContinuousLoss> radical_loss(double lower, double upper);
Result<ContinuousLoss> ratio_loss(double lower, double upper);

}  // namespace zentroval::loss
