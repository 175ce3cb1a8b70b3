/*
 * Times the quadratic moment estimator on synthetic ratings. The ratings and the 1 to 7 scale are
 * built once per run, ahead of the timed loop, so the timings cover the estimate alone.
 */
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "moment/quadratic_moments.h"

namespace {

// Ratings on a 1..7 scale with about a tenth missing, fixed seed.
Eigen::MatrixXd make_ratings(int n, int R) {
    std::mt19937 generator(20240611);
    std::normal_distribution<double> rating(4.0, 1.5);
    std::bernoulli_distribution missing(0.1);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < R; ++j) {
            // A missing cell takes no draw from rating, so changing the missing probability also
            // changes the values of the cells that stay.
            x(i, j) = missing(generator) ? std::numeric_limits<double>::quiet_NaN() : rating(generator);
        }
    }
    return x;
}

void BM_Quadratic(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int R = static_cast<int>(state.range(1));
    const Eigen::MatrixXd x = make_ratings(n, R);
    const Eigen::VectorXd scale = Eigen::VectorXd::LinSpaced(7, 1, 7);
    for (auto _ : state) {
        auto result = zentroval::research::estimate_quadratic(x, scale);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Quadratic)->Args({100000, 5})->Args({100000, 20})->Args({1000000, 5})->Unit(benchmark::kMillisecond);

}  // namespace
