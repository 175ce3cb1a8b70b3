#include "loss/continuous_loss.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thresholds.h"

namespace zentroval::loss {

namespace {

ContinuousLoss identity_record() { return ContinuousLoss{0.0, 0.0, continuous_kernels::identity, PairRoute::mismatch}; }

// Relative to the ends' magnitude, so that ratings in any unit keep their
// scale down to where the doubles themselves stop telling the ends apart.
// The ends are subtracted whole: a difference that overflows is a width.
bool without_width(double lower, double upper) {
    const double magnitude = std::max(std::abs(lower), std::abs(upper));
    return !(std::abs(upper - lower) >
             detail::kScaleRoundings * std::numeric_limits<double>::epsilon() * magnitude);
}

// A scale without width has no spread at any magnitude: far from zero its
// ends may lie further apart than the identity loss's tolerance, which would
// then tell its ratings apart.
ContinuousLoss scaled_or_tied(double lower, double upper, double (*kernel)(double, double, double, double),
                              PairRoute route) {
    if (!without_width(lower, upper)) {
        return ContinuousLoss{lower, upper, kernel, route};
    }
    if (std::abs(upper - lower) < detail::kRatingTie) {
        return identity_record();
    }
    return ContinuousLoss{0.0, 0.0, continuous_kernels::tied, PairRoute::tied};
}

// The difference relative to the scale. Subtracted first, which is exact for
// nearby and for subnormal ratings; halved first only where the scale's
// width overflows, as ratings on the scale differ by no more than it.
double relative_difference(double x, double y, double lower, double upper) {
    const double difference = x - y;
    const double width = upper - lower;
    if (std::abs(width) <= std::numeric_limits<double>::max()) {
        return difference / width;
    }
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

double tied(double, double, double, double) { return 0.0; }

}  // namespace continuous_kernels

Result<ContinuousLoss> identity_loss() { return identity_record(); }

Result<ContinuousLoss> linear_loss(double lower, double upper) {
    return scaled_or_tied(lower, upper, continuous_kernels::linear, PairRoute::absolute);
}

Result<ContinuousLoss> quadratic_loss(double lower, double upper) {
    return scaled_or_tied(lower, upper, continuous_kernels::quadratic, PairRoute::squared);
}

Result<ContinuousLoss> radical_loss(double lower, double upper) {
    return scaled_or_tied(lower, upper, continuous_kernels::radical, PairRoute::enumerated);
}

Result<ContinuousLoss> ratio_loss(double lower, double upper) {
    const double sum = upper + lower;
    bool degenerate = std::abs(sum) < detail::kChanceZero;
    if (!degenerate) {
        const double relative_range = (upper - lower) / sum;
        degenerate = relative_range * relative_range < detail::kChanceZero;
    }
    if (degenerate) {
        return identity_record();
    }
    return ContinuousLoss{lower, upper, continuous_kernels::ratio, PairRoute::enumerated};
}

}  // namespace zentroval::loss
