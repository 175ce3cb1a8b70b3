#include "moment/chance_sums.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/checked_size.h"
#include "core/interrupt.h"
#include "core/thresholds.h"
#include "moment/rating_scale.h"

namespace zentroval::detail {

ChanceMoments::ChanceMoments(int n)
    : specific_loss(n), specific_weight(n), pooled_loss(n), pooled_weight(n) {}

namespace {

// One rating's share of a statistic: `row` for the pairs in which its subject
// comes first, `column` for those in which it comes second.
void add_rating(KernelMoments& moments, Eigen::Index subject, double row, double column) {
    moments.row_sums[subject] += row;
    moments.column_sums[subject] += column;
    moments.total += row;
}

// A rating's loss sums against the ratings of the later raters, of the
// earlier raters and of all raters.
struct LossSums {
    double later;
    double earlier;
    double all;
};

// Weighted count, mean and weighted sum of squared deviations of a set of
// values; merged pairwise so that no sum of raw squares ever cancels.
struct Spread {
    double weight = 0.0;
    double mean = 0.0;
    double squares = 0.0;
};

Spread merge(const Spread& a, const Spread& b) {
    // An empty side has no mean to speak of; its placeholder must not enter.
    if (!(a.weight > 0.0)) {
        return b;
    }
    if (!(b.weight > 0.0)) {
        return a;
    }
    const double weight = a.weight + b.weight;
    const double delta = b.mean - a.mean;
    return Spread{weight, a.mean + delta * (b.weight / weight),
                  a.squares + b.squares + delta * delta * (a.weight * b.weight / weight)};
}

// Sum over the set of weight * (x - value)^2.
double squared_distance_sum(const Spread& set, double x) {
    const double d = x - set.mean;
    return set.weight * d * d + set.squares;
}

// The factor that turns a form of standardized differences into the form of
// (x - y) / (2 half_unit), for a form homogeneous of the given degree.
double unit_ratio(const RatingScale& standard, double half_unit, int degree) {
    const double ratio = standard.half_range / half_unit;
    return degree == 2 ? ratio * ratio : ratio;
}

// Hands every present rating of the block, rater by rater, to
// sink(subject, weight, sums) with its squared-distance sums.
template <class Sink>
void add_squared_sums(const RatingBlock& block, const Eigen::VectorXd& u, double scale, double half_unit,
                      Sink&& sink) {
    const std::size_t R = static_cast<std::size_t>(u.size());
    const Eigen::Index n = block.rows();
    // Ratings without spread differ by nothing in any unit; a unit deep among
    // the subnormal doubles would turn their zeros into 0 times infinity.
    const ValueSpan span = span_of(block);
    if (!(span.half_range() > 0.0)) {
        return;
    }
    // Standardized values: the means and squares then carry rounding of the
    // order of the spread, not of the ratings' offset or unit.
    const RatingScale standard = span.scale();
    std::vector<Spread> own(R);
    for (std::size_t a = 0; a < R; ++a) {
        const auto column = block.col(static_cast<Eigen::Index>(a));
        double sum = 0.0;
        std::ptrdiff_t count = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (is_present(column[i])) {
                sum += standard.standardized(column[i]);
                ++count;
            }
        }
        if (count == 0) {
            continue;
        }
        const double mean = sum / static_cast<double>(count);
        double squares = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (is_present(column[i])) {
                const double d = standard.standardized(column[i]) - mean;
                squares += d * d;
            }
        }
        const double w = u[static_cast<Eigen::Index>(a)];
        own[a] = Spread{w * static_cast<double>(count), mean, w * squares};
    }
    std::vector<Spread> later(R);
    std::vector<Spread> earlier(R);
    for (std::size_t a = R; a-- > 1;) later[a - 1] = merge(own[a], later[a]);
    for (std::size_t a = 1; a < R; ++a) earlier[a] = merge(earlier[a - 1], own[a - 1]);
    const Spread all = merge(earlier[R - 1], own[R - 1]);
    const double unit = scale * unit_ratio(standard, half_unit, 2);
    for (std::size_t a = 0; a < R; ++a) {
        const double w = unit * u[static_cast<Eigen::Index>(a)];
        const auto column = block.col(static_cast<Eigen::Index>(a));
        for (Eigen::Index i = 0; i < n; ++i) {
            if (is_present(column[i])) {
                const double x = standard.standardized(column[i]);
                sink(static_cast<int>(i), w,
                     LossSums{squared_distance_sum(later[a], x), squared_distance_sum(earlier[a], x),
                              squared_distance_sum(all, x)});
            }
        }
    }
}

