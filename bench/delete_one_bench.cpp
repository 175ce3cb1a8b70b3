/*
 * Times the delete-one kappa functions on complete data in three forms: category codes, category
 * counts and continuous ratings. The code and count benchmarks draw the same codes for equal n, so
 * their times compare two representations of one data set. The continuous benchmark chooses its
 * loss by an argument. Data, weights and losses are prepared before each timed loop.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "loss/agreement_weights.h"
#include "loss/continuous_loss.h"
#include "moment/delete_one.h"

namespace {

using namespace zentroval;

// Shared by the code and count benchmarks; both must use the same values for their data to agree.
constexpr int kRaters = 10;
constexpr int kCategories = 5;

Eigen::MatrixXi random_codes(Eigen::Index n, int R, int K) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> category(0, K - 1);
    Eigen::MatrixXi codes(n, R);
    // Fills the matrix through its storage, column by column in Eigen's default layout, so one
    // index covers all cells.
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
        // Each rater adds one to a cell of the subject's row, so each row sums to kRaters, which
        // keeps the counts complete.
        for (Eigen::Index r = 0; r < kRaters; ++r) ++counts(i, codes(i, r));
    }
    const auto weights = quadratic_weights_of(kCategories);
    for (auto _ : state) {
        benchmark::DoNotOptimize(delete_one_kappa_counts_complete(counts, weights, CountWeighting::pooled));
    }
}
BENCHMARK(BM_DeleteOneCounts)->Arg(100000)->Unit(benchmark::kMillisecond);

// Arguments: n, R, loss (0 "identity", 1 "linear", 2 "quadratic", 3 "radical",
// which has no sorted sums and visits all n^2 subject pairs and R^2 rater pairs).
void BM_DeleteOneContinuous(benchmark::State& state) {
    const Eigen::Index n = state.range(0);
    const int R = static_cast<int>(state.range(1));
    std::mt19937 rng(7);
    std::normal_distribution<double> rating(0.0, 1.0);
    Eigen::MatrixXd ratings(n, R);
    // Rounded to a tenth so that the mismatch loss meets ties.
    for (Eigen::Index i = 0; i < ratings.size(); ++i) {
        // A draw of 0.437 becomes 4.37, then 4, then 0.4. Draws that round to the same integer
        // give identical doubles, so ties hold under exact comparison.
        ratings.data()[i] = std::round(10.0 * rating(rng)) / 10.0;
    }
    // The bounds are taken after rounding, so that each rating lies within them; rounding later
    // could push an extreme value outside.
    const double low = ratings.minCoeff();
    const double high = ratings.maxCoeff();
    loss::ContinuousLoss loss;
    // The mismatch loss takes no bounds, while the other three are built on the observed range.
    switch (state.range(2)) {
        case 0: loss = std::get<loss::ContinuousLoss>(loss::identity_loss()); break;
        case 1: loss = std::get<loss::ContinuousLoss>(loss::linear_loss(low, high)); break;
        case 2: loss = std::get<loss::ContinuousLoss>(loss::quadratic_loss(low, high)); break;
        default: loss = std::get<loss::ContinuousLoss>(loss::radical_loss(low, high));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(delete_one_kappa_complete(ratings, loss));
    }
}
// The radical loss runs only at n = 2000, where 2000^2 subject pairs times 4^2 rater pairs already
// make 6.4 * 10^7 visits; at a million subjects the pairs alone would be 10^12.
BENCHMARK(BM_DeleteOneContinuous)
    ->Args({10000, 4, 0})
    ->Args({10000, 4, 1})
    ->Args({10000, 4, 2})
    ->Args({300000, 3, 0})
    ->Args({300000, 3, 1})
    ->Args({300000, 3, 2})
    ->Args({1000000, 10, 0})
    ->Args({1000000, 10, 1})
    ->Args({1000000, 10, 2})
    ->Args({2000, 4, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace
