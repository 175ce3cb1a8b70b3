/*
 * Times three moment estimators on the same simulated ratings and weights, and under glibc also
 * counts the heap allocations made per call. The allocation functions are replaced for the whole
 * process by wrappers that raise a shared counter and forward to the C library. The run function
 * reads that counter before and after the timed loop and divides the difference by the number of
 * iterations, so the input must be built before the first reading.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

#include "moment/categorical_moments.h"

// Every heap allocation of the process passes through malloc (operator new
// and Eigen alike); counting them per call shows that none depends on n.
#if defined(__GLIBC__)
extern "C" {
// The wrappers forward to these glibc entry points; calling malloc from its own replacement would
// recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
}

namespace {
// Constant-initialized, so it is ready for allocations made before dynamic initializers run;
// atomic because threads may allocate at the same time.
std::atomic<long long> allocation_count{0};
}

extern "C" void* malloc(std::size_t size) noexcept {
    // Relaxed order is enough, since only the total matters and no other data is published through
    // it.
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) noexcept {
    // A realloc counts as one request even if the block grows in place. Frees are not tracked, so
    // the counter never falls.
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

#define ZENTROVAL_COUNTS_ALLOCATIONS 1
#endif

namespace {

constexpr int kRaters = 10;
constexpr int kCategories = 5;

// Raters mostly agree on a latent category; a fifth of the ratings is missing.
// Built once per size with a fixed seed, outside the timed loop.
const Eigen::MatrixXi& ratings_for(int n) {
    // Map nodes do not move on insertion, so references returned for earlier sizes stay valid when
    // a new size is added.
    static std::map<int, Eigen::MatrixXi> cache;
    auto found = cache.find(n);
    if (found != cache.end()) {
        return found->second;
    }
    // The seed depends on n, so each size gets its own repeatable stream, 22345 for n = 10000.
    std::mt19937 rng(12345u + static_cast<unsigned>(n));
    std::uniform_int_distribution<int> category(0, kCategories - 1);
    std::bernoulli_distribution agrees(0.6);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXi x(n, kRaters);
    for (int i = 0; i < n; ++i) {
        const int latent = category(rng);
        for (int r = 0; r < kRaters; ++r) {
            // A rater who does not agree can still draw the latent category by chance, so a rating
            // matches it with probability 0.6 + 0.4 / 5 = 0.68 before missingness.
            const int rating = agrees(rng) ? latent : category(rng);
            x(i, r) = missing(rng) ? -1 : rating;
        }
    }
    return cache.emplace(n, std::move(x)).first->second;
}

using Entry = zentroval::Result<zentroval::Estimation> (*)(
    const Eigen::Ref<const Eigen::MatrixXi>&, const Eigen::Ref<const Eigen::MatrixXd>&);

void run(benchmark::State& state, Entry entry) {
    const int n = static_cast<int>(state.range(0));
    const Eigen::MatrixXi& ratings = ratings_for(n);
    Eigen::MatrixXd weights(kCategories, kCategories);
    for (int c = 0; c < kCategories; ++c) {
        for (int k = 0; k < kCategories; ++k) {
            // Quadratic weights: with five categories, neighbours get 1 - (1/4)^2 = 0.9375 and the
            // two extremes get 0. The cast comes before the division, which would otherwise
            // truncate to an integer.
            const double gap = static_cast<double>(c - k) / (kCategories - 1);
            weights(c, k) = 1.0 - gap * gap;
        }
    }
#ifdef ZENTROVAL_COUNTS_ALLOCATIONS
    // Read after the ratings and weights exist, so their allocations are left out of the count.
    const long long allocations_before = allocation_count.load();
#endif
    for (auto _ : state) {
        auto result = entry(ratings, weights);
        if (!std::holds_alternative<zentroval::Estimation>(result)) {
            state.SkipWithError("estimator returned an error code");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
#ifdef ZENTROVAL_COUNTS_ALLOCATIONS
    const long long allocations = allocation_count.load() - allocations_before;
    state.counters["allocs_per_call"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
#endif
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// Shared by the three registrations, so they run at equal sizes and are each fitted against linear
// growth in n.
void configure(benchmark::internal::Benchmark* b) {
    b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Complexity(
        benchmark::oN);
}

BENCHMARK_CAPTURE(run, available, zentroval::research::estimate_available)->Apply(configure);
BENCHMARK_CAPTURE(run, ipw, zentroval::estimate_ipw)->Apply(configure);
BENCHMARK_CAPTURE(run, gwet, zentroval::research::estimate_gwet)->Apply(configure);

}  // namespace
