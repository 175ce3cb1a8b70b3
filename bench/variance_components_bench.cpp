#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "peak_memory.h"
#include "likelihood/normal_fiml.h"
#include "likelihood/vector_normal_fiml.h"

namespace {

using namespace zentroval;
using bench::peak_memory_mib;
using bench::reset_peak_memory;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Which raters rate each subject: `per` distinct ones drawn at random out of
// R, a row per subject. A rater the draw left without a subject takes a slot
// from a rater holding more than one, as the fit refuses an empty column.
Eigen::MatrixXi draw_sparse_design(int n, int R, int per, std::mt19937& engine) {
    std::uniform_int_distribution<int> pick_rater(0, R - 1);
    std::vector<int> count(R, 0);
    Eigen::MatrixXi design(n, per);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < per; ++j) {
            int r = pick_rater(engine);
            while ((design.row(i).head(j).array() == r).any()) {
                r = pick_rater(engine);
            }
            design(i, j) = r;
            ++count[r];
        }
    }
    std::uniform_int_distribution<int> pick_subject(0, n - 1);
    std::uniform_int_distribution<int> pick_slot(0, per - 1);
    for (int r = 0; r < R; ++r) {
        while (count[r] == 0) {
            const int i = pick_subject(engine);
            const int j = pick_slot(engine);
            if (count[design(i, j)] > 1) {
                --count[design(i, j)];
                design(i, j) = r;
                ++count[r];
            }
        }
    }
    return design;
}

// n subjects, each rated by `per` of R raters (every other cell missing). A
// rating is a rater effect plus a subject effect plus noise, per component;
// the subject's second component leans on its first, so the fitted
// between-subject block is not diagonal. Columns are rater-major: rater r
// owns columns r*K .. r*K+K-1.
Eigen::MatrixXd make_sparse_ratings(int n, int R, int K, int per) {
    std::mt19937 engine(20260311);
    std::normal_distribution<double> normal(0.0, 1.0);
    const Eigen::MatrixXi design = draw_sparse_design(n, R, per, engine);
    Eigen::MatrixXd rater_effect(R, K);
    for (int r = 0; r < R; ++r) {
        for (int k = 0; k < K; ++k) {
            rater_effect(r, k) = 0.7 * normal(engine);
        }
    }
    Eigen::MatrixXd x = Eigen::MatrixXd::Constant(n, R * K, kMissing);
    Eigen::VectorXd subject(K);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < K; ++k) {
            subject(k) = 1.5 * normal(engine) + (k > 0 ? 0.5 * subject(0) : 0.0);
        }
        for (int j = 0; j < per; ++j) {
            const int r = design(i, j);
            for (int k = 0; k < K; ++k) {
                x(i, r * K + k) = 4.0 + k + rater_effect(r, k) + subject(k) + 0.8 * normal(engine);
            }
        }
    }
    return x;
}

// Every rater rates every subject, then each rating goes missing with
// probability `missing`, but every subject keeps at least one.
Eigen::MatrixXd make_dense_ratings(int n, int R, double missing, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution drop(missing);
    Eigen::VectorXd rater_effect(R);
    for (int r = 0; r < R; ++r) {
        rater_effect(r) = 0.7 * normal(engine);
    }
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        const double subject = 1.5 * normal(engine);
        for (int r = 0; r < R; ++r) {
            x(i, r) = 4.0 + rater_effect(r) + subject + 0.8 * normal(engine);
        }
        int kept = R;
        for (int r = 0; r < R; ++r) {
            if (kept > 1 && drop(engine)) {
                x(i, r) = kMissing;
                --kept;
            }
        }
    }
    return x;
}

const char* error_name(Error error) {
    switch (error) {
        case Error::invalid_argument: return "invalid_argument";
        case Error::dimension_mismatch: return "dimension_mismatch";
        case Error::rater_zero_observations: return "rater_zero_observations";
        case Error::numerical_error: return "numerical_error";
        case Error::not_identified: return "not_identified";
        case Error::not_supported: return "not_supported";
        case Error::em_not_converged: return "em_not_converged";
        case Error::singular_covariance: return "singular_covariance";
    }
    return "unknown error";
}

