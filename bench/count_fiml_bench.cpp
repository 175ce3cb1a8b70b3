#include <benchmark/benchmark.h>

#include <variant>

#include "../tests/native/rating_fixtures.h"
#include "likelihood/count_fiml.h"
#include "loss/agreement_weights.h"
#include "peak_memory.h"

namespace {

using namespace zentroval;

// Each subject's m slots drawn as latent-class ratings, a share of them left
// empty, then tabulated by category.
Eigen::MatrixXi count_table(int n, int m, int K, double missing) {
    const Eigen::MatrixXi ratings = testing::latent_class_ratings(n, m, K, missing, 2024);
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(n, K);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < m; ++r) {
            if (ratings(i, r) >= 0) {
                ++counts(i, ratings(i, r));
            }
        }
    }
    return counts;
}

// Arguments: n, m, K, share of empty slots in percent.
void BM_EstimateFimlCounts(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto m = static_cast<int>(state.range(1));
    const auto K = static_cast<int>(state.range(2));
    const Eigen::MatrixXi counts =
        count_table(n, m, K, static_cast<double>(state.range(3)) / 100.0);
    const Eigen::MatrixXd weights = std::get<Eigen::MatrixXd>(loss::identity_weights(K));
    const EmOptions options;

    const auto table = std::get<detail::CountPatternTable>(detail::build_count_patterns(counts, m));
    const auto fit = std::get<detail::CountEmFit>(detail::fit_count_em(table, options));
    state.counters["em_iterations"] = fit.iterations;
    state.counters["patterns"] = static_cast<double>(table.pattern_counts.size());
    state.counters["cells"] = static_cast<double>(table.cell_count);
    state.counters["completions"] = static_cast<double>(table.cells.size());
    state.counters["support"] = static_cast<double>(fit.probabilities.size());

    bench::reset_peak_memory();
    for (auto _ : state) {
        auto result = estimate_fiml_counts(counts, weights, m, options);
        if (!std::holds_alternative<Estimation>(result)) {
            state.SkipWithError("estimate_fiml_counts returned an error");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
}

BENCHMARK(BM_EstimateFimlCounts)
    ->Args({2000, 6, 4, 20})
    ->Args({10000, 10, 5, 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
