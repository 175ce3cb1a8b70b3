/*
 * Times the EM fit of a normal model to ratings with missing entries, and optionally the scores
 * and information computed from that fit. The ratings matrix and the index for covariance entries
 * are prepared once, and each iteration then fits the same data from the start. The scores and
 * information read the means, covariance, data and patterns stored in the fit, so they can only
 * follow a successful one.
 */
#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <variant>

#include "likelihood/normal_em.h"
#include "likelihood/normal_information.h"

namespace {

using zentroval::CovarianceModel;
using zentroval::MeanModel;

// Raters * components columns that share a subject effect per component;
// a fifth of the ratings missing, one by one or a rater's components together.
Eigen::MatrixXd make_ratings(int n, int R, int K, bool whole_raters) {
    std::mt19937 generator(20261217);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd x(n, R * K);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < K; ++c) {
            const double subject = normal(generator);
            for (int r = 0; r < R; ++r) {
                // Columns are grouped by rater: with K = 3, component 1 of rater 2 is column 7,
                // with mean 3 + 0.2 + 1 = 4.2. The shared subject effect gives two raters a
                // correlation of 1 / 1.49, about 0.67, on the same component.
                x(i, r * K + c) = 3.0 + 0.1 * r + c + subject + 0.7 * normal(generator);
            }
        }
        for (int r = 0; r < R; ++r) {
            const bool rater_missing = missing(generator);
            for (int c = 0; c < K; ++c) {
                // With whole_raters, the single draw above decides all K components of a rater.
                // Otherwise each component has its own draw, which can produce many more distinct
                // missing patterns.
                if (whole_raters ? rater_missing : missing(generator)) {
                    x(i, r * K + c) = std::numeric_limits<double>::quiet_NaN();
                }
            }
        }
    }
    return x;
}

// Arguments: subjects, raters, components, whole raters missing (0/1),
// covariance model, information (0/1).
void BM_NormalEm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int R = static_cast<int>(state.range(1));
    const int K = static_cast<int>(state.range(2));
    const auto covariance = static_cast<std::int32_t>(state.range(4));
    const Eigen::MatrixXd x = make_ratings(n, R, K, state.range(3) != 0);
    const int p = R * K;
    // Depends only on p, so it is built once and reused by each iteration.
    const Eigen::MatrixXi V = zentroval::detail::make_vech_index(p);
    // Declared outside the loop so that the values of the last fit are still there for the
    // counters.
    double iterations = 0;
    double patterns = 0;
    for (auto _ : state) {
        // Allows up to 100000 iterations at a tolerance of 1e-8; the limit is high so that the
        // tolerance normally decides when to stop.
        auto fit = zentroval::detail::fit_normal_em(x, 100000, 1e-8, covariance, MeanModel::free, K);
        if (std::holds_alternative<zentroval::Error>(fit)) {
            state.SkipWithError("fit failed");
            break;
        }
        // A reference into the variant, valid only while this iteration's fit exists.
        const auto& f = std::get<zentroval::detail::NormalEmFit>(fit);
        iterations = f.iterations;
        patterns = static_cast<double>(f.patterns.size());
        // The information step is timed together with the fit, so its cost is the difference
        // between two runs that differ only in this flag.
        if (state.range(5) != 0) {
            auto scores = zentroval::detail::compute_normal_scores(f.mu, f.Sigma, f.data, f.patterns, V);
            auto information = zentroval::detail::compute_normal_information(
                f.mu, f.Sigma, f.patterns, V, static_cast<int>(f.data.rows()), p);
            benchmark::DoNotOptimize(scores);
            benchmark::DoNotOptimize(information);
        }
    }
    state.counters["iterations"] = iterations;
    state.counters["patterns"] = patterns;
}
// The first two argument sets differ only in the info flag, and the third and fourth only in the
// covariance model.
BENCHMARK(BM_NormalEm)
    ->ArgNames({"n", "R", "K", "whole", "cov", "info"})
    ->Args({10000, 10, 1, 0, CovarianceModel::saturated, 1})
    ->Args({10000, 10, 1, 0, CovarianceModel::saturated, 0})
    ->Args({10000, 5, 3, 1, CovarianceModel::saturated, 1})
    ->Args({10000, 5, 3, 1, CovarianceModel::variance_components, 1})
    ->Args({10000, 5, 3, 0, CovarianceModel::saturated, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
