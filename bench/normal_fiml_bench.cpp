/*
 * Times two estimators that rest on a normal model, one for single ratings and one for ratings
 * with several components. Each benchmark simulates ratings, fits the model once outside the
 * timing to report its iterations and patterns, then passes the estimator to a shared loop. The
 * options are completed before either step, so that the reported fit and the timed call use the
 * same model.
 */
#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <string>
#include <variant>

#include "peak_memory.h"
#include "likelihood/normal_em.h"
#include "likelihood/normal_fiml.h"
#include "likelihood/vector_normal_fiml.h"

namespace {

using namespace zentroval;
using bench::peak_memory_mib;
using bench::reset_peak_memory;

// R raters of K components around a subject effect per component; each
// rater's rating (all its components) is missing with probability 0.2, but
// every subject keeps at least one rater.
Eigen::MatrixXd make_ratings(int n, int R, int K) {
    std::mt19937 engine(20261217);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd x(n, R * K);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < K; ++k) {
            const double subject = 1.5 * normal(engine);
            for (int r = 0; r < R; ++r) {
                // The noise grows with the rater: rater 3 has deviation 0.8 and, on component 1,
                // mean 4 + 0.6 + 1 = 5.6. The raters therefore differ in both mean and variance.
                x(i, r * K + k) = 4.0 + 0.2 * r + k + subject + (0.5 + 0.1 * r) * normal(engine);
            }
        }
        int kept = R;
        for (int r = 0; r < R; ++r) {
            // The count is tested first, so once a single rater is left no further draw is made
            // and that rater stays. If raters 0 to R - 2 are all dropped, the last one is kept.
            if (kept > 1 && missing(engine)) {
                // Clears the K neighbouring columns of this rater together, so a rating is either
                // complete or absent.
                x.row(i).segment(r * K, K).setConstant(std::numeric_limits<double>::quiet_NaN());
                --kept;
            }
        }
    }
    return x;
}

// Makes a separate fit just for the counters, since run does not look inside the estimator's
// result. It is called before run, which resets the peak reading, so this fit's memory peak is not
// the one reported.
void count_fit(benchmark::State& state, const Eigen::MatrixXd& x, const EmOptions& options) {
    const auto fit = std::get<detail::NormalEmFit>(detail::fit_normal_em(
        x, options.max_iter, options.tol, options.covariance, options.mean, options.components));
    state.counters["em_iterations"] = fit.iterations;
    state.counters["patterns"] = static_cast<double>(fit.patterns.size());
}

template <class Estimate>
void run(benchmark::State& state, const Estimate& estimate) {
    reset_peak_memory();
    for (auto _ : state) {
        auto result = estimate();
        if (!std::holds_alternative<NormalFimlEstimation>(result)) {
            state.SkipWithError("the estimator returned an error");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mib"] = peak_memory_mib();
}

// Arguments: n, raters, covariance model.
void BM_QuadraticNormalFiml(benchmark::State& state) {
    // A single component makes the matrix n by R, one column per rater.
    const Eigen::MatrixXd x =
        make_ratings(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
    EmOptions options;
    options.covariance = static_cast<std::int32_t>(state.range(2));
    // Seven equally spaced scale points, 1 to 7.
    const Eigen::VectorXd scale = Eigen::VectorXd::LinSpaced(7, 1, 7);
    count_fit(state, x, options);
    // The lambda captures by reference, which holds because run finishes calling it before this
    // function returns.
    run(state, [&] { return estimate_quadratic_normal_fiml(x, scale, options); });
}
BENCHMARK(BM_QuadraticNormalFiml)
    ->Args({10000, 10, CovarianceModel::saturated})
    ->Args({10000, 10, CovarianceModel::variance_components})
    ->Unit(benchmark::kMillisecond);

// Arguments: n, raters, components, covariance model.
void BM_VectorQuadraticNormalFiml(benchmark::State& state) {
    const int K = static_cast<int>(state.range(2));
    const Eigen::MatrixXd x =
        make_ratings(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), K);
    EmOptions options;
    options.covariance = static_cast<std::int32_t>(state.range(3));
    const Eigen::MatrixXd W = Eigen::MatrixXd::Identity(K, K);
    const Eigen::VectorXd none;
    // The number of components is set only for this model and otherwise keeps its default. It must
    // be set before count_fit, which passes it on to the EM fit.
    if (options.covariance == CovarianceModel::variance_components) {
        options.components = K;
    }
    count_fit(state, x, options);
    run(state, [&] { return estimate_vector_quadratic_normal_fiml(x, K, W, options, none); });
}
// Both runs use the same simulated ratings, 5 raters by 3 components or 15 columns, so their times
// differ by the covariance model alone.
BENCHMARK(BM_VectorQuadraticNormalFiml)
    ->Args({10000, 5, 3, CovarianceModel::saturated})
    ->Args({10000, 5, 3, CovarianceModel::variance_components})
    ->Unit(benchmark::kMillisecond);

}  // namespace
