#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace zentroval::detail {

// A centre and a half range of continuous ratings. Sums formed from
// standardized values, (x - centre) / range, carry neither the ratings'
// unit nor their offset, and cannot overflow: every value is halved before
// it is differenced, so even ratings near the largest double keep |z| <= 1
// for any centre within their range.
struct RatingScale {
    double centre = 0.0;
    double half_range = 0.5;

    // Deep among the subnormal doubles halving a rating rounds and a half
    // range has no finite reciprocal, so there the ratings are first lifted
    // by 2^64, exactly. Ratings near a centre that the lift would carry out
    // of the doubles are ratings equal to it (a scale without spread of its
    // own, in a unit it shares): they standardize to 0 unlifted.
    double lift() const {
        return half_range < std::numeric_limits<double>::min() &&
                       std::abs(centre) <= 0x1p-64 * std::numeric_limits<double>::max()
                   ? 0x1p64
                   : 1.0;
    }

    double standardized(double x) const {
        const double up = lift();
        return (0.5 * up * x - 0.5 * up * centre) / (up * half_range);
    }

    // The same map as a product with the reciprocal of the half range, for
    // passes over every rating, where it costs less than a division; equal to
    // standardized up to rounding.
    struct ByProduct {
        double half;
        double half_centre;
        double per_half_range;
        double operator()(double x) const { return (half * x - half_centre) * per_half_range; }
    };
    ByProduct by_product() const {
        const double up = lift();
        return {0.5 * up, 0.5 * up * centre, 1.0 / (up * half_range)};
    }
};

// Lowest and highest finite values seen; empty while none is.
struct ValueSpan {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();

    void note(double x) {
        if (std::abs(x) <= std::numeric_limits<double>::max()) {
            lowest = x < lowest ? x : lowest;
            highest = x > highest ? x : highest;
        }
    }

    // Half the distance of the extremes; 0 when fewer than two distinct values.
    // Subnormal extremes one step apart have no representable half distance:
    // they keep the smallest step, so that they are not read as equal.
    double half_range() const {
        return highest > lowest ? std::max(0.5 * highest - 0.5 * lowest, std::numeric_limits<double>::denorm_min())
                                : 0.0;
    }

    // Centred at the midpoint, or at a given value within the span; a span
    // without width takes the half range it is given (a unit range unless
    // its values are to share another unit), all of them standardizing to 0.
    RatingScale scale(double flat_half_range = 0.5) const {
        return scale_about(0.5 * lowest + 0.5 * highest, flat_half_range);
    }

    RatingScale scale_about(double centre, double flat_half_range = 0.5) const {
        const double half = half_range();
        if (half > 0.0) {
            return RatingScale{centre, half};
        }
        return RatingScale{highest >= lowest ? lowest : 0.0, flat_half_range};
    }
};

// The span of the finite entries of a matrix, read column by column.
template <class Matrix>
ValueSpan span_of(const Matrix& values) {
    ValueSpan span;
    for (Eigen::Index c = 0; c < values.cols(); ++c) {
        for (Eigen::Index r = 0; r < values.rows(); ++r) span.note(values(r, c));
    }
    return span;
}

}  // namespace zentroval::detail
