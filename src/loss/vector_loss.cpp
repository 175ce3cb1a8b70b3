/*
 * Builds weighted losses between vector ratings from a per-component kernel, a transform and that
 * transform's derivative. The four named factories differ just in the kernels and route they hand
 * to make_vector_loss, which validates the weights before storing them. Kernel and route must
 * agree, since the route tells which pair form the component has.
 */
#include "loss/vector_loss.h"

#include <cmath>
#include <limits>

#include "core/thresholds.h"

namespace zentroval::loss {

namespace vector_kernels {

// Differences below the tie threshold count as equal, so rounding noise is no mismatch; a NaN
// difference fails the comparison and gives 1.0.
double hamming(double x, double y) { return std::abs(x - y) < detail::kRatingTie ? 0.0 : 1.0; }
double absolute(double x, double y) { return std::abs(x - y); }
double squared(double x, double y) { return (x - y) * (x - y); }
double identity_transform(double x) { return x; }
double identity_derivative(double) { return 1.0; }
double sqrt_transform(double x) { return x > 0.0 ? std::sqrt(x) : 0.0; }
// The slope grows without bound near zero, so it is cut to 0.0 at or below the threshold; at x = 4
// it is 0.5 / 2 = 0.25.
double sqrt_derivative(double x) { return x > detail::kChanceZero ? 0.5 / std::sqrt(x) : 0.0; }

}  // namespace vector_kernels

// An empty vector yields 0.0, not an error; make_vector_loss refuses that case itself.
Result<double> sum_component_weights(const ComponentWeights& weights) {
    double sum = 0.0;
    for (Eigen::Index c = 0; c < weights.size(); ++c) {
        const double w = weights[c];
        // The negated comparison also catches NaN.
        if (!(std::abs(w) <= std::numeric_limits<double>::max()) || w < 0.0) {
            return Error::invalid_argument;
        }
        sum += w;
    }
    return sum;
}

Result<ComponentSeparableLoss> make_vector_loss(const ComponentWeights& weights,
                                                double (*component)(double, double),
                                                double (*transform)(double),
                                                double (*derivative)(double),
                                                PairRoute route) {
    if (weights.size() == 0) {
        return Error::invalid_argument;
    }
    double sum = 0.0;
    if (const Check failed = take_value(sum_component_weights(weights), sum)) {
        return *failed;
    }
    // Weights that are all zero, or nearly so, pass the per-weight checks but leave no usable
    // total.
    if (sum < detail::kChanceZero) {
        return Error::invalid_argument;
    }
    // The weights are stored as given, not scaled to sum to one.
    return ComponentSeparableLoss{weights, component, transform, derivative, route};
}

Result<ComponentSeparableLoss> hamming_vector_loss(const ComponentWeights& weights) {
    return make_vector_loss(weights, vector_kernels::hamming, vector_kernels::identity_transform,
                            vector_kernels::identity_derivative, PairRoute::mismatch);
}

Result<ComponentSeparableLoss> absolute_vector_loss(const ComponentWeights& weights) {
    return make_vector_loss(weights, vector_kernels::absolute, vector_kernels::identity_transform,
                            vector_kernels::identity_derivative, PairRoute::absolute);
}

Result<ComponentSeparableLoss> squared_vector_loss(const ComponentWeights& weights) {
    return make_vector_loss(weights, vector_kernels::squared, vector_kernels::identity_transform,
                            vector_kernels::identity_derivative, PairRoute::squared);
}

// The route stays squared because the root belongs to the transform, not the component: with unit
// weights, differences 3 and 4 sum to 25, whose root is 5.
Result<ComponentSeparableLoss> rms_vector_loss(const ComponentWeights& weights) {
    return make_vector_loss(weights, vector_kernels::squared, vector_kernels::sqrt_transform,
                            vector_kernels::sqrt_derivative, PairRoute::squared);
}

}  // namespace zentroval::loss
