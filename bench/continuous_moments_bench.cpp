/*
 * Times estimate_ipw_continuous on uniform ratings with missing entries, once per loss function.
 * Each benchmark only chooses a loss and hands it to run, which draws the ratings, resets the peak
 * memory reading and loops over the estimator. The enumerated cases stop at 10000 subjects, while
 * the others go up to a million.
 */
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "moment/continuous_moments.h"
#include "peak_memory.h"

namespace {

using zentroval::loss::ContinuousLoss;

Eigen::MatrixXd random_ratings(int n, int R) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> value(0.0, 10.0);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            // NaN marks a missing rating. The missing draw comes first, and a value is drawn only
            // for a cell that is kept.
            x(i, r) = missing(rng) ? std::numeric_limits<double>::quiet_NaN() : value(rng);
        }
    }
    return x;
}

void run(benchmark::State& state, ContinuousLoss loss) {
    const Eigen::MatrixXd x =
        random_ratings(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Peak resident size over the calls, the ratings included (8 n R bytes).
    zentroval::bench::reset_peak_memory();
    for (auto _ : state) {
        auto result = zentroval::research::estimate_ipw_continuous(x, loss);
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = zentroval::bench::peak_memory_mib();
    state.SetComplexityN(state.range(0));
}

// Unwraps the result of a loss factory; std::get throws if the factory returned an error.
ContinuousLoss value(zentroval::Result<ContinuousLoss> loss) { return std::get<ContinuousLoss>(loss); }

void BM_ContinuousEnumeratedQuadratic(benchmark::State& state) {
    // A record built by hand is enumerated pair by pair.
    run(state, ContinuousLoss{0.0, 10.0, zentroval::loss::continuous_kernels::quadratic});
}
void BM_ContinuousEnumeratedRadical(benchmark::State& state) {
    // The bounds 0 and 10 passed to the losses match the range from which random_ratings draws.
    run(state, value(zentroval::loss::radical_loss(0.0, 10.0)));
}
void BM_ContinuousQuadratic(benchmark::State& state) {
    run(state, value(zentroval::loss::quadratic_loss(0.0, 10.0)));
}
void BM_ContinuousLinear(benchmark::State& state) {
    run(state, value(zentroval::loss::linear_loss(0.0, 10.0)));
}
void BM_ContinuousIdentity(benchmark::State& state) {
    run(state, value(zentroval::loss::identity_loss()));
}

// Four subject counts at 5 raters, then one wider table. The last, 1000000 by 10 doubles, takes 80
// MB for the ratings alone.
void sorted_sizes(benchmark::internal::Benchmark* b) {
    for (const int n : {1000, 10000, 100000, 1000000}) b->Args({n, 5});
    b->Args({1000000, 10});
}

}  // namespace

// Arguments: n, R; a fifth of the ratings missing, inverse-probability weights.
BENCHMARK(BM_ContinuousEnumeratedQuadratic)->Args({1000, 5})->Args({10000, 5})->Unit(benchmark::kMillisecond)->Iterations(1);
// Visiting pairs grows with the square of n: 10000 subjects already give 10^8 ordered pairs. A
// single iteration therefore keeps the run short, at the price of a noisier time.
BENCHMARK(BM_ContinuousEnumeratedRadical)->Args({1000, 5})->Args({10000, 5})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ContinuousQuadratic)->Apply(sorted_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContinuousLinear)->Apply(sorted_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContinuousIdentity)->Apply(sorted_sizes)->Unit(benchmark::kMillisecond);
