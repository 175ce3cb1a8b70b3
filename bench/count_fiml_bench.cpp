/*
 * Times estimate_fiml_counts on tables of category counts per subject, and the information step
 * alone on a fit made beforehand. Both benchmarks get their input from one setup function, which
 * simulates ratings, tabulates them, builds the patterns and runs the EM fit. The whole estimate
 * starts again from the counts, while the information benchmark reuses the stored table and fit.
 * Peak memory is reset between setup and loop.
 */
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
            // A negative code is an empty slot and must be skipped, since it would index a column
            // before the first. With K = 4, the slots 2, -1, 2, 0 become the counts 1, 0, 2, 0.
            if (ratings(i, r) >= 0) {
                ++counts(i, ratings(i, r));
            }
        }
    }
    return counts;
}

// Arguments: n, m, K, share of empty slots in percent; the table is fitted
// once, outside the timed loop.
struct Fitted {
    // Slots per subject. It is kept beside the counts because a row with empty slots sums to less
    // than m, so m cannot be read off a single row.
    int m;
    Eigen::MatrixXi counts;
    Eigen::MatrixXd weights;
    detail::CountPatternTable table;
    detail::CountEmFit fit;
};

Fitted fitted(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto m = static_cast<int>(state.range(1));
    const auto K = static_cast<int>(state.range(2));
    Eigen::MatrixXi counts = count_table(n, m, K, static_cast<double>(state.range(3)) / 100.0);
    auto table = std::get<detail::CountPatternTable>(detail::build_count_patterns(counts, m));
    // Fitted with default options, as is the timed call in BM_EstimateFimlCounts, so the counters
    // describe the same settings.
    auto fit = std::get<detail::CountEmFit>(detail::fit_count_em(table, EmOptions{}));
    // The counters are read here because the return statement moves the table and the fit away.
    state.counters["em_iterations"] = fit.iterations;
    state.counters["patterns"] = static_cast<double>(table.pattern_counts.size());
    state.counters["cells"] = static_cast<double>(table.cell_count);
    state.counters["completions"] = static_cast<double>(table.cells.size());
    state.counters["support"] = static_cast<double>(fit.probabilities.size());
    // The values follow the member order of Fitted; moving them avoids copying the large tables.
    return {m, std::move(counts), std::get<Eigen::MatrixXd>(loss::identity_weights(K)),
            std::move(table), std::move(fit)};
}

void BM_EstimateFimlCounts(benchmark::State& state) {
    const Fitted f = fitted(state);
    bench::reset_peak_memory();
    for (auto _ : state) {
        auto result = estimate_fiml_counts(f.counts, f.weights, f.m, EmOptions{});
        if (!std::holds_alternative<Estimation>(result)) {
            state.SkipWithError("estimate_fiml_counts returned an error");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
}

// The information step alone: the decomposition behind the cut
// pseudo-inverse, then the variance and influence values.
void BM_CountInformation(benchmark::State& state) {
    const Fitted f = fitted(state);
    // Taken from default options, the same ones the fit was made with.
    const double info_rcond = EmOptions{}.info_rcond;
    bench::reset_peak_memory();
    for (auto _ : state) {
        auto information = detail::compute_count_information(f.fit, f.table, info_rcond);
        // Index 0 holds the information; any other alternative ends the run before std::get<0>
        // could throw.
        if (information.index() != 0) {
            state.SkipWithError("compute_count_information returned an error");
            break;
        }
        auto result = detail::build_counts_fiml_estimation(f.fit, f.weights, f.table,
                                                           std::get<0>(information));
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
}

BENCHMARK(BM_CountInformation)
    ->Args({10000, 10, 5, 20})
    ->Args({20000, 12, 6, 20})
    ->Unit(benchmark::kMillisecond);

// The support can grow quickly with m and K: 6 slots over 4 categories allow C(9,3) = 84 full
// count vectors, 12 slots over 6 categories C(17,5) = 6188.
BENCHMARK(BM_EstimateFimlCounts)
    ->Args({2000, 6, 4, 20})
    ->Args({10000, 10, 5, 20})
    // A large support: K = 6 categories, m = 12 slots.
    ->Args({20000, 12, 6, 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
