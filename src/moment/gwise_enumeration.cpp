/*
 * Sums a kernel distance over category tuples, weighted by their probabilities, and bounds the
 * size of such enumerations beforehand. A context struct carries the inputs as borrowed pointers;
 * the summing helpers copy it, attach their own scratch tuple and accumulator, and run one shared
 * odometer that ends in the leaf step. The source of the probabilities and whether one position is
 * held fixed are what tell the four accumulation forms apart. The budget checks have to run first,
 * because the loops themselves have no limit.
 */
#include "moment/gwise_enumeration.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "core/interrupt.h"

namespace zentroval::detail {

namespace {

std::size_t at(int index) { return static_cast<std::size_t>(index); }

// Leaf of a tuple sum: completes the tuple from the free categories, forms
// the product of their probabilities and adds product times kernel.
template <class Probability>
void add_leaf(const int* buffer, bool given_one, const TupleSumContext& context,
              Probability&& probability) {
    double product = 1.0;
    int next = 0;
    for (int j = 0; j < context.g; ++j) {
        // The fixed position keeps its category and lends no probability, which turns the sum into
        // a derivative. With g = 3 and fixed = 1, buffer[0] goes to tuple[0] and buffer[1] to
        // tuple[2].
        if (given_one && j == context.fixed) {
            continue;
        }
        context.tuple[j] = buffer[next++];
        product *= probability(j, context.tuple[j]);
    }
    const double d =
        context.distance->kernel(context.tuple, context.g, context.distance->category_count);
    *context.accumulator = d * product + *context.accumulator;
}

// Free positions depth .. free_count - 1 run through 0 .. K-1, the last
// fastest, in the order a depth-first recursion would visit them.
template <class Probability>
void accumulate_tuples(int K, int free_count, int depth, int* buffer, bool given_one,
                       const TupleSumContext& context, Probability&& probability) {
    // Free positions without categories leave no tuple to visit.
    if (K < 1 && depth < free_count) {
        return;
    }
    // With K = 2 and two free positions the visits are 00, 01, 10, 11; after 11 both digits reset,
    // position drops below depth and the loop ends. When depth equals free_count there is a single
    // visit.
    std::fill(buffer + depth, buffer + free_count, 0);
    while (true) {
        add_leaf(buffer, given_one, context, probability);
        poll_interrupt(static_cast<std::uint64_t>(context.g));
        int position = free_count - 1;
        while (position >= depth && buffer[position] == K - 1) {
            buffer[position] = 0;
            --position;
        }
        if (position < depth) {
            return;
        }
        ++buffer[position];
    }
}

// The position is ignored because all draws share one distribution. The lambda holds the context
// by reference and must not outlive it.
auto pooled_probability(const TupleSumContext& context) {
    return [&context](int, int k) { return context.pooled[k]; };
}

auto rater_probability(const TupleSumContext& context) {
    return [&context](int j, int k) { return (*context.by_rater)(context.raters[j], k); };
}

// C(R, g) when it is at most limit, else nothing.
std::optional<std::int64_t> combinations_up_to(std::int64_t R, int g, std::int64_t limit) {
    // C(R, t) = C(R, t - 1) (R - t + 1) / t grows while t <= R / 2, so the
    // running value passes the limit exactly when the final one does. After
    // dividing out the common factor of the running value and t, the rest of
    // t divides R - t + 1, so no step leaves the integers or overflows.
    const std::int64_t k = std::min<std::int64_t>(g, R - g);
    // For R = 5 and g = 3, symmetry gives k = 2 and count goes 1, 5, 10. A limit of 9 stops at t =
    // 2, where reduced 5 exceeds 9 / 2 = 4. For g = R the loop is skipped, so limit must be at
    // least 1.
    std::int64_t count = 1;
    for (std::int64_t t = 1; t <= k; ++t) {
        const std::int64_t common = std::gcd(count, t);
        const std::int64_t factor = (R - t + 1) / (t / common);
        const std::int64_t reduced = count / common;
        if (reduced > limit / factor) {
            return std::nullopt;
        }
        count = reduced * factor;
    }
    return count;
}

template <class Accumulate>
double full_sum(const TupleSumContext& base, Accumulate&& accumulate) {
    std::vector<int> tuple(at(base.g), 0);
    std::vector<int> buffer(at(base.g), 0);
    double sum = 0.0;
    TupleSumContext context = base;
    context.tuple = tuple.data();
    context.accumulator = &sum;
    accumulate(base.distance->category_count, base.g, 0, buffer.data(), context);
    return sum;
}

// Fills entry (j, k) with a sum over the g - 1 free positions while category k sits at position j.
// That takes g K^g kernel calls: 192 for g = 3 and K = 4, against 64 for the full sum.
template <class Accumulate>
Eigen::MatrixXd given_one_table(const TupleSumContext& base, Accumulate&& accumulate) {
    const int K = base.distance->category_count;
    std::vector<int> tuple(at(base.g), 0);
    std::vector<int> buffer(at(std::max(base.g - 1, 1)), 0);
    Eigen::MatrixXd table(base.g, K);
    TupleSumContext context = base;
    context.tuple = tuple.data();
    for (int j = 0; j < base.g; ++j) {
        for (int k = 0; k < K; ++k) {
            std::fill(tuple.begin(), tuple.end(), 0);
            // The leaf step writes around position j, so this category stays in place for the
            // whole sum.
            tuple[at(j)] = k;
            double sum = 0.0;
            context.fixed = j;
            context.accumulator = &sum;
            accumulate(K, base.g - 1, 0, buffer.data(), context);
            table(j, k) = sum;
        }
    }
    return table;
}

// The context borrows the addresses of distance and p, so both must outlive its use.
TupleSumContext pooled_context(const loss::GwiseCategoricalDistance& distance,
                               const Eigen::VectorXd& p, int g) {
    TupleSumContext context;
    context.g = g;
    context.distance = &distance;
    context.pooled = p.data();
    return context;
}

TupleSumContext rater_context(const loss::GwiseCategoricalDistance& distance,
                              const Eigen::MatrixXd& P, const RaterList& raters) {
    TupleSumContext context;
    context.g = static_cast<int>(raters.size());
    context.distance = &distance;
    context.by_rater = &P;
    context.raters = raters.data();
    return context;
}

}  // namespace

int effective_g(const GwiseOptions& options, int R) { return options.g <= 0 ? R : options.g; }

Check require_gwise_shape(std::int64_t n, std::int64_t R, const GwiseOptions& options) {
    if (n < 1 || R < 2) {
        return Error::invalid_argument;
    }
    const std::int64_t g = options.g <= 0 ? R : options.g;
    // Testing for 1 is enough at the low end, since nonpositive requests have already become R,
    // which is at least 2.
    if (g == 1 || g > R) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

Check require_power_within(std::int64_t N, int g, std::int64_t max_tuples) {
    if (max_tuples < 1) {
        return Error::not_supported;
    }
    // Powers of 0 and 1 stay within a positive limit; returning here also keeps zero out of the
    // division below.
    if (N <= 1) {
        return std::nullopt;
    }
    std::int64_t product = 1;
    for (int j = 0; j < g; ++j) {
        // For N = 3, g = 4 and a limit of 50, product reaches 27, which exceeds 50 / 3 = 16, so 81
        // is refused without being formed.
        if (product > max_tuples / N) {
            return Error::not_supported;
        }
        product *= N;
    }
    return std::nullopt;
}

Check require_combinations_within(std::int64_t R, int g, std::int64_t max_tuples) {
    if (max_tuples < 1 || combinations_up_to(R, g, max_tuples)) {
        return std::nullopt;
    }
    return Error::not_supported;
}

std::int64_t rater_combination_count(std::int64_t R, int g) {
    // The unwrap needs a count that fits in 64 bits, which a combination check passed with a
    // positive max_tuples guarantees.
    return *combinations_up_to(R, g, std::numeric_limits<std::int64_t>::max());
}

void accumulate_tuples_pooled(int K, int free_count, int depth, int* buffer,
                              const TupleSumContext& context) {
    accumulate_tuples(K, free_count, depth, buffer, false, context, pooled_probability(context));
}

void accumulate_tuples_pooled_given_one(int K, int free_count, int depth, int* buffer,
                                        const TupleSumContext& context) {
    accumulate_tuples(K, free_count, depth, buffer, true, context, pooled_probability(context));
}

void accumulate_tuples_by_rater(int K, int free_count, int depth, int* buffer,
                                const TupleSumContext& context) {
    accumulate_tuples(K, free_count, depth, buffer, false, context, rater_probability(context));
}

void accumulate_tuples_by_rater_given_one(int K, int free_count, int depth, int* buffer,
                                          const TupleSumContext& context) {
    accumulate_tuples(K, free_count, depth, buffer, true, context, rater_probability(context));
}

// For a two-category kernel that is 1 when two codes differ and 0 otherwise, p = (0.7, 0.3) and g
// = 2 give 0.7 * 0.3 + 0.3 * 0.7 = 0.42.
double expected_pooled_distance(const loss::GwiseCategoricalDistance& distance,
                                const Eigen::VectorXd& p, int g) {
    return full_sum(pooled_context(distance, p, g), accumulate_tuples_pooled);
}

double expected_by_rater_distance(const loss::GwiseCategoricalDistance& distance,
                                  const Eigen::MatrixXd& P, const RaterList& raters) {
    return full_sum(rater_context(distance, P, raters), accumulate_tuples_by_rater);
}

// Weighting a row by p gives back the expected distance. In the two-category example with p =
// (0.7, 0.3), each row is (0.3, 0.7), and 0.7 * 0.3 + 0.3 * 0.7 = 0.42.
Eigen::MatrixXd tabulate_pooled_given_one(const loss::GwiseCategoricalDistance& distance,
                                          const Eigen::VectorXd& p, int g) {
    return given_one_table(pooled_context(distance, p, g), accumulate_tuples_pooled_given_one);
}

Eigen::MatrixXd tabulate_by_rater_given_one(const loss::GwiseCategoricalDistance& distance,
                                            const Eigen::MatrixXd& P, const RaterList& raters) {
    return given_one_table(rater_context(distance, P, raters),
                           accumulate_tuples_by_rater_given_one);
}

}  // namespace zentroval::detail
