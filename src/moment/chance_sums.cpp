#include "moment/chance_sums.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>

#include "core/thresholds.h"

namespace zentroval::detail {

ChanceMoments::ChanceMoments(int n)
    : specific_loss(n), specific_weight(n), pooled_loss(n), pooled_weight(n) {}

namespace {

// Present ratings of a block, rater by rater.
struct RaterRatings {
    std::vector<int> subject;
    std::vector<int> rater;
    std::vector<double> value;
    std::vector<std::ptrdiff_t> start;  // R + 1 offsets
};

RaterRatings collect_rater_ratings(const RatingBlock& block) {
    const Eigen::Index present = block.unaryExpr([](double x) { return is_present(x) ? 1 : 0; })
                                     .template cast<Eigen::Index>()
                                     .sum();
    RaterRatings r;
    r.subject.reserve(static_cast<std::size_t>(present));
    r.rater.reserve(static_cast<std::size_t>(present));
    r.value.reserve(static_cast<std::size_t>(present));
    r.start.reserve(static_cast<std::size_t>(block.cols()) + 1);
    r.start.push_back(0);
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            if (is_present(block(i, a))) {
                r.subject.push_back(static_cast<int>(i));
                r.rater.push_back(static_cast<int>(a));
                r.value.push_back(block(i, a));
            }
        }
        r.start.push_back(static_cast<std::ptrdiff_t>(r.value.size()));
    }
    return r;
}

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

void add_loss_sums_of_rating(ChanceMoments& moments, int subject, double weight,
                             const LossSums& sums) {
    add_rating(moments.specific_loss, subject, weight * sums.later, weight * sums.earlier);
    add_rating(moments.pooled_loss, subject, weight * sums.all, weight * sums.all);
}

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

void add_squared_sums(const RaterRatings& r, const Eigen::VectorXd& u, double scale,
                      ChanceMoments& moments) {
    const std::size_t R = static_cast<std::size_t>(u.size());
    // Deviations from one of the ratings: the means and squares then carry
    // rounding of the order of the spread, not of the ratings' magnitude.
    const double centre = r.value.front();
    std::vector<Spread> own(R);
    for (std::size_t a = 0; a < R; ++a) {
        const std::ptrdiff_t begin = r.start[a];
        const std::ptrdiff_t end = r.start[a + 1];
        if (end == begin) {
            continue;
        }
        double sum = 0.0;
        for (std::ptrdiff_t e = begin; e < end; ++e) sum += r.value[e] - centre;
        const double count = static_cast<double>(end - begin);
        const double mean = sum / count;
        double squares = 0.0;
        for (std::ptrdiff_t e = begin; e < end; ++e) {
            const double d = (r.value[e] - centre) - mean;
            squares += d * d;
        }
        const double w = u[static_cast<Eigen::Index>(a)];
        own[a] = Spread{w * count, mean, w * squares};
    }
    std::vector<Spread> later(R);
    std::vector<Spread> earlier(R);
    for (std::size_t a = R; a-- > 1;) later[a - 1] = merge(own[a], later[a]);
    for (std::size_t a = 1; a < R; ++a) earlier[a] = merge(earlier[a - 1], own[a - 1]);
    const Spread all = merge(earlier[R - 1], own[R - 1]);
    for (std::size_t a = 0; a < R; ++a) {
        const double w = scale * u[static_cast<Eigen::Index>(a)];
        for (std::ptrdiff_t e = r.start[a]; e < r.start[a + 1]; ++e) {
            const double x = r.value[e] - centre;
            add_loss_sums_of_rating(moments, r.subject[e], w,
                                    {squared_distance_sum(later[a], x),
                                     squared_distance_sum(earlier[a], x),
                                     squared_distance_sum(all, x)});
        }
    }
}

// Weights and weighted values of the ratings inserted so far, summed over
// ranges of raters (a Fenwick tree over rater indices).
struct RaterTree {
    std::vector<double> weight;
    std::vector<double> sum;

    explicit RaterTree(std::size_t raters) : weight(raters + 1, 0.0), sum(raters + 1, 0.0) {}

    void insert(int rater, double w, double z) {
        for (std::size_t k = static_cast<std::size_t>(rater) + 1; k < weight.size(); k += k & (~k + 1)) {
            weight[k] += w;
            sum[k] += w * z;
        }
    }

