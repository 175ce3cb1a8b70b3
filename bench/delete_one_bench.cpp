#include <benchmark/benchmark.h>

#include <random>

#include "loss/agreement_weights.h"
#include "loss/continuous_loss.h"
#include "moment/delete_one.h"

namespace {

using namespace zentroval;

constexpr int kRaters = 10;
constexpr int kCategories = 5;

Eigen::MatrixXi random_codes(Eigen::Index n, int R, int K) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> category(0, K - 1);
    Eigen::MatrixXi codes(n, R);
    for (Eigen::Index i = 0; i < codes.size(); ++i) codes.data()[i] = category(rng);
    return codes;
}

Eigen::MatrixXd quadratic_weights_of(int K) {
    return std::get<Eigen::MatrixXd>(loss::quadratic_weights(K, Eigen::VectorXd::LinSpaced(K, 1, K)));
}

void BM_DeleteOneCodes(benchmark::State& state) {
    const auto codes = random_codes(state.range(0), kRaters, kCategories);
    const auto weights = quadratic_weights_of(kCategories);
    for (auto _ : state) {
        benchmark::DoNotOptimize(delete_one_kappa_complete(codes, weights));
    }
}
BENCHMARK(BM_DeleteOneCodes)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DeleteOneCounts(benchmark::State& state) {
    const auto codes = random_codes(state.range(0), kRaters, kCategories);
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(codes.rows(), kCategories);
    for (Eigen::Index i = 0; i < codes.rows(); ++i) {
        for (Eigen::Index r = 0; r < kRaters; ++r) ++counts(i, codes(i, r));
    }
    const auto weights = quadratic_weights_of(kCategories);
    for (auto _ : state) {
        benchmark::DoNotOptimize(delete_one_kappa_counts_complete(counts, weights, CountWeighting::pooled));
    }
}
BENCHMARK(BM_DeleteOneCounts)->Arg(100000)->Unit(benchmark::kMillisecond);

// The chance part visits all n^2 subject pairs and R^2 rater pairs.
void BM_DeleteOneContinuous(benchmark::State& state) {
    const Eigen::Index n = state.range(0);
    const int R = static_cast<int>(state.range(1));
    std::mt19937 rng(7);
    std::normal_distribution<double> rating(0.0, 1.0);
    Eigen::MatrixXd ratings(n, R);
    for (Eigen::Index i = 0; i < ratings.size(); ++i) ratings.data()[i] = rating(rng);
    const auto loss = std::get<loss::ContinuousLoss>(loss::quadratic_loss(ratings.minCoeff(), ratings.maxCoeff()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(delete_one_kappa_complete(ratings, loss));
    }
    state.counters["kernel_calls"] = static_cast<double>(n) * n * R * R;
}
BENCHMARK(BM_DeleteOneContinuous)->Args({1000, 4})->Args({10000, 4})->Unit(benchmark::kMillisecond);

}  // namespace