// The ratings are built before the peak is restarted, so peak_rss_mib holds
// them; ratings_mib is their own size, to read the peak against.
template <class Estimate>
void run(benchmark::State& state, const Eigen::MatrixXd& x, const Estimate& estimate) {
    reset_peak_memory();
    for (auto _ : state) {
        // A fit too large for memory throws; it is reported as a returned error is.
        try {
            auto result = estimate();
            if (const Error* error = std::get_if<Error>(&result)) {
                state.SkipWithError((std::string("the estimator returned ") + error_name(*error)).c_str());
                break;
            }
            const auto& fit = std::get<NormalFimlEstimation>(result);
            state.counters["em_iterations"] = fit.iterations;
            state.counters["converged"] = fit.converged;
            benchmark::DoNotOptimize(result);
        } catch (const std::exception& thrown) {
            state.SkipWithError((std::string("the estimator threw ") + thrown.what()).c_str());
            break;
        }
    }
    state.counters["peak_rss_mib"] = peak_memory_mib();
    state.counters["ratings_mib"] = static_cast<double>(x.size()) * 8.0 / (1 << 20);
}

void fit_continuous(benchmark::State& state, const Eigen::MatrixXd& x, std::int32_t mean) {
    EmOptions options;
    options.covariance = CovarianceModel::variance_components;
    options.mean = mean;
    const Eigen::VectorXd no_scale;
    run(state, x, [&] { return estimate_quadratic_normal_fiml(x, no_scale, options); });
}

// n = 2000 subjects, 4 raters each out of state.range(0).
void BM_SparseVarianceComponents(benchmark::State& state, std::int32_t mean) {
    const Eigen::MatrixXd x = make_sparse_ratings(2000, static_cast<int>(state.range(0)), 1, 4);
    fit_continuous(state, x, mean);
}

// The same design with K components per rating, W = I.
void BM_SparseVectorVarianceComponents(benchmark::State& state, int K) {
    const Eigen::MatrixXd x = make_sparse_ratings(2000, static_cast<int>(state.range(0)), K, 4);
    EmOptions options;
    options.covariance = CovarianceModel::variance_components;
    const Eigen::MatrixXd W = Eigen::MatrixXd::Identity(K, K);
    const Eigen::VectorXd no_ranges;
    run(state, x, [&] { return estimate_vector_quadratic_normal_fiml(x, K, W, options, no_ranges); });
}

// 200 subjects by 60 raters, 10% missing.
void BM_DenseVarianceComponents(benchmark::State& state) {
    fit_continuous(state, make_dense_ratings(200, 60, 0.1, 20260312), MeanModel::free);
}

// Far more raters than subjects: 5 by 200, one rating missing.
void BM_WideVarianceComponents(benchmark::State& state) {
    Eigen::MatrixXd x = make_dense_ratings(5, 200, 0.0, 20260313);
    x(2, 117) = kMissing;
    fit_continuous(state, x, MeanModel::free);
}

// From 200 raters on the fits are registered as *_large, so a run on a slow
// build can leave them out with --benchmark_filter=-_large.
BENCHMARK_CAPTURE(BM_SparseVarianceComponents, free_mean, MeanModel::free)
    ->ArgName("raters")->Arg(50)->Arg(100)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SparseVarianceComponents, free_mean_large, MeanModel::free)
    ->ArgName("raters")->Arg(200)->Arg(1000)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SparseVarianceComponents, common_mean, MeanModel::common)
    ->ArgName("raters")->Arg(50)->Arg(100)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SparseVarianceComponents, common_mean_large, MeanModel::common)
    ->ArgName("raters")->Arg(200)->Arg(1000)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SparseVectorVarianceComponents, K2, 2)
    ->ArgName("raters")->Arg(25)->Arg(50)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SparseVectorVarianceComponents, K2_large, 2)
    ->ArgName("raters")->Arg(200)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseVarianceComponents)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideVarianceComponents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