// Totals of the ratings inserted so far summed over ranges of raters (a
// Fenwick tree over rater indices): their weights and, where the walk needs
// them, their weighted values.
enum Field : std::size_t { kWeight, kSum };

template <std::size_t Fields>
class RaterTree {
public:
    using Totals = std::array<double, Fields>;

    explicit RaterTree(std::size_t raters) : node_(raters + 1, Totals{}), own_(raters, Totals{}) {}

    void insert(int rater, const Totals& add) {
        for (std::size_t k = static_cast<std::size_t>(rater) + 1; k < node_.size(); k += k & (~k + 1)) {
            for (std::size_t f = 0; f < Fields; ++f) node_[k][f] += add[f];
        }
        for (std::size_t f = 0; f < Fields; ++f) {
            own_[static_cast<std::size_t>(rater)][f] += add[f];
            all_[f] += add[f];
        }
    }

    // Totals over the raters before `end`.
    Totals before(int end) const {
        Totals t{};
        for (std::size_t k = static_cast<std::size_t>(end); k > 0; k -= k & (~k + 1)) {
            for (std::size_t f = 0; f < Fields; ++f) t[f] += node_[k][f];
        }
        return t;
    }

    // Totals of one rater, and of all.
    const Totals& of(int rater) const { return own_[static_cast<std::size_t>(rater)]; }
    const Totals& all() const { return all_; }

private:
    // Over the raters (k - lowbit(k), k].
    std::vector<Totals> node_;
    // Kept beside the tree, so that a split walks it once.
    std::vector<Totals> own_;
    Totals all_{};
};

// A total over the raters after a given rater, over those before it, and over all.
struct ByRater {
    double later;
    double earlier;
    double all;
};

template <std::size_t Fields>
std::array<ByRater, Fields> split(const RaterTree<Fields>& tree, int rater) {
    const auto before = tree.before(rater);
    const auto& own = tree.of(rater);
    const auto& all = tree.all();
    std::array<ByRater, Fields> s{};
    for (std::size_t f = 0; f < Fields; ++f) s[f] = ByRater{all[f] - (before[f] + own[f]), before[f], all[f]};
    return s;
}

// A present rating in sorted order; the key orders as the value does.
struct SortedRating {
    std::uint64_t key;
    int subject;
    int rater;
};

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

std::uint64_t order_key(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    // Negative values have every bit flipped, the others only the sign bit.
    return bits ^ ((std::uint64_t{0} - (bits >> 63)) | kSignBit);
}

double key_value(std::uint64_t key) {
    const std::uint64_t bits = (key & kSignBit) != 0 ? key & ~kSignBit : ~key;
    double x = 0.0;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Sorts records [first, last), which share every key bit from `bits` up, by
// key and, among equal keys, keeping their order: a least-significant-digit
// radix sort through `scratch` (at least last - first records), passes whose
// digit is the same everywhere skipped.
void radix_sort_low_bits(SortedRating* first, SortedRating* last, int bits, SortedRating* scratch) {
    constexpr int kDigitBits = 12;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    const std::size_t N = static_cast<std::size_t>(last - first);
    std::vector<std::size_t> count(kBuckets);
    SortedRating* from = first;
    SortedRating* to = scratch;
    for (int shift = 0; shift < bits; shift += kDigitBits) {
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t e = 0; e < N; ++e) ++count[(from[e].key >> shift) & (kBuckets - 1)];
        if (count[(from[0].key >> shift) & (kBuckets - 1)] == N) {
            continue;
        }
        std::size_t offset = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = offset;
            offset += here;
        }
        for (std::size_t e = 0; e < N; ++e) to[count[(from[e].key >> shift) & (kBuckets - 1)]++] = from[e];
        std::swap(from, to);
    }
    if (from != first) {
        std::copy(from, from + N, first);
    }
}

