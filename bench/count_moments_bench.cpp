/*
 * Times estimate_available_counts on simulated count tables with quadratic weights; the table and
 * the weights are built once, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "loss/agreement_weights.h"
#include "moment/count_moments.h"

namespace {

// Subjects rated by 2 to 8 raters over K categories, fixed seed.
Eigen::MatrixXi make_counts(int n, int K) {
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int> raters(2, 8);
    std::uniform_int_distribution<int> category(0, K - 1);
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(n, K);
    for (int i = 0; i < n; ++i) {
        // The number of raters is drawn once, in the loop's initializer, so each row sums to that
        // draw, between 2 and 8.
        for (int r = raters(generator); r > 0; --r) {
            ++counts(i, category(generator));
        }
    }
    return counts;
}

void BM_CountTable(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int K = static_cast<int>(state.range(1));
    const Eigen::MatrixXi counts = make_counts(n, K);
    // Category scores 1 to K, equally spaced; std::get throws if the weights could not be built.
    const Eigen::MatrixXd W =
        std::get<Eigen::MatrixXd>(zentroval::loss::quadratic_weights(K, Eigen::VectorXd::LinSpaced(K, 1, K)));
    for (auto _ : state) {
        auto result = zentroval::estimate_available_counts(counts, W);
        benchmark::DoNotOptimize(result);
    }
}
// The second size widens the table to 20 categories and the third has ten times the subjects, so
// each can be compared with the first.
BENCHMARK(BM_CountTable)->Args({100000, 5})->Args({100000, 20})->Args({1000000, 5})->Unit(benchmark::kMillisecond);

}  // namespace
