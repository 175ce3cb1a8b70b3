#include "moment/gwise_enumeration.h"

#include <algorithm>
#include <numeric>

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

auto pooled_probability(const TupleSumContext& context) {
    return [&context](int, int k) { return context.pooled[k]; };
}

auto rater_probability(const TupleSumContext& context) {
    return [&context](int j, int k) { return (*context.by_rater)(context.raters[j], k); };
}

std::int64_t gcd64(std::int64_t a, std::int64_t b) { return std::gcd(a, b); }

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
    if (g == 1 || g > R) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

Check require_power_within(std::int64_t N, int g, std::int64_t max_tuples) {
    if (max_tuples < 1) {
        return Error::not_supported;
    }
    if (N <= 1) {
        return std::nullopt;
    }
    std::int64_t product = 1;
    for (int j = 0; j < g; ++j) {
        if (product > max_tuples / N) {
            return Error::not_supported;
        }
        product *= N;
    }
    return std::nullopt;
}

Check require_combinations_within(std::int64_t R, int g, std::int64_t max_tuples) {
    if (max_tuples < 1) {
        return std::nullopt;
    }
    // C(R, t) = C(R, t - 1) (R - t + 1) / t grows while t <= R / 2, so the
    // running value passes the limit exactly when the final one does. After
    // dividing out the common factor of the running value and t, the rest of
    // t divides R - t + 1, so no step leaves the integers or overflows.
    const std::int64_t k = std::min<std::int64_t>(g, R - g);
    std::int64_t count = 1;
    for (std::int64_t t = 1; t <= k; ++t) {
        const std::int64_t common = gcd64(count, t);
        const std::int64_t factor = (R - t + 1) / (t / common);
        const std::int64_t reduced = count / common;
        if (reduced > max_tuples / factor) {
            return Error::not_supported;
        }
        count = reduced * factor;
    }
    return std::nullopt;
}

std::vector<RaterList> enumerate_rater_combinations(int R, int g) {
    std::vector<RaterList> out;
    RaterList current;
    current.reserve(at(std::max(g, 0)));
    extend_rater_combination(R, g, 0, current, out);
    return out;
}

void extend_rater_combination(int R, int g, int start, RaterList& current,
                              std::vector<RaterList>& out) {
    const int m = static_cast<int>(current.size());
    if (m >= g) {
        out.push_back(current);
        return;
    }
    if (start + (g - m) > R) {
        return;
    }
    for (int p = m; p < g; ++p) {
        current.push_back(start + (p - m));
    }
    while (true) {
        out.push_back(current);
        poll_interrupt(static_cast<std::uint64_t>(g));
        int p = g - 1;
        while (p >= m && current[at(p)] == R - g + p) {
            --p;
        }
        if (p < m) {
            break;
        }
        ++current[at(p)];
        for (int q = p + 1; q < g; ++q) {
            current[at(q)] = current[at(q - 1)] + 1;
        }
    }
    current.resize(at(m));
}

std::vector<RaterList> enumerate_rater_tuples(int R, int g) {
    std::vector<RaterList> out;
    RaterList current;
    current.reserve(at(std::max(g, 0)));
    extend_rater_tuple(R, g, current, out);
    return out;
}

void extend_rater_tuple(int R, int g, RaterList& current, std::vector<RaterList>& out) {
    const int m = static_cast<int>(current.size());
    if (m >= g) {
        out.push_back(current);
        return;
    }
    if (R < 1) {
        return;
    }
    current.resize(at(g), 0);
    while (true) {
        out.push_back(current);
        poll_interrupt(static_cast<std::uint64_t>(g));
        int p = g - 1;
        while (p >= m && current[at(p)] == R - 1) {
            current[at(p)] = 0;
            --p;
        }
        if (p < m) {
            break;
        }
        ++current[at(p)];
    }
    current.resize(at(m));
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

double expected_pooled_distance(const loss::GwiseCategoricalDistance& distance,
                                const Eigen::VectorXd& p, int g) {
    return full_sum(pooled_context(distance, p, g), accumulate_tuples_pooled);
}

double expected_by_rater_distance(const loss::GwiseCategoricalDistance& distance,
                                  const Eigen::MatrixXd& P, const RaterList& raters) {
    return full_sum(rater_context(distance, P, raters), accumulate_tuples_by_rater);
}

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