// Present ratings of a block in ascending value, equal values in rater-major
// order, handed to a walk a chunk at a time so that the sort never holds
// more than a chunk (and what the walk keeps of the previous one). The keys
// are split into buckets by their highest bits (up to 16) in which the
// smallest and largest keys differ; a chunk is a run of whole buckets, each
// gathered by one pass over the block and sorted alone.
struct SortPlan {
    std::size_t size = 0;  // present ratings
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
    int shift = 0;
    std::uint64_t mask = 0;
    std::vector<std::size_t> start;  // sorted position of each bucket, and the end
    std::size_t largest = 0;         // ratings in the fullest bucket
    std::vector<std::size_t> rater_count;

    std::size_t buckets() const { return start.size() - 1; }
    std::size_t top(std::uint64_t key) const { return static_cast<std::size_t>((key >> shift) & mask); }

    // The lowest and the highest value that bucket b can hold among the
    // present ones; the bits above the buckets' are common to every key.
    double bucket_low(std::size_t b) const { return key_value(std::max(lowest, common() | (std::uint64_t{b} << shift))); }
    double bucket_high(std::size_t b) const {
        return key_value(std::min(highest, common() | (std::uint64_t{b} << shift) | below_shift()));
    }

private:
    std::uint64_t below_shift() const { return (std::uint64_t{1} << shift) - 1; }
    std::uint64_t common() const { return lowest & ~((mask << shift) | below_shift()); }
};

// Folds f(state, x, present) over every entry of rater a's column into the
// state it returns. The passes that read every entry decide on presence
// without a branch, which a random share of missing ratings would
// mispredict, and keep what they gather per rater in a local.
template <class State, class F>
State fold_column(const RatingBlock& block, Eigen::Index a, State state, F&& f) {
    const double* column = block.col(a).data();
    for (Eigen::Index i = 0; i < block.rows(); ++i) state = f(state, column[i], is_present(column[i]));
    return state;
}

// The lowest and highest key of the present values seen, and their count.
struct Extremes {
    std::uint64_t lowest;
    std::uint64_t highest;
    std::size_t count;
};

// Folds the values column[from, n) into the extremes.
Extremes fold_extremes(const double* column, Eigen::Index from, Eigen::Index n, Extremes e) {
    for (Eigen::Index i = from; i < n; ++i) {
        const bool present = is_present(column[i]);
        const std::uint64_t key = order_key(column[i]);
        e = Extremes{std::min(e.lowest, present ? key : ~std::uint64_t{0}),
                     std::max(e.highest, present ? key : std::uint64_t{0}), e.count + (present ? 1 : 0)};
    }
    return e;
}

// The same for a whole column, two values at a time where SSE2 is there:
// the least and the greatest present value then give the keys, unless one
// of them is a zero, whose sign only the keys tell apart.
Extremes column_extremes(const double* column, Eigen::Index n, Extremes e) {
#if defined(__SSE2__)
    const double infinity = std::numeric_limits<double>::infinity();
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
    const __m128d above = _mm_set1_pd(infinity);
    const __m128d below = _mm_set1_pd(-infinity);
    __m128d low = above;
    __m128d high = below;
    std::size_t count = 0;
    Eigen::Index i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(column + i);
        const __m128d present = _mm_cmple_pd(_mm_and_pd(x, magnitude), largest);
        low = _mm_min_pd(low, _mm_or_pd(_mm_and_pd(present, x), _mm_andnot_pd(present, above)));
        high = _mm_max_pd(high, _mm_or_pd(_mm_and_pd(present, x), _mm_andnot_pd(present, below)));
        const int mask = _mm_movemask_pd(present);
        count += static_cast<std::size_t>((mask & 1) + (mask >> 1));
    }
    double lows[2];
    double highs[2];
    _mm_storeu_pd(lows, low);
    _mm_storeu_pd(highs, high);
    const double lowest = std::min(lows[0], lows[1]);
    const double highest = std::max(highs[0], highs[1]);
    if (count == 0 || lowest == 0.0 || highest == 0.0) {
        return fold_extremes(column, 0, n, e);
    }
    e = Extremes{std::min(e.lowest, order_key(lowest)), std::max(e.highest, order_key(highest)), e.count + count};
    return fold_extremes(column, i, n, e);
