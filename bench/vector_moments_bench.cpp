/*
 * Times the pairwise and ipw vector estimators on synthetic ratings under component-separable
 * losses. Each BM_ function only pairs an estimator with a loss factory and hands both to run,
 * which builds the ratings and the loss once and then repeats the estimate over them. The argument
 * of each registration is the number of subjects.
 */
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "moment/vector_moments.h"

namespace {

using zentroval::loss::ComponentSeparableLoss;

constexpr int kRaters = 5;
constexpr int kComponents = 3;

Eigen::MatrixXd random_ratings(int n) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> level(0, 9);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd x(n, kRaters * kComponents);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < kRaters * kComponents; ++j) {
            // Missingness is drawn for each component on its own, so a rater's rating of a subject
            // can be partly missing. The NaN makes the whole expression a double, which converts
            // the integer level.
            x(i, j) = missing(rng) ? std::numeric_limits<double>::quiet_NaN() : level(rng);
        }
    }
    return x;
}

using Factory = zentroval::Result<ComponentSeparableLoss> (*)(
    const zentroval::loss::ComponentWeights&);
using Entry = zentroval::Result<zentroval::Estimation> (*)(const zentroval::VectorRatings&, int,
                                                           ComponentSeparableLoss);

void run(benchmark::State& state, Entry estimate, Factory factory) {
    const Eigen::MatrixXd x = random_ratings(static_cast<int>(state.range(0)));
    // One weight per component: the length must stay equal to kComponents.
    const Eigen::Vector3d weights(1.0, 0.5, 2.0);
    // The factory returns a value or an Error; std::get throws on an Error, so rejected weights
    // stop the run before anything is timed.
    const ComponentSeparableLoss loss = std::get<ComponentSeparableLoss>(factory(weights));
    for (auto _ : state) {
        // The loss is passed by value, so each timed iteration includes one copy of it.
        auto result = estimate(x, kComponents, loss);
        benchmark::DoNotOptimize(result);
    }
}

void BM_VectorPairwiseHamming(benchmark::State& s) {
    run(s, zentroval::estimate_pairwise_vector, zentroval::loss::hamming_vector_loss);
}
void BM_VectorPairwiseAbsolute(benchmark::State& s) {
    run(s, zentroval::estimate_pairwise_vector, zentroval::loss::absolute_vector_loss);
}
void BM_VectorPairwiseSquared(benchmark::State& s) {
    run(s, zentroval::estimate_pairwise_vector, zentroval::loss::squared_vector_loss);
}
void BM_VectorIpwHamming(benchmark::State& s) {
    run(s, zentroval::estimate_ipw_vector, zentroval::loss::hamming_vector_loss);
}
void BM_VectorIpwAbsolute(benchmark::State& s) {
    run(s, zentroval::estimate_ipw_vector, zentroval::loss::absolute_vector_loss);
}
void BM_VectorIpwRms(benchmark::State& s) {
    run(s, zentroval::estimate_ipw_vector, zentroval::loss::rms_vector_loss);
}

}  // namespace

// 5 raters, 3 components, a fifth of the values missing.
BENCHMARK(BM_VectorPairwiseHamming)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorPairwiseAbsolute)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorPairwiseSquared)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorIpwHamming)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorIpwAbsolute)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorIpwRms)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
