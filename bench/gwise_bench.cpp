/*
 * Times agreement estimators that compare g raters at a time, for categorical and for continuous
 * ratings, with and without missing entries. Each benchmark draws its data and distance first,
 * then passes a lambda with the estimator call to a shared loop that checks the result and records
 * peak memory. The categorical and continuous groups order their arguments differently, so each
 * has its own data function.
 */
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>
#include <variant>

#include "../tests/native/rating_fixtures.h"
#include "likelihood/gwise_fiml.h"
#include "loss/gwise_distance.h"
#include "moment/gwise_continuous.h"
#include "moment/gwise_moments.h"
#include "peak_memory.h"

namespace {

using namespace zentroval;

// Passed in all the GwiseOptions built here, so the runs differ in g and data but not in this
// limit.
constexpr std::int64_t kLimit = 100000000;

// Expects a callable that returns a variant with Estimation among its alternatives. The data must
// already exist when this is called, because the peak reading is reset on entry.
template <class Run>
void run_estimator(benchmark::State& state, Run&& run) {
    bench::reset_peak_memory();
    for (auto _ : state) {
        auto result = run();
        if (!std::holds_alternative<Estimation>(result)) {
            state.SkipWithError("the estimator returned an error");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
}

// Arguments: n, R, K, g, share missing in percent.
Eigen::MatrixXi categorical_data(const benchmark::State& state) {
    // Position 3 is skipped here because it holds g, which categorical_options reads; the missing
    // share is at position 4.
    return testing::latent_class_ratings(static_cast<int>(state.range(0)),
                                         static_cast<int>(state.range(1)),
                                         static_cast<int>(state.range(2)),
                                         static_cast<double>(state.range(4)) / 100.0, 2024);
}

GwiseOptions categorical_options(const benchmark::State& state) {
    return GwiseOptions{static_cast<int>(state.range(3)), kLimit};
}

void BM_GwiseComplete(benchmark::State& state) {
    const Eigen::MatrixXi x = categorical_data(state);
    // The number of categories comes from the data as the highest code plus one: a highest code of
    // 4 gives 5. Negative codes for missing ratings do not affect it, but a top category that is
    // never drawn makes it smaller than K.
    const auto distance =
        std::get<loss::GwiseCategoricalDistance>(loss::frechet_nominal_distance(x.maxCoeff() + 1));
    run_estimator(state, [&] { return research::estimate_gwise(x, distance, categorical_options(state)); });
}

void BM_GwiseIpw(benchmark::State& state) {
    const Eigen::MatrixXi x = categorical_data(state);
    const auto distance =
        std::get<loss::GwiseCategoricalDistance>(loss::frechet_nominal_distance(x.maxCoeff() + 1));
    run_estimator(state, [&] { return estimate_ipw_gwise(x, distance, categorical_options(state)); });
}

void BM_GwiseFiml(benchmark::State& state) {
    const Eigen::MatrixXi x = categorical_data(state);
    const auto distance =
        std::get<loss::GwiseCategoricalDistance>(loss::frechet_nominal_distance(x.maxCoeff() + 1));
    // The EM fit is part of the measured time, since the call receives the raw ratings and the EM
    // options.
    run_estimator(state, [&] {
        return estimate_fiml_gwise(x, distance, EmOptions{}, categorical_options(state));
    });
}

BENCHMARK(BM_GwiseComplete)->Args({10000, 6, 5, 3, 0})->Unit(benchmark::kMillisecond);
// The same size with no missing ratings and with 20 percent missing, to show what missingness
// costs.
BENCHMARK(BM_GwiseIpw)
    ->Args({10000, 6, 5, 3, 0})
    ->Args({10000, 6, 5, 3, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GwiseFiml)
    ->Args({10000, 6, 5, 3, 0})
    ->Args({10000, 6, 5, 3, 20})
    ->Unit(benchmark::kMillisecond);

// Continuous ratings on a scale of 21 levels. Arguments: n, R, g, distance
// (0 absolute, 1 quadratic, 2 hubert), share missing in percent.
// The factories' records.
const loss::GwiseContinuousDistance kContinuousDistances[] = {
    {loss::gwise_kernels::frechet_absolute, loss::TupleRoute::enumerated, true},
    {loss::gwise_kernels::frechet_quadratic, loss::TupleRoute::variance, true},
    {loss::gwise_kernels::hubert_continuous, loss::TupleRoute::ties, false},
};

// Each subject has a true value with mean 10 and deviation 3, to which each rater adds noise of
// deviation 1. Rounding to whole numbers makes repeated values common, so distances that depend on
// ties have some to find.
Eigen::MatrixXd continuous_data(const benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto R = static_cast<int>(state.range(1));
    std::mt19937 engine(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::bernoulli_distribution missing(static_cast<double>(state.range(4)) / 100.0);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        const double truth = 10.0 + 3.0 * noise(engine);
        for (int r = 0; r < R; ++r) {
            // The first rater is never missing, so each subject keeps at least one rating; with
            // four raters, a 20 percent argument leaves about 15 percent of all cells empty. The
            // missing draw comes before the test on r, so it is used up for the first rater too.
            x(i, r) = missing(engine) && r > 0 ? std::numeric_limits<double>::quiet_NaN()
                                               : std::round(truth + noise(engine));
        }
    }
    return x;
}

void BM_GwiseContinuousComplete(benchmark::State& state) {
    const Eigen::MatrixXd x = continuous_data(state);
    const GwiseOptions options{static_cast<int>(state.range(2)), kLimit};
    // The argument indexes the table directly and must be 0, 1 or 2.
    const auto distance = kContinuousDistances[state.range(3)];
    run_estimator(state, [&] { return research::estimate_gwise_continuous(x, distance, options); });
}

void BM_GwiseContinuousIpw(benchmark::State& state) {
    const Eigen::MatrixXd x = continuous_data(state);
    const GwiseOptions options{static_cast<int>(state.range(2)), kLimit};
    const auto distance = kContinuousDistances[state.range(3)];
    run_estimator(state, [&] { return estimate_ipw_gwise_continuous(x, distance, options); });
}

// The arguments are n, R, g, distance and missing share: {200, 4, 3, 2, 0} is 200 subjects, 4
// raters, triples, the hubert distance and nothing missing.
BENCHMARK(BM_GwiseContinuousComplete)
    ->Args({200, 4, 3, 0, 0})
    ->Args({200, 4, 3, 1, 0})
    ->Args({200, 4, 3, 2, 0})
    ->Unit(benchmark::kMillisecond);
// The same sizes and distances as the complete runs, now with 20 percent missing, so the two
// groups can be set side by side.
BENCHMARK(BM_GwiseContinuousIpw)
    ->Args({200, 4, 3, 0, 20})
    ->Args({200, 4, 3, 1, 20})
    ->Args({200, 4, 3, 2, 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