#else
    return fold_extremes(column, 0, n, e);
#endif
}

SortPlan plan_sort(const RatingBlock& block) {
    // At most 2^16 buckets, and about as many as ratings, so that a small
    // block does not pay for an empty table.
    constexpr int kMostTopBits = 16;
    SortPlan plan;
    plan.rater_count.assign(static_cast<std::size_t>(block.cols()), 0);
    plan.lowest = ~std::uint64_t{0};
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        poll_interrupt(static_cast<std::uint64_t>(block.rows()));
        const Extremes column =
            column_extremes(block.col(a).data(), block.rows(), Extremes{plan.lowest, plan.highest, 0});
        plan.lowest = column.lowest;
        plan.highest = column.highest;
        plan.rater_count[static_cast<std::size_t>(a)] = column.count;
        plan.size += column.count;
    }
    if (plan.size == 0) {
        return plan;
    }
    int varying = 0;  // bits below the common prefix of every key
    for (std::uint64_t differ = plan.lowest ^ plan.highest; differ != 0; differ >>= 1) ++varying;
    int top_bits = 1;
    while (top_bits < kMostTopBits && (std::size_t{1} << top_bits) < plan.size) ++top_bits;
    plan.shift = std::max(0, varying - top_bits);
    plan.mask = (std::uint64_t{1} << top_bits) - 1;
    plan.start.assign((std::size_t{1} << top_bits) + 1, 0);
    // Missing ratings are counted in front of the first bucket, then dropped.
    std::size_t* const counted = plan.start.data();
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        poll_interrupt(static_cast<std::uint64_t>(block.rows()));
        fold_column(block, a, 0, [&](int, double x, bool present) {
            ++counted[present ? plan.top(order_key(x)) + 1 : 0];
            return 0;
        });
    }
    plan.start[0] = 0;
    for (std::size_t b = 0; b < plan.buckets(); ++b) {
        plan.largest = std::max(plan.largest, plan.start[b + 1]);
        plan.start[b + 1] += plan.start[b];
    }
    return plan;
}

// The lowest value that the bucket of sorted position `position` can hold.
double bucket_low_at(const SortPlan& plan, std::size_t position) {
    const auto after = std::upper_bound(plan.start.begin(), plan.start.end(), position);
    return plan.bucket_low(static_cast<std::size_t>(after - plan.start.begin()) - 1);
}

// Sorts the buckets [first, last) gathered at `records`.
void sort_buckets(const SortPlan& plan, std::size_t first, std::size_t last, SortedRating* records,
                  std::unique_ptr<SortedRating[]>& scratch) {
    // Buckets up to this size are sorted by comparison.
    constexpr std::size_t kSmallBucket = 256;
    for (std::size_t b = first; b < last; ++b) {
        const std::size_t size = plan.start[b + 1] - plan.start[b];
        poll_interrupt(size);
        SortedRating* begin = records + (plan.start[b] - plan.start[first]);
        if (size < 2 || plan.shift == 0) {
            continue;
        }
        if (size <= kSmallBucket) {
            std::sort(begin, begin + size, [](const SortedRating& x, const SortedRating& y) {
                return x.key != y.key ? x.key < y.key
                                      : (x.rater != y.rater ? x.rater < y.rater : x.subject < y.subject);
            });
            continue;
        }
        if (!scratch) {
            scratch.reset(new SortedRating[plan.largest]);
        }
        radix_sort_low_bits(begin, begin + size, plan.shift, scratch.get());
    }
}

// Bit k set when values[k] lies in [lowest, highest] (NaN never does), for
// k < count <= 64; two compares at a time where SSE2 is there.
std::uint64_t screen(const double* values, int count, double lowest, double highest) {
    std::uint64_t in_range = 0;
    int k = 0;
#if defined(__SSE2__)
    const __m128d low = _mm_set1_pd(lowest);
    const __m128d high = _mm_set1_pd(highest);
    const auto pair = [&](int at) {
        const __m128d x = _mm_loadu_pd(values + at);
        return static_cast<unsigned>(_mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(x, low), _mm_cmple_pd(x, high))));
    };
    for (; k + 8 <= count; k += 8) {
        const unsigned bits = pair(k) | pair(k + 2) << 2 | pair(k + 4) << 4 | pair(k + 6) << 6;
        in_range |= static_cast<std::uint64_t>(bits) << k;
    }
#endif
    for (; k < count; ++k) {
        in_range |= static_cast<std::uint64_t>((values[k] >= lowest) & (values[k] <= highest)) << k;
    }
    return in_range;
}

// Gathers the present ratings of buckets [first, last) in rater-major order,
// bucket b's next one to records[next[b - first]++ - plan.start[first]].
// Every chunk reads the whole block, so each group of 64 values is first
// screened against the chunk's value range without a branch per value; the
// few in range (a chunk is a small share of the ratings) are then placed by
// their keys, which also settles -0 against +0, equal as values.
void gather_chunk(const RatingBlock& block, const SortPlan& plan, std::size_t first, std::size_t last,
                  std::size_t* next, SortedRating* records) {
    constexpr Eigen::Index kScreened = 64;
    const std::size_t offset = plan.start[first];
    const std::size_t span = last - first;
    const double lowest = plan.bucket_low(first);
    const double highest = plan.bucket_high(last - 1);
    const Eigen::Index n = block.rows();
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        const double* column = block.col(a).data();
        for (Eigen::Index i0 = 0; i0 < n; i0 += kScreened) {
            const int m = static_cast<int>(std::min(kScreened, n - i0));
            std::uint64_t in_range = screen(column + i0, m, lowest, highest);
            for (; in_range != 0; in_range &= in_range - 1) {
                const Eigen::Index i = i0 + __builtin_ctzll(in_range);
                const std::uint64_t key = order_key(column[i]);
                const std::size_t b = plan.top(key) - first;
                if (b < span) records[next[b]++ - offset] = SortedRating{key, static_cast<int>(i), static_cast<int>(a)};
            }
        }
    }
}

// Calls walk(records, count, next_lowest) with the sorted ratings chunk by
// chunk, next_lowest a value no rating of the later chunks is below (+inf
// after the last). The walk returns how many leading records it is done
// with; the rest are handed to it again, followed by the next chunk.
template <class Walk>
void walk_sorted(const RatingBlock& block, const SortPlan& plan, std::size_t chunk, Walk&& walk) {
    std::unique_ptr<SortedRating[]> held;
    std::size_t room = 0;
    std::unique_ptr<SortedRating[]> scratch;
    std::vector<std::size_t> next;
    // Chunk c holds the buckets [ends[c], ends[c + 1]).
    std::vector<std::size_t> ends{0};
    std::size_t fullest = 0;
    while (ends.back() < plan.buckets()) {
        const std::size_t first = ends.back();
        std::size_t last = first + 1;
        while (last < plan.buckets() && plan.start[last + 1] - plan.start[first] <= chunk) ++last;
        fullest = std::max(fullest, plan.start[last] - plan.start[first]);
        ends.push_back(last);
    }
    std::size_t kept = 0;
    for (std::size_t c = 0; c + 1 < ends.size(); ++c) {
        const std::size_t first = ends[c];
        const std::size_t last = ends[c + 1];
        const std::size_t size = plan.start[last] - plan.start[first];
        const std::size_t count = kept + size;
        if (room < count) {
            // Room for what a later chunk carries in; what is kept moves over.
            const std::size_t wanted = std::max(count, fullest) + fullest / 8;
            require_memory(wanted, sizeof(SortedRating));
            std::unique_ptr<SortedRating[]> larger(new SortedRating[wanted]);
            std::copy(held.get(), held.get() + kept, larger.get());
            held = std::move(larger);
            room = wanted;
        }
        SortedRating* const records = held.get() + kept;
        next.assign(plan.start.begin() + static_cast<std::ptrdiff_t>(first),
                    plan.start.begin() + static_cast<std::ptrdiff_t>(last));
        gather_chunk(block, plan, first, last, next.data(), records);
        poll_interrupt(static_cast<std::uint64_t>(block.size()));
        sort_buckets(plan, first, last, records, scratch);
        const double next_lowest =
            last == plan.buckets() ? std::numeric_limits<double>::infinity() : plan.bucket_low(last);
        const std::size_t done = walk(static_cast<const SortedRating*>(held.get()), count, next_lowest);
        std::copy(held.get() + done, held.get() + count, held.get());
        kept = count - done;
    }
}

// The ratings' scale about the start of the median's bucket.
RatingScale middle_scale(const SortPlan& plan) {
    ValueSpan span;
    span.note(key_value(plan.lowest));
    span.note(key_value(plan.highest));
    return span.scale_about(bucket_low_at(plan, plan.size / 2));
}

// Absolute differences and mismatches in one pass over the ratings sorted by
// value, `chunk` ratings sorted at a time; each rating goes to
// sink(subject, weight, sums). Ratings in value order reach subjects all
// over the per-subject sums, a cache miss each at large n, so the walk calls
// touch(subject) for the rating kAhead places on, whose sums the sink then
// finds at hand.
template <class Sink, class Touch>
void add_sorted_sums(const RatingBlock& block, const Eigen::VectorXd& u, double scale, double half_unit,
                     loss::PairRoute form, std::size_t chunk, Sink&& sink, Touch&& touch) {
    constexpr std::size_t kAhead = 32;
    const SortPlan plan = plan_sort(block);
    const std::size_t N = plan.size;
    if (N == 0 || (form == loss::PairRoute::absolute && !(key_value(plan.highest) > key_value(plan.lowest)))) {
        return;  // as for the squared sums, ratings without spread add nothing
    }
    const int R = static_cast<int>(u.size());
    // Differences are taken from a middle value (where the median's bucket
    // begins) to keep the weighted sums small, in standardized values so that
    // they neither overflow nor carry the ratings' unit. The mismatch reads
    // the ratings themselves.
    const RatingScale standard = form == loss::PairRoute::absolute ? middle_scale(plan) : RatingScale{};
    const auto standardize = standard.by_product();
    std::vector<double> rater_sum(static_cast<std::size_t>(R), 0.0);
    if (form == loss::PairRoute::absolute) {
        for (Eigen::Index a = 0; a < R; ++a) {
            rater_sum[static_cast<std::size_t>(a)] = fold_column(block, a, 0.0, [&standardize](double sum, double x, bool present) {
                return sum + (present ? standardize(x) : 0.0);
            });
        }
    }
    RaterTree<2> everything(static_cast<std::size_t>(R));
    for (int a = 0; a < R; ++a) {
        const auto count = static_cast<double>(plan.rater_count[static_cast<std::size_t>(a)]);
        everything.insert(a, {u[a] * count, u[a] * rater_sum[static_cast<std::size_t>(a)]});
    }
    std::vector<std::array<ByRater, 2>> totals(static_cast<std::size_t>(R));
    for (int a = 0; a < R; ++a) totals[static_cast<std::size_t>(a)] = split(everything, a);

    if (form == loss::PairRoute::absolute) {
        // Over a set: sum of w |z - y| = z (2 W_below - W) + (S - 2 S_below).
        auto distance = [](double z, double w_below, double w, double s_below, double s) {
            return z * (2.0 * w_below - w) + (s - 2.0 * s_below);
        };
        const double unit = scale * unit_ratio(standard, half_unit, 1);
        RaterTree<2> below(static_cast<std::size_t>(R));
        walk_sorted(block, plan, chunk, [&](const SortedRating* sorted, std::size_t count, double) {
            poll_interrupt(count);
            for (std::size_t e = 0; e < count; ++e) {
                if (e + kAhead < count) touch(sorted[e + kAhead].subject);
                const SortedRating& s = sorted[e];
                const int a = s.rater;
                const double x = standardize(key_value(s.key));
                const std::array<ByRater, 2> b = split(below, a);
                const ByRater& wb = b[kWeight];
                const ByRater& sb = b[kSum];
                const ByRater& wt = totals[static_cast<std::size_t>(a)][kWeight];
                const ByRater& st = totals[static_cast<std::size_t>(a)][kSum];
                sink(s.subject, unit * u[a],
                     LossSums{distance(x, wb.later, wt.later, sb.later, st.later),
                              distance(x, wb.earlier, wt.earlier, sb.earlier, st.earlier),
                              distance(x, wb.all, wt.all, sb.all, st.all)});
                below.insert(a, {u[a], u[a] * x});
            }
            return count;
        });
        return;
    }

    // Mismatch: a rating differs from all ratings but those within the
    // tolerance of it, its window. Every rating is first charged as if its
    // window held it alone, down the block's columns so that the subjects'
    // sums are met in order; the walk then takes off the rest of each window
    // that holds more, and only ratings among ties reach their subjects' sums
    // out of order.
    for (int a = 0; a < R; ++a) {
        const ByRater& wt = totals[static_cast<std::size_t>(a)][kWeight];
        const LossSums alone{wt.later, wt.earlier, wt.all - u[a]};
        const double w = scale * u[a];
        poll_interrupt(static_cast<std::uint64_t>(block.rows()));
        fold_column(block, a, 0, [&](int i, double, bool present) {
            // Adding nothing for a missing rating costs less than a mispredicted branch.
            sink(i, present ? w : 0.0, alone);
            return i + 1;
        });
    }
    constexpr std::size_t kScannedWindow = 8;
    // The window [low, high) of held positions only moves up with the rating;
    // a rating whose window may reach into the next chunk waits for it.
    // The ratings before the window and before its end, by rater, kept only
    // from the first wide window on: without ties the trees are never read.
    RaterTree<1> before_window(static_cast<std::size_t>(R));
    RaterTree<1> window_end(static_cast<std::size_t>(R));
    bool filling = false;
    std::size_t low = 0;
    std::size_t high = 0;
    std::size_t p = 0;
    // A wide window (ties) is read from the trees once per rater while it stays.
    std::vector<ByRater> wide(static_cast<std::size_t>(R));
    std::vector<std::size_t> wide_read(static_cast<std::size_t>(R), 0);
    std::size_t wide_window = 1;
    std::size_t wide_low = 0;
    std::size_t wide_high = 0;
    walk_sorted(block, plan, chunk, [&](const SortedRating* sorted, std::size_t count, double next_lowest) {
        poll_interrupt(count - p);
        const auto tied_to_next = [sorted](std::size_t e) {
            return key_value(sorted[e + 1].key) - key_value(sorted[e].key) < kRatingTie;
        };
        for (; p < count; ++p) {
            const std::size_t ahead = p + kAhead;
            if (ahead + 1 < count && (tied_to_next(ahead - 1) || tied_to_next(ahead))) touch(sorted[ahead].subject);
            const SortedRating& s = sorted[p];
            const double x = key_value(s.key);
            for (; high < count && key_value(sorted[high].key) - x < kRatingTie; ++high) {
                if (filling) window_end.insert(sorted[high].rater, {u[sorted[high].rater]});
            }
            if (high == count && next_lowest - x < kRatingTie) {
                break;
            }
            for (; x - key_value(sorted[low].key) >= kRatingTie; ++low) {
                if (filling) before_window.insert(sorted[low].rater, {u[sorted[low].rater]});
            }
            if (high - low == 1) {
                continue;  // the rating alone, as charged already
            }
            const int a = s.rater;
            // The rest of the window. A narrow one is cheaper to read directly
            // than through the trees.
            ByRater others{0.0, 0.0, 0.0};
            if (high - low <= kScannedWindow) {
                for (std::size_t e = low; e < high; ++e) {
                    const int b = sorted[e].rater;
                    const double weight = e == p ? 0.0 : u[b];
                    others.all += weight;
                    others.later += b > a ? weight : 0.0;
                    others.earlier += b < a ? weight : 0.0;
                }
            } else {
                if (!filling) {
                    // Both trees start here, empty: the window is all they differ by.
                    for (std::size_t e = low; e < high; ++e) window_end.insert(sorted[e].rater, {u[sorted[e].rater]});
                    filling = true;
                }
                if (low != wide_low || high != wide_high) {
                    ++wide_window;
                    wide_low = low;
                    wide_high = high;
                }
                ByRater& cached = wide[static_cast<std::size_t>(a)];
                if (wide_read[static_cast<std::size_t>(a)] != wide_window) {
                    wide_read[static_cast<std::size_t>(a)] = wide_window;
                    const ByRater upto_high = split(window_end, a)[kWeight];
                    const ByRater upto_low = split(before_window, a)[kWeight];
                    cached = {upto_high.later - upto_low.later, upto_high.earlier - upto_low.earlier,
                              upto_high.all - upto_low.all - u[a]};
                }
                others = cached;
            }
            sink(s.subject, scale * u[a], LossSums{-others.later, -others.earlier, -others.all});
        }
        if (p == count) {
            // Every later rating is beyond the tolerance of all held here, so
            // they leave the window now rather than wait in the next chunk.
            for (; low < count; ++low) {
                if (filling) before_window.insert(sorted[low].rater, {u[sorted[low].rater]});
            }
        }
        const std::size_t done = low;
        low -= done;
        high -= done;
        p -= done;
        // Positions move with the records: the next wide window is read anew.
        ++wide_window;
        return done;
    });
}

}  // namespace

Eigen::VectorXd rating_counts(const RatingBlock& block) {
    Eigen::VectorXd counts(block.cols());
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        poll_interrupt(static_cast<std::uint64_t>(block.rows()));
        Eigen::Index count = 0;
        for (Eigen::Index i = 0; i < block.rows(); ++i) count += is_present(block(i, a)) ? 1 : 0;
        counts[a] = static_cast<double>(count);
    }
    return counts;
}

RaterMass rater_mass(const Eigen::VectorXd& rater_weights, const Eigen::VectorXd& counts) {
    const Eigen::Index R = rater_weights.size();
    const Eigen::VectorXd mass = rater_weights.cwiseProduct(counts);
    RaterMass m{Eigen::VectorXd(R), Eigen::VectorXd(R), Eigen::VectorXd(R), mass.sum(), 0.0};
    double earlier = 0.0;
    for (Eigen::Index a = 0; a < R; ++a) {
        m.later[a] = m.all - earlier - mass[a];
        m.earlier[a] = earlier;
        m.paired[a] = rater_weights[a] * (m.later[a] + earlier);
        m.specific_total += mass[a] * m.later[a];
        earlier += mass[a];
    }
    return m;
}

void add_weight_sums(const RatingBlock& block, const Eigen::VectorXd& rater_weights, double scale,
                     ChanceMoments& moments) {
    const RaterMass mass = rater_mass(rater_weights, rating_counts(block));
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        const double w = scale * rater_weights[a];
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            if (is_present(block(i, a))) {
                add_rating(moments.specific_weight, i, w * mass.later[a], w * mass.earlier[a]);
                add_rating(moments.pooled_weight, i, w * mass.all, w * mass.all);
            }
        }
    }
}

SubjectLossTotals add_loss_sums_by_subject(const RatingBlock& block, const Eigen::VectorXd& rater_weights,
                                           double scale, loss::PairRoute form, double half_unit,
                                           Eigen::Ref<Eigen::VectorXd> specific, Eigen::Ref<Eigen::VectorXd> pooled,
                                           std::size_t chunk) {
    SubjectLossTotals totals;
    const auto sink = [&](int subject, double weight, const LossSums& sums) {
        specific[subject] += weight * (sums.later + sums.earlier);
        pooled[subject] += weight * sums.all;
        totals.specific += weight * sums.later;
        totals.pooled += weight * sums.all;
    };
    if (form == loss::PairRoute::tied) {
        return totals;
    }
    if (form == loss::PairRoute::squared) {
        add_squared_sums(block, rater_weights, scale, half_unit, sink);
    } else {
        add_sorted_sums(block, rater_weights, scale, half_unit, form, chunk, sink, [&](int subject) {
            __builtin_prefetch(&specific[subject], 1);
            __builtin_prefetch(&pooled[subject], 1);
        });
    }
    return totals;
}

SubjectRatings collect_subject_ratings(const RatingBlock& block,
                                       const Eigen::VectorXd& rater_weights) {
    SubjectRatings s;
    s.start.reserve(static_cast<std::size_t>(block.rows()) + 1);
    s.start.push_back(0);
    for (Eigen::Index i = 0; i < block.rows(); ++i) {
        for (Eigen::Index a = 0; a < block.cols(); ++a) {
            if (is_present(block(i, a))) {
                s.rater.push_back(static_cast<int>(a));
                s.value.push_back(block(i, a));
                s.weight.push_back(rater_weights[a]);
            }
        }
        s.start.push_back(static_cast<std::ptrdiff_t>(s.value.size()));
    }
    return s;
}

}  // namespace zentroval::detail
