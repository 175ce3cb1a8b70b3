/*
 * Scans continuous ratings for their finite range and builds a loss from a named scheme and such a
 * range. The ratings are viewed in place, and the scan stops the call if nothing finite is found.
 * The caller carries the two bounds from the first step to the second.
 */
#include "r_interface/continuous_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "r_interface/messages.h"

namespace zentroval::r_interface {

namespace {

// Fits the identity loss to the builder signature of the table; the bounds are ignored.
Result<loss::ContinuousLoss> unscaled_identity(double, double) { return loss::identity_loss(); }

struct ContinuousScheme {
    const char* name;
    Result<loss::ContinuousLoss> (*build)(double lower, double upper);
};

// First match wins.
constexpr ContinuousScheme kContinuousSchemes[] = {
    {"identity", unscaled_identity},
    {"unweighted", unscaled_identity},
    {"linear", loss::linear_loss},
    {"quadratic", loss::quadratic_loss},
    {"radical", loss::radical_loss},
    {"ratio", loss::ratio_loss},
};

}  // namespace

ContinuousInput prepare_continuous_input(const Rcpp::NumericMatrix& ratings) {
    // Starting from reversed infinities, the first finite value sets both bounds: 2, NA, 5 ends as
    // 2 and 5.
    double lower = std::numeric_limits<double>::infinity();
    double upper = -std::numeric_limits<double>::infinity();
    bool any_finite = false;
    for (const double x : ratings) {
        // False for NaN, which includes R's NA, and for both infinities, so one comparison drops
        // every non-finite value.
        if (std::abs(x) <= std::numeric_limits<double>::max()) {
            any_finite = true;
            lower = std::min(lower, x);
            upper = std::max(upper, x);
        }
    }
    // Equal ratings pass this check, and the loss builder then receives lower equal to upper.
    if (ratings.nrow() < 1 || !any_finite) {
        Rcpp::stop(message::all_missing);
    }
    return ContinuousInput{Eigen::Map<const Eigen::MatrixXd>(ratings.begin(), ratings.nrow(), ratings.ncol()),
                           lower, upper};
}

loss::ContinuousLoss make_continuous_loss(const std::string& weight_type, double lower,
                                          double upper, const char* unknown_prefix) {
    const auto& scheme = find_named_or_stop(kContinuousSchemes, weight_type, unknown_prefix);
    Result<loss::ContinuousLoss> built = scheme.build(lower, upper);
    return unwrap_or_stop(built);
}

}  // namespace zentroval::r_interface
