#pragma once

#include <Eigen/Dense>

#include "core/result.h"
#include "loss/pair_route.h"

namespace zentroval::loss {

// Disagreement of two vector ratings: a weighted sum of per-component losses;
// the estimators pass weighted mean disagreements through the transform. The
// route says which pair form the component is, if any.
struct ComponentSeparableLoss {
    Eigen::VectorXd weights;
    double (*component)(double x, double y) = nullptr;
    double (*transform)(double x) = nullptr;
    double (*derivative)(double x) = nullptr;
    PairRoute route = PairRoute::enumerated;
};

namespace vector_kernels {

double hamming(double x, double y);
double absolute(double x, double y);
double squared(double x, double y);
double identity_transform(double x);
double identity_derivative(double x);
double sqrt_transform(double x);
double sqrt_derivative(double x);

}  // namespace vector_kernels

using ComponentWeights = Eigen::Ref<const Eigen::VectorXd>;

// Sum of the component weights, or invalid_argument at the first weight that
// is negative or not finite. The threshold on the sum is the caller's.
Result<double> sum_component_weights(const ComponentWeights& weights);

Result<ComponentSeparableLoss> make_vector_loss(const ComponentWeights& weights,
                                                double (*component)(double, double),
                                                double (*transform)(double),
                                                double (*derivative)(double),
                                                PairRoute route = PairRoute::enumerated);
Result<ComponentSeparableLoss> hamming_vector_loss(const ComponentWeights& weights);
Result<ComponentSeparableLoss> absolute_vector_loss(const ComponentWeights& weights);
Result<ComponentSeparableLoss> squared_vector_loss(const ComponentWeights& weights);
Result<ComponentSeparableLoss> rms_vector_loss(const ComponentWeights& weights);

}  // namespace zentroval::loss
