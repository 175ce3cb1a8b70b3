/*
 * Times estimate_fiml on simulated categorical ratings, from the raw ratings to the estimate, and
 * times the information step that follows the EM fit separately. Each benchmark builds its
 * ratings, pattern table and fit before the loop, then resets the peak memory reading, so that
 * setup work does not enter the timings. Inside the loop the result variants are checked before
 * they are unwrapped, and the first error ends the run. Counters report the size of the problem
 * and the memory in use.
 */
#include <benchmark/benchmark.h>

#include <variant>

#include "../tests/native/rating_fixtures.h"
#include "peak_memory.h"
#include "likelihood/categorical_fiml.h"
#include "loss/agreement_weights.h"

namespace {

using namespace zentroval;

// Latent-class ratings from the benchmark arguments n, R, K and the share
// missing in percent, with their patterns and EM fit (counters set on state).
struct FittedRatings {
    // One row per subject and one column per rater; a negative code means that the rating is
    // missing.
    Eigen::MatrixXi ratings;
    Eigen::MatrixXd weights;
    detail::CategoricalPatternTable table;
    detail::CategoricalEmFit fit;
};

// Runs the chain from ratings to patterns to fit, each step reading the one before. An error in a
// setup step makes std::get throw std::bad_variant_access instead of marking the run as skipped.
FittedRatings fit_ratings(benchmark::State& state, const EmOptions& options) {
    const auto n = static_cast<int>(state.range(0));
    const auto R = static_cast<int>(state.range(1));
    const auto K = static_cast<int>(state.range(2));
    // Benchmark arguments are integers, so the share travels as a percentage: 20 becomes 0.2.
    const double missing = static_cast<double>(state.range(3)) / 100.0;
    FittedRatings out;
    // The last argument is the same constant for each run, so two benchmarks with equal n, R, K
    // and share request the same ratings.
    out.ratings = testing::latent_class_ratings(n, R, K, missing, 2024);
    out.weights = std::get<Eigen::MatrixXd>(loss::identity_weights(K));
    out.table = std::get<detail::CategoricalPatternTable>(
        detail::build_categorical_patterns(out.ratings, K));
    out.fit = std::get<detail::CategoricalEmFit>(detail::fit_categorical_em(out.table, K, options));
    state.counters["em_iterations"] = out.fit.iterations;
    state.counters["patterns"] = static_cast<double>(out.table.pattern_counts.size());
    state.counters["support"] = static_cast<double>(out.fit.support.size());
    return out;
}

// Arguments: n, R, K, share missing in percent.
void BM_EstimateFiml(benchmark::State& state) {
    const EmOptions options;
    // estimate_fiml takes the ratings and not this fit, so here the fit only feeds the counters;
    // the timed call starts again from the ratings.
    const FittedRatings fitted = fit_ratings(state, options);

    bench::reset_peak_memory();
    // Baseline taken after setup and before the first call. A baseline of 120 MiB and a later peak
    // of 150 MiB give a growth of 30 MiB.
    const double resident = bench::resident_memory_mib();
    for (auto _ : state) {
        auto result = estimate_fiml(fitted.ratings, fitted.weights, options);
        if (!std::holds_alternative<Estimation>(result)) {
            // SkipWithError does not leave the loop by itself, so the break has to follow it.
            state.SkipWithError("estimate_fiml returned an error");
            break;
        }
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
    state.counters["growth_mib"] = bench::peak_memory_mib() - resident;
}

// The information step alone on a given fit: decomposition and the variance of
// the three coefficients.
void BM_FimlInformation(benchmark::State& state) {
    const EmOptions options;
    // The same options serve the fit and the information step, so both work under one set of
    // tolerances.
    const FittedRatings fitted = fit_ratings(state, options);

    bench::reset_peak_memory();
    const double resident = bench::resident_memory_mib();
    for (auto _ : state) {
        // Recomputed in each iteration, because the decomposition is part of the measured cost;
        // its result is the input of build_fiml_estimation below.
        auto dual = detail::compute_dual_information(fitted.fit, fitted.table, options);
        if (!std::holds_alternative<detail::DualInformation>(dual)) {
            state.SkipWithError("compute_dual_information returned an error");
            break;
        }
        auto result = detail::build_fiml_estimation(fitted.table, fitted.fit, fitted.weights,
                                                    std::get<detail::DualInformation>(dual));
        if (!std::holds_alternative<Estimation>(result)) {
            state.SkipWithError("build_fiml_estimation returned an error");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
    state.counters["growth_mib"] = bench::peak_memory_mib() - resident;
}

// The arguments follow the order read by fit_ratings: {2000, 4, 4, 20} is 2000 subjects, 4 raters,
// 4 categories and 20 percent missing.
BENCHMARK(BM_EstimateFiml)
    ->Args({2000, 4, 4, 20})
    ->Args({10000, 5, 4, 20})
    ->Args({10000, 6, 5, 10})
    ->Args({100000, 6, 5, 20})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FimlInformation)
    ->Args({10000, 6, 5, 10})
    ->Args({100000, 6, 5, 20})
    ->Unit(benchmark::kMillisecond);

// The information step alone, on a fit made outside the timed loop: the
// decomposition behind the cut pseudo-inverse, then the variance and influence
// values of three coefficients' gradients.
void BM_CategoricalInformation(benchmark::State& state) {
    const auto K = static_cast<int>(state.range(2));
    const Eigen::MatrixXi ratings = testing::latent_class_ratings(
        static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), K,
        static_cast<double>(state.range(3)) / 100.0, 2024);
    const EmOptions options;
    const auto table = std::get<detail::CategoricalPatternTable>(
        detail::build_categorical_patterns(ratings, K));
    const auto fit = std::get<detail::CategoricalEmFit>(detail::fit_categorical_em(table, K, options));
    // The chance terms depend on the fit and the weights alone, so they are computed once and stay
    // out of the timing.
    const detail::TupleChanceTerms terms = detail::compute_tuple_chance_terms(
        fit, std::get<Eigen::MatrixXd>(loss::identity_weights(K)));
    // One row per coefficient and one column per fitted probability. The comma initializer stacks
    // the three transposed vectors, so each must have exactly fit.probabilities.size() entries.
    Eigen::MatrixXd gradient(3, fit.probabilities.size());
    gradient << terms.disagreement.transpose(), terms.rater_gradient.transpose(),
        terms.pooled_gradient.transpose();
    state.counters["support"] = static_cast<double>(fit.support.size());
    bench::reset_peak_memory();
    for (auto _ : state) {
        auto dual = detail::compute_dual_information(fit, table, options);
        // Index 0 is the success alternative, which the std::get<0> below relies on.
        if (dual.index() != 0) {
            state.SkipWithError("compute_dual_information returned an error");
            break;
        }
        auto result = detail::compute_fiml_variance(table, fit, std::get<0>(dual), gradient);
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = bench::peak_memory_mib();
}

BENCHMARK(BM_CategoricalInformation)
    ->Args({10000, 5, 4, 20})
    ->Args({10000, 6, 5, 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace
