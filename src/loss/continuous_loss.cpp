#include "loss/continuous_loss.h"

#include <cmath>

#include "core/thresholds.h"

namespace zentroval::loss {

namespace {

ContinuousLoss scaled_or_identity(bool degenerate, double lower, double upper,
                                  double (*kernel)(double, double, double, double), PairRoute route) {
    if (degenerate) {
        return ContinuousLoss{0.0, 0.0, continuous_kernels::identity, PairRoute::mismatch};
    }
    return ContinuousLoss{lower, upper, kernel, route};
}
}  // namespace

namespace continuous_kernels {

double identity(double x, double y, double, double) {
    return std::abs(x - y) < detail::kRatingTie ? 0.0 : 1.0;
}

double linear(double x, double y, double lower, double upper) {
    return std::abs(x - y) / std::abs(upper - lower);
}

double quadratic(double x, double y, double lower, double upper) {
    const double range = upper - lower;
    return (x - y) * (x - y) / (range * range);
}

double radical(double x, double y, double lower, double upper) {
    return std::sqrt(std::abs(x - y)) / std::sqrt(std::abs(upper - lower));
}

double ratio(double x, double y, double lower, double upper) {
    if (std::abs(x + y) < detail::kChanceZero) {
        return 0.0;
    }
    const double relative = (x - y) / (x + y);
    const double relative_range = (upper - lower) / (upper + lower);
    return relative * relative / (relative_range * relative_range);
}

}  // namespace continuous_kernels

Result<ContinuousLoss> identity_loss() {
    return scaled_or_identity(true, 0.0, 0.0, nullptr, PairRoute::mismatch);
}

Result<ContinuousLoss> linear_loss(double lower, double upper) {
    return scaled_or_identity(std::abs(upper - lower) < detail::kChanceZero, lower, upper,
                              continuous_kernels::linear, PairRoute::absolute);
}

Result<ContinuousLoss> quadratic_loss(double lower, double upper) {
    return scaled_or_identity(std::abs(upper - lower) < detail::kChanceZero, lower, upper,
                              continuous_kernels::quadratic, PairRoute::squared);
}

Result<ContinuousLoss> radical_loss(double lower, double upper) {
    return scaled_or_identity(std::abs(upper - lower) < detail::kChanceZero, lower, upper,
                              continuous_kernels::radical, PairRoute::enumerated);
}

Result<ContinuousLoss> ratio_loss(double lower, double upper) {
    const double sum = upper + lower;
    bool degenerate = std::abs(sum) < detail::kChanceZero;
    if (!degenerate) {
        const double relative_range = (upper - lower) / sum;
        degenerate = relative_range * relative_range < detail::kChanceZero;
    }
    return scaled_or_identity(degenerate, lower, upper, continuous_kernels::ratio, PairRoute::enumerated);
}

}  // namespace zentroval::loss