    // Totals over the raters before `end`.
    std::pair<double, double> before(int end) const {
        double w = 0.0;
        double s = 0.0;
        for (std::size_t k = static_cast<std::size_t>(end); k > 0; k -= k & (~k + 1)) {
            w += weight[k];
            s += sum[k];
        }
        return {w, s};
    }
};

// A total over the raters after a given rater, over those before it, and over all.
struct ByRater {
    double later;
    double earlier;
    double all;
};

struct RaterSplit {
    ByRater weight;
    ByRater sum;
};

RaterSplit split(const RaterTree& tree, int rater, int raters) {
    const auto [w_before, s_before] = tree.before(rater);
    const auto [w_up_to, s_up_to] = tree.before(rater + 1);
    const auto [w_all, s_all] = tree.before(raters);
    return {{w_all - w_up_to, w_before, w_all}, {s_all - s_up_to, s_before, s_all}};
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
    return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

double key_value(std::uint64_t key) {
    const std::uint64_t bits = (key & kSignBit) != 0 ? key & ~kSignBit : ~key;
    double x = 0.0;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Present ratings of a block in ascending value: a stable least-significant-
// digit radix sort of the keys, passes whose digit is the same everywhere
// skipped. Equal values keep rater-major order.
std::vector<SortedRating> sorted_ratings(const RatingBlock& block) {
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
    std::vector<std::size_t> counts(kDigits * kBuckets, 0);
    std::size_t N = 0;
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            N += is_present(block(i, a)) ? 1 : 0;
        }
    }
    std::vector<SortedRating> sorted;
    if (N == 0) {
        return sorted;
    }
    sorted.reserve(N);
    for (Eigen::Index a = 0; a < block.cols(); ++a) {
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            const double x = block(i, a);
            if (is_present(x)) {
                const std::uint64_t key = order_key(x);
                sorted.push_back({key, static_cast<int>(i), static_cast<int>(a)});
                for (int d = 0; d < kDigits; ++d) {
                    ++counts[d * kBuckets + ((key >> (d * kDigitBits)) & (kBuckets - 1))];
                }
            }
        }
    }
    // Default-initialised, so that no pass writes the buffer before the scatter.
    std::unique_ptr<SortedRating[]> buffer;
    SortedRating* from = sorted.data();
    SortedRating* to = nullptr;
    for (int d = 0; d < kDigits; ++d) {
        std::size_t* count = counts.data() + d * kBuckets;
        const std::uint64_t first = (from[0].key >> (d * kDigitBits)) & (kBuckets - 1);
        if (count[first] == N) {
            continue;
        }
        if (!buffer) {
            buffer.reset(new SortedRating[N]);
            to = buffer.get();
        }
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (std::size_t e = 0; e < N; ++e) {
            to[count[(from[e].key >> (d * kDigitBits)) & (kBuckets - 1)]++] = from[e];
        }
        std::swap(from, to);
    }
    if (from != sorted.data()) {
        std::copy(from, from + N, sorted.data());
    }
    return sorted;
}

// Per subject, the sums of its ratings as they come in value order: held side
// by side so that each rating touches one place, and added to the moments in
// subject order at the end.
struct SubjectLossSums {
    double later = 0.0;
    double earlier = 0.0;
    double all = 0.0;
};

void add_subject_sums(const std::vector<SubjectLossSums>& sums, ChanceMoments& moments) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const SubjectLossSums& s = sums[i];
        add_rating(moments.specific_loss, static_cast<Eigen::Index>(i), s.later, s.earlier);
        add_rating(moments.pooled_loss, static_cast<Eigen::Index>(i), s.all, s.all);
    }
}

void add_to_subject(SubjectLossSums& sums, double weight, const LossSums& rating) {
    sums.later += weight * rating.later;
    sums.earlier += weight * rating.earlier;
    sums.all += weight * rating.all;
}

