/*
 * Checks the records that describe a vector loss: component weights, a kernel for two ratings of
 * one component, a transform of the averaged loss with its derivative, and a route for the chance
 * sums. Each factory is called through a function pointer, so one table drives the same checks
 * over all four. The kernels and the weight sum are then tested on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "loss/vector_loss.h"
#include "pair_forms.h"
#include "test_helpers.h"

namespace zentroval::loss {
namespace {

using testing::error_of;
using testing::value_of;
using testing::vec;

using Factory = Result<ComponentSeparableLoss> (*)(const ComponentWeights&);

struct FactoryCase {
    std::string name;
    Factory build;
    double (*component)(double, double);
    double (*transform)(double);
    double (*derivative)(double);
};

// The rms loss shares the squared kernel and differs from the squared loss only in its transform
// and derivative, so the square root is taken after averaging and not per component.
const std::vector<FactoryCase> kFactories = {
    {"hamming", hamming_vector_loss, vector_kernels::hamming, vector_kernels::identity_transform,
     vector_kernels::identity_derivative},
    {"absolute", absolute_vector_loss, vector_kernels::absolute,
     vector_kernels::identity_transform, vector_kernels::identity_derivative},
    {"squared", squared_vector_loss, vector_kernels::squared, vector_kernels::identity_transform,
     vector_kernels::identity_derivative},
    {"rms", rms_vector_loss, vector_kernels::squared, vector_kernels::sqrt_transform,
     vector_kernels::sqrt_derivative},
};

// The weights come back exactly as given, not scaled to sum to one, and a zero weight is accepted
// as long as the sum is large enough.
TEST(VectorLoss, FactoriesPairTheirKernelsAndCopyTheWeights) {
    const Eigen::VectorXd weights = vec({1, 0, 2});
    for (const auto& f : kFactories) {
        const ComponentSeparableLoss loss = value_of(f.build(weights));
        EXPECT_EQ(loss.weights, weights) << f.name;
        EXPECT_EQ(loss.component, f.component) << f.name;
        EXPECT_EQ(loss.transform, f.transform) << f.name;
        EXPECT_EQ(loss.derivative, f.derivative) << f.name;
    }
}

// The route of each factory's record names its component's own pair form, so
// that the chance sums the route reads are those of the component.
TEST(VectorLoss, EachFactoryNamesThePairFormOfItsComponent) {
    struct Case {
        std::string name;
        Factory build;
        PairRoute route;
    };
    const std::vector<Case> cases = {
        {"hamming", hamming_vector_loss, PairRoute::mismatch},
        {"absolute", absolute_vector_loss, PairRoute::absolute},
        {"squared", squared_vector_loss, PairRoute::squared},
        {"rms", rms_vector_loss, PairRoute::squared},
    };
    // The pairs cover equal values, opposite signs, a small gap at a large magnitude and a gap of
    // 4e-10, where a tolerance for ties matters. Equality is exact, so both forms must round
    // alike.
    const std::vector<std::pair<double, double>> pairs = {
        {0, 1}, {2.5, -7}, {1e3, 1e3 + 0.5}, {-4, -4}, {3, 3 + 4e-10}, {37, 10}};
    for (const auto& c : cases) {
        const ComponentSeparableLoss loss = value_of(c.build(vec({1, 2})));
        EXPECT_EQ(loss.route, c.route) << c.name;
        for (const auto& [x, y] : pairs) {
            EXPECT_EQ(loss.component(x, y), testing::pair_form(loss.route, x, y))
                << c.name << " at " << x << ", " << y;
        }
    }
    // A record built by hand may hold any component, so it is enumerated.
    EXPECT_EQ((ComponentSeparableLoss{vec({1}), vector_kernels::squared}).route, PairRoute::enumerated);
}

// In the last case each weight is acceptable alone, but the sum, 9e-10, falls below the threshold
// of 1e-9.
TEST(VectorLoss, BadWeightsAreInvalidForEveryFactory) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Eigen::VectorXd> bad = {
        Eigen::VectorXd(0), vec({0, 0}), vec({1, -0.5}), vec({1, nan}), vec({inf, 1}),
        vec({5e-10, 4e-10}),
    };
    for (const auto& f : kFactories) {
        for (const auto& weights : bad) {
            EXPECT_EQ(error_of(f.build(weights)), Error::invalid_argument)
                << f.name << " weights " << weights.transpose();
        }
    }
}

TEST(VectorLoss, WeightSumOfExactlyTheThresholdIsAccepted) {
    EXPECT_FALSE(holds_error(squared_vector_loss(vec({1e-9}))));
}

// The weights 1, -1, 2 sum to 2, which would pass a check of the total, so the sign has to be
// tested weight by weight.
TEST(VectorLoss, ComponentWeightSumStopsAtTheFirstBadWeight) {
    EXPECT_EQ(value_of(sum_component_weights(vec({1, 0, 2.5}))), 3.5);
    EXPECT_EQ(error_of(sum_component_weights(vec({1, -1, 2}))), Error::invalid_argument);
}

// At 4 the root's derivative is 1 / (2 * 2) = 0.25. At 1e-9 the formula would give about 15811,
// but the kernel returns 0 there and below, which keeps influence values finite when a
// disagreement vanishes. A negative argument of the root gives 0 instead of NaN.
TEST(VectorLoss, KernelHandValues) {
    EXPECT_EQ(vector_kernels::hamming(1, 1 + 1e-10), 0.0);
    EXPECT_EQ(vector_kernels::hamming(1, 1.1), 1.0);
    EXPECT_EQ(vector_kernels::absolute(-2, 3), 5.0);
    EXPECT_EQ(vector_kernels::squared(-2, 3), 25.0);
    EXPECT_EQ(vector_kernels::identity_transform(-3), -3.0);
    EXPECT_EQ(vector_kernels::identity_derivative(7), 1.0);
    EXPECT_EQ(vector_kernels::sqrt_transform(9), 3.0);
    EXPECT_EQ(vector_kernels::sqrt_transform(-1), 0.0);
    EXPECT_EQ(vector_kernels::sqrt_derivative(4), 0.25);
    EXPECT_EQ(vector_kernels::sqrt_derivative(1e-10), 0.0);
    EXPECT_EQ(vector_kernels::sqrt_derivative(1e-9), 0.0);
}

}  // namespace
}  // namespace zentroval::loss
