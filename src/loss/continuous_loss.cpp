#include "loss/continuous_loss.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// Relative to the ends' magnitude, so that ratings in any unit keep their
// scale down to where the doubles themselves stop telling the ends apart.
bool without_width(double lower, double upper) {
    const double magnitude = std::max(std::abs(lower), std::abs(upper));
    return !(std::abs(0.5 * upper - 0.5 * lower) >
             0.5 * detail::kScaleRoundings * std::numeric_limits<double>::epsilon() * magnitude);
}

// The difference relative to the scale, both halved first so that neither
// difference overflows where the ratings are finite.
double relative_difference(double x, double y, double lower, double upper) {
    return (0.5 * x - 0.5 * y) / (0.5 * upper - 0.5 * lower);
}

}  // namespace

namespace continuous_kernels {

double identity(double x, double y, double, double) {
    return std::abs(x - y) < detail::kRatingTie ? 0.0 : 1.0;
}

double linear(double x, double y, double lower, double upper) {
    return std::abs(relative_difference(x, y, lower, upper));
}

// Divided before it is squared: the square of a raw difference overflows or
// underflows long before the ratings do.
double quadratic(double x, double y, double lower, double upper) {
    const double relative = relative_difference(x, y, lower, upper);
    return relative * relative;
}

double radical(double x, double y, double lower, double upper) {
    return std::sqrt(std::abs(relative_difference(x, y, lower, upper)));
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
    return scaled_or_identity(without_width(lower, upper), lower, upper,
                              continuous_kernels::linear, PairRoute::absolute);
}

Result<ContinuousLoss> quadratic_loss(double lower, double upper) {
    return scaled_or_identity(without_width(lower, upper), lower, upper,
                              continuous_kernels::quadratic, PairRoute::squared);
}

Result<ContinuousLoss> radical_loss(double lower, double upper) {
    return scaled_or_identity(without_width(lower, upper), lower, upper,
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