// Absolute differences and mismatches in one pass over the ratings sorted by value.
void add_sorted_sums(const RatingBlock& block, const Eigen::VectorXd& u, double scale,
                     PairForm form, ChanceMoments& moments) {
    const std::vector<SortedRating> sorted = sorted_ratings(block);
    const std::size_t N = sorted.size();
    if (N == 0) {
        return;
    }
    const int R = static_cast<int>(u.size());
    std::vector<SubjectLossSums> subject_sums(static_cast<std::size_t>(block.rows()));
    // Differences are taken from a middle value to keep the weighted sums small.
    const double centre = key_value(sorted[N / 2].key);

    RaterTree everything(static_cast<std::size_t>(R));
    for (const SortedRating& s : sorted) {
        everything.insert(s.rater, u[s.rater], key_value(s.key) - centre);
    }
    std::vector<RaterSplit> totals(static_cast<std::size_t>(R));
    for (int a = 0; a < R; ++a) totals[static_cast<std::size_t>(a)] = split(everything, a, R);

    if (form == PairForm::absolute) {
        // Over a set: sum of w |z - y| = z (2 W_below - W) + (S - 2 S_below).
        auto distance = [](double z, double w_below, double w, double s_below, double s) {
            return z * (2.0 * w_below - w) + (s - 2.0 * s_below);
        };
        RaterTree below(static_cast<std::size_t>(R));
        for (const SortedRating& s : sorted) {
            const int a = s.rater;
            const double z = key_value(s.key) - centre;
            const RaterSplit b = split(below, a, R);
            const ByRater& wb = b.weight;
            const ByRater& sb = b.sum;
            const ByRater& wt = totals[static_cast<std::size_t>(a)].weight;
            const ByRater& st = totals[static_cast<std::size_t>(a)].sum;
            add_to_subject(subject_sums[static_cast<std::size_t>(s.subject)], scale * u[a],
                           {distance(z, wb.later, wt.later, sb.later, st.later),
                            distance(z, wb.earlier, wt.earlier, sb.earlier, st.earlier),
                            distance(z, wb.all, wt.all, sb.all, st.all)});
            below.insert(a, u[a], z);
        }
        add_subject_sums(subject_sums, moments);
        return;
    }

    // Mismatch: everything outside the window of ratings within the tolerance.
    // The window [low, high) of sorted positions only moves up with p.
    RaterTree before_window(static_cast<std::size_t>(R));
    RaterTree window_end(static_cast<std::size_t>(R));
    std::size_t low = 0;
    std::size_t high = 0;
    for (const SortedRating& s : sorted) {
        const double x = key_value(s.key);
        for (; high < N && key_value(sorted[high].key) - x < kRatingTie; ++high) {
            window_end.insert(sorted[high].rater, u[sorted[high].rater], 0.0);
        }
        for (; x - key_value(sorted[low].key) >= kRatingTie; ++low) {
            before_window.insert(sorted[low].rater, u[sorted[low].rater], 0.0);
        }
        const int a = s.rater;
        const ByRater upto_high = split(window_end, a, R).weight;
        const ByRater upto_low = split(before_window, a, R).weight;
        const ByRater& wt = totals[static_cast<std::size_t>(a)].weight;
        add_to_subject(subject_sums[static_cast<std::size_t>(s.subject)], scale * u[a],
                       {wt.later - (upto_high.later - upto_low.later),
                        wt.earlier - (upto_high.earlier - upto_low.earlier),
                        wt.all - (upto_high.all - upto_low.all)});
    }
    add_subject_sums(subject_sums, moments);
}

}  // namespace

void add_weight_sums(const RatingBlock& block, const Eigen::VectorXd& rater_weights, double scale,
                     ChanceMoments& moments) {
    const Eigen::Index R = block.cols();
    Eigen::VectorXd mass(R);
    for (Eigen::Index a = 0; a < R; ++a) {
        Eigen::Index count = 0;
        for (Eigen::Index i = 0; i < block.rows(); ++i) count += is_present(block(i, a)) ? 1 : 0;
        mass[a] = rater_weights[a] * static_cast<double>(count);
    }
    const double all = mass.sum();
    double earlier = 0.0;
    for (Eigen::Index a = 0; a < R; ++a) {
        const double later = all - earlier - mass[a];
        const double w = scale * rater_weights[a];
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            if (is_present(block(i, a))) {
                add_rating(moments.specific_weight, i, w * later, w * earlier);
                add_rating(moments.pooled_weight, i, w * all, w * all);
            }
        }
        earlier += mass[a];
    }
}

void add_loss_sums(const RatingBlock& block, const Eigen::VectorXd& rater_weights, double scale,
                   PairForm form, double factor, ChanceMoments& moments) {
    if (form != PairForm::squared) {
        add_sorted_sums(block, rater_weights, scale * factor, form, moments);
        return;
    }
    const RaterRatings r = collect_rater_ratings(block);
    if (!r.value.empty()) {
        add_squared_sums(r, rater_weights, scale * factor, moments);
    }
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
