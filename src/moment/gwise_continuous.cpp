#include "moment/gwise_continuous.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/thresholds.h"
#include "core/tuple_observation.h"
#include "moment/delta_method.h"
#include "moment/gwise_enumeration.h"
#include "moment/gwise_moments.h"
#include "moment/rating_scale.h"

namespace zentroval {

namespace {

using detail::RaterList;
using Ratings = Eigen::Ref<const Eigen::MatrixXd>;

bool present(double x) { return std::isfinite(x); }

// The ratings a distance is evaluated on: the given ones, or a standardized
// copy (missing ratings kept as they are), so that the sums of a distance
// that grows with the ratings' unit neither overflow nor meet the chance
// threshold differently in another unit.
struct DistanceRatings {
    Eigen::MatrixXd standardized;
    Ratings ratings;

    DistanceRatings(const Ratings& given, const loss::GwiseContinuousDistance& distance)
        : standardized(distance.standardized ? standardize(given) : Eigen::MatrixXd()),
          ratings(distance.standardized ? Ratings(standardized) : given) {}

    static Eigen::MatrixXd standardize(const Ratings& given) {
        const detail::RatingScale scale = detail::span_of(given).scale();
        return given.unaryExpr([&scale](double x) { return present(x) ? scale.standardized(x) : x; });
    }
};

Check require_continuous_shape(const Ratings& ratings,
                               const loss::GwiseContinuousDistance& distance,
                               const GwiseOptions& options) {
    if (const Check bad = detail::require_gwise_shape(ratings.rows(), ratings.cols(), options)) {
        return bad;
    }
    if (distance.kernel == nullptr) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// The two rater lists of the chance terms, after their lengths pass the budget.
Check require_rater_lists_within(int R, int g, std::int64_t max_tuples) {
    if (const Check over = detail::require_combinations_within(R, g, max_tuples)) {
        return over;
    }
    return detail::require_power_within(R, g, max_tuples);
}

// R^g, exact in a double once the budget bounded it.
double rater_tuple_count(int R, int g) { return std::pow(static_cast<double>(R), g); }

// Distance of the ratings at subject rows[k] by rater raters[k]; false when
// one of them is missing.
bool tuple_distance(const Ratings& ratings, const int* rows, const RaterList& raters,
                    const loss::GwiseContinuousDistance& distance, std::vector<double>& values,
                    double& out) {
    const int g = static_cast<int>(raters.size());
    for (int k = 0; k < g; ++k) {
        values[static_cast<std::size_t>(k)] =
            ratings(rows[k], raters[static_cast<std::size_t>(k)]);
        if (!present(values[static_cast<std::size_t>(k)])) {
            return false;
        }
    }
    out = distance.kernel(values.data(), g);
    return true;
}

// Weighted chance V-statistics: means over the n^g subject tuples of, in
// order, the weighted distance and the weight summed over the rater subsets,
// then the same over the rater tuples; per subject, the sums over positions
// of their first-order projections (the subject means are g times the
// totals); per rater, the sums over subjects of the projections that reach a
// subject through that rater's rating, kept only when asked for (the IPW
// influence centres on them; the complete-data one does not read them).
enum ChanceColumn : int {
    kSubsetDistance = 0,
    kSubsetWeight = 1,
    kTupleDistance = 2,
    kTupleWeight = 3,
};

struct ChanceInput {
    const Ratings& ratings;
    const loss::GwiseContinuousDistance& distance;
    const Eigen::VectorXd& w;
    int g;
    bool by_rater;
};

struct ChanceSums {
    Eigen::Vector4d totals;
    Eigen::MatrixXd per_subject;
    Eigen::MatrixXd by_rater;  // R by 4, or empty when not asked for

    explicit ChanceSums(const ChanceInput& in)
        : totals(Eigen::Vector4d::Zero()),
          per_subject(Eigen::MatrixXd::Zero(in.ratings.rows(), 4)),
          by_rater(Eigen::MatrixXd::Zero(in.by_rater ? in.ratings.cols() : 0, 4)) {}

    void add(Eigen::Index subject, int rater, int column, double value) {
        per_subject(subject, column) += value;
        if (by_rater.rows() != 0) {
            by_rater(rater, column) += value;
        }
    }

    void divide(double per_subject_tuples, double n) {
        totals /= per_subject_tuples * n;
        per_subject /= per_subject_tuples;
        by_rater /= per_subject_tuples;
    }
};

double weight_product(const RaterList& raters, const Eigen::VectorXd& w) {
    double omega = 1.0;
    for (int rater : raters) {
        omega *= w[rater];
    }
    return omega;
}

ChanceSums enumerate_chance(const ChanceInput& in) {
    const auto n = static_cast<int>(in.ratings.rows());
    const auto R = static_cast<int>(in.ratings.cols());
    const int g = in.g;
    ChanceSums out(in);
    std::vector<double> values(static_cast<std::size_t>(g));
    // The rater shares are summed tuple by tuple, then per first subject,
    // before they join the totals, so that no sum runs over every term.
    Eigen::MatrixXd tuple_share = Eigen::MatrixXd::Zero(out.by_rater.rows(), 4);
    Eigen::MatrixXd block_share = tuple_share;
    RaterList c(static_cast<std::size_t>(g));
    RaterList rho(static_cast<std::size_t>(g));
    const auto accumulate_weighted_subject_tuple = [&](const std::vector<int>& t) {
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        double distance_value = 0.0;
        const auto add = [&](const RaterList& raters, int column) {
            poll_interrupt(static_cast<std::uint64_t>(g));
            if (tuple_distance(in.ratings, t.data(), raters, in.distance, values, distance_value)) {
                const double omega = weight_product(raters, in.w);
                sums[column] += omega * distance_value;
                sums[column + 1] += omega;
                if (!in.by_rater) {
                    return;
                }
                for (const int rater : raters) {
                    tuple_share(rater, column) += omega * distance_value;
                    tuple_share(rater, column + 1) += omega;
                }
            }
        };
        std::iota(c.begin(), c.end(), 0);
        do {
            add(c, kSubsetDistance);
        } while (detail::next_combination(R, c));
        std::fill(rho.begin(), rho.end(), 0);
        do {
            add(rho, kTupleDistance);
        } while (detail::next_tuple(R, rho));
        block_share += tuple_share;
        tuple_share.setZero();
        for (int column = 0; column < 4; ++column) {
            out.totals[column] += sums[column];
            for (int k = 0; k < g; ++k) {
                out.per_subject(t[static_cast<std::size_t>(k)], column) += sums[column];
            }
        }
    };
    std::vector<int> t(static_cast<std::size_t>(g));
    double per_subject_tuples = 1.0;
    for (int k = 1; k < g; ++k) {
        per_subject_tuples *= n;
    }
    for (int i = 0; i < n; ++i) {
        t[0] = i;
        detail::enumerate_subject_tuples(n, g, 1, t, accumulate_weighted_subject_tuple);
        out.by_rater += block_share;
        block_share.setZero();
    }
    out.divide(per_subject_tuples, n);
    return out;
}

// The quadratic distance is the population variance of the g values, so
// for independent positions its mean is the variance of the position means
// plus (g - 1)/g^2 times the sum of the position variances, and with one
// position held at y the same with that position's variance dropped and its
// mean replaced by y. Each rater's present ratings give its mean and
// variance; the pooled positions draw from the mixture of the raters. The
// inverse weights make every weighted mean over present ratings a plain one.
ChanceSums quadratic_chance(const ChanceInput& in) {
    const auto n = static_cast<int>(in.ratings.rows());
    const auto R = static_cast<int>(in.ratings.cols());
    const int g = in.g;
    const double spread = (g - 1.0) / (static_cast<double>(g) * g);

    Eigen::VectorXd mean(R), variance(R);
    for (int r = 0; r < R; ++r) {
        double sum = 0.0, count = 0.0;
        for (int i = 0; i < n; ++i) {
            if (present(in.ratings(i, r))) {
                sum += in.ratings(i, r);
                count += 1.0;
            }
        }
        mean[r] = sum / count;
        double squares = 0.0;
        for (int i = 0; i < n; ++i) {
            if (present(in.ratings(i, r))) {
                squares += (in.ratings(i, r) - mean[r]) * (in.ratings(i, r) - mean[r]);
            }
        }
        variance[r] = squares / count;
    }
    const double grand_mean = mean.mean();
    const double mixture_variance =
        (variance.array() + (mean.array() - grand_mean).square()).mean();
    const double rater_tuples = rater_tuple_count(R, g);

    ChanceSums out(in);
    std::vector<double> means(static_cast<std::size_t>(g));
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        double variance_sum = 0.0;
        for (int k = 0; k < g; ++k) {
            means[static_cast<std::size_t>(k)] = mean[c[static_cast<std::size_t>(k)]];
            variance_sum += variance[c[static_cast<std::size_t>(k)]];
        }
        out.totals[kSubsetDistance] += in.distance.kernel(means.data(), g) + spread * variance_sum;
        out.totals[kSubsetWeight] += 1.0;
        for (int k = 0; k < g; ++k) {
            const int rater = c[static_cast<std::size_t>(k)];
            const double others = spread * (variance_sum - variance[rater]);
            for (int i = 0; i < n; ++i) {
                const double y = in.ratings(i, rater);
                if (present(y)) {
                    means[static_cast<std::size_t>(k)] = y;
                    out.add(i, rater, kSubsetDistance,
                            in.w[rater] * (in.distance.kernel(means.data(), g) + others));
                    out.add(i, rater, kSubsetWeight, in.w[rater]);
                }
            }
            means[static_cast<std::size_t>(k)] = mean[rater];
        }
    });
    out.totals[kTupleDistance] = rater_tuples * (g - 1.0) / g * mixture_variance;
    out.totals[kTupleWeight] = rater_tuples;
    const double share = g * rater_tuples / R;
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < n; ++i) {
            const double y = in.ratings(i, r);
            if (present(y)) {
                const double centred = y - grand_mean;
                out.add(i, r, kTupleDistance,
                        share * in.w[r] *
                            ((g - 1.0) * spread * mixture_variance + spread * centred * centred));
                out.add(i, r, kTupleWeight, share * in.w[r]);
            }
        }
    }
    return out;
}

// Present ratings in ascending value, each with its subject and weight, and
// the running sums of the weights (one entry more than the ratings).
struct SortedValues {
    std::vector<double> value;
    std::vector<int> subject;
    std::vector<double> weight;
    std::vector<int> rater;

    void add(double x, int s, double w, int r) {
        value.push_back(x);
        subject.push_back(s);
        weight.push_back(w);
        rater.push_back(r);
    }

    void sort() {
        std::vector<std::size_t> order(value.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) { return value[a] < value[b]; });
        SortedValues sorted;
        for (const std::size_t e : order) sorted.add(value[e], subject[e], weight[e], rater[e]);
        *this = std::move(sorted);
    }

    // The positions [first, last) of the values within the tie tolerance of
    // y, by the distance's own test |v - y| < tolerance (v - y grows with v).
    std::pair<std::size_t, std::size_t> window(double y) const {
        const auto below = std::partition_point(value.begin(), value.end(),
                                                [y](double v) { return !(std::abs(v - y) < detail::kRatingTie) && v < y; });
        const auto past = std::partition_point(below, value.end(),
                                               [y](double v) { return std::abs(v - y) < detail::kRatingTie; });
        return {static_cast<std::size_t>(below - value.begin()), static_cast<std::size_t>(past - value.begin())};
    }
};

// Running sums of `terms`, so that any window's sum is one difference.
std::vector<double> running_sums(const std::vector<double>& terms) {
    std::vector<double> sums(terms.size() + 1, 0.0);
    for (std::size_t e = 0; e < terms.size(); ++e) sums[e + 1] = sums[e] + terms[e];
    return sums;
}

double window_sum(const std::vector<double>& sums, std::pair<std::size_t, std::size_t> range) {
    return sums[range.second] - sums[range.first];
}

// The Hubert distance is 1 unless every value lies within the tolerance of
// the first position's value. Over independent positions, the weight of the
// tuples that tie with a first value y is the product over the other
// positions of their raters' weighted rating counts within the tolerance of
// y, read from the sorted ratings; the distance sums are the weight sums less
// those. A subject at a later position meets, through its rating z, every
// first value within the tolerance of z.
ChanceSums hubert_chance(const ChanceInput& in) {
    const auto n = static_cast<int>(in.ratings.rows());
    const auto R = static_cast<int>(in.ratings.cols());
    const int g = in.g;
    std::vector<SortedValues> by_rater(static_cast<std::size_t>(R));
    SortedValues pooled;
    Eigen::VectorXd mass = Eigen::VectorXd::Zero(R);
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < n; ++i) {
            const double x = in.ratings(i, r);
            if (present(x)) {
                by_rater[static_cast<std::size_t>(r)].add(x, i, in.w[r], r);
                pooled.add(x, i, in.w[r], r);
                mass[r] += in.w[r];
            }
        }
        by_rater[static_cast<std::size_t>(r)].sort();
    }
    pooled.sort();

    ChanceSums out(in);
    const auto window_weight = [&](int rater, double y) {
        const SortedValues& values = by_rater[static_cast<std::size_t>(rater)];
        const auto range = values.window(y);
        return in.w[rater] * static_cast<double>(range.second - range.first);
    };

    // Rater g-subsets: the distance and its weight.
    std::vector<double> windows(static_cast<std::size_t>(g));
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        const SortedValues& anchors = by_rater[static_cast<std::size_t>(c[0])];
        const std::size_t count = anchors.value.size();
        double weight_total = 1.0;
        for (int k = 0; k < g; ++k) weight_total *= mass[c[static_cast<std::size_t>(k)]];
        out.totals[kSubsetWeight] += weight_total;
        for (int k = 0; k < g; ++k) {
            const int rater = c[static_cast<std::size_t>(k)];
            double others = 1.0;
            for (int m = 0; m < g; ++m) {
                if (m != k) others *= mass[c[static_cast<std::size_t>(m)]];
            }
            for (const int i : by_rater[static_cast<std::size_t>(rater)].subject) {
                out.add(i, rater, kSubsetWeight, in.w[rater] * others);
                out.add(i, rater, kSubsetDistance, in.w[rater] * others);
            }
        }
        out.totals[kSubsetDistance] += weight_total;
        // Tied tuples, first position: weight of each anchor's ties.
        std::vector<std::vector<double>> later(static_cast<std::size_t>(g));
        for (auto& terms : later) terms.assign(count, 0.0);
        for (std::size_t e = 0; e < count; ++e) {
            const double y = anchors.value[e];
            for (int k = 1; k < g; ++k) windows[static_cast<std::size_t>(k)] = window_weight(c[static_cast<std::size_t>(k)], y);
            double tied = anchors.weight[e];
            for (int k = 1; k < g; ++k) tied *= windows[static_cast<std::size_t>(k)];
            out.totals[kSubsetDistance] -= tied;
            out.add(anchors.subject[e], c[0], kSubsetDistance, -tied);
            for (int k = 1; k < g; ++k) {
                double term = anchors.weight[e];
                for (int m = 1; m < g; ++m) {
                    if (m != k) term *= windows[static_cast<std::size_t>(m)];
                }
                later[static_cast<std::size_t>(k)][e] = term;
            }
        }
        // Tied tuples, a later position: the anchors within reach of its rating.
        for (int k = 1; k < g; ++k) {
            const int rater = c[static_cast<std::size_t>(k)];
            const std::vector<double> sums = running_sums(later[static_cast<std::size_t>(k)]);
            const SortedValues& own = by_rater[static_cast<std::size_t>(rater)];
            for (std::size_t e = 0; e < own.value.size(); ++e) {
                out.add(own.subject[e], rater, kSubsetDistance,
                        -own.weight[e] * window_sum(sums, anchors.window(own.value[e])));
            }
        }
    });

    // Rater g-tuples: every position draws from all ratings alike.
    const double all = mass.sum();
    out.totals[kTupleWeight] = std::pow(all, g);
    out.totals[kTupleDistance] = out.totals[kTupleWeight];
    const std::vector<double> pooled_sums = running_sums(pooled.weight);
    std::vector<double> reach(pooled.value.size());
    for (std::size_t e = 0; e < pooled.value.size(); ++e) {
        const double ties = window_sum(pooled_sums, pooled.window(pooled.value[e]));
        const double tied = pooled.weight[e] * std::pow(ties, g - 1);
        out.totals[kTupleDistance] -= tied;
        const int i = pooled.subject[e];
        out.add(i, pooled.rater[e], kTupleWeight, g * pooled.weight[e] * std::pow(all, g - 1));
        out.add(i, pooled.rater[e], kTupleDistance, g * pooled.weight[e] * std::pow(all, g - 1) - tied);
        reach[e] = pooled.weight[e] * std::pow(ties, g - 2);
    }
    const std::vector<double> reach_sums = running_sums(reach);
    for (std::size_t e = 0; e < pooled.value.size(); ++e) {
        out.add(pooled.subject[e], pooled.rater[e], kTupleDistance,
                -(g - 1.0) * pooled.weight[e] * window_sum(reach_sums, pooled.window(pooled.value[e])));
    }

    double per_subject_tuples = 1.0;
    for (int k = 1; k < g; ++k) per_subject_tuples *= n;
    out.divide(per_subject_tuples, n);
    return out;
}

ChanceSums chance_sums(const ChanceInput& in) {
    switch (in.distance.route) {
        case loss::TupleRoute::variance:
            return quadratic_chance(in);
        case loss::TupleRoute::ties:
            return hubert_chance(in);
        case loss::TupleRoute::enumerated:
            break;
    }
    return enumerate_chance(in);
}

}  // namespace

namespace research {

Result<Estimation> estimate_gwise_continuous(const Ratings& given,
                                             loss::GwiseContinuousDistance distance,
                                             GwiseOptions options) {
    const DistanceRatings seen(given, distance);
    const Ratings& ratings = seen.ratings;
    if (const Check bad = require_continuous_shape(ratings, distance, options)) {
        return *bad;
    }
    const auto n = static_cast<int>(ratings.rows());
    const auto R = static_cast<int>(ratings.cols());
    if (!ratings.allFinite()) {
        return Error::invalid_argument;
    }
    const int g = detail::effective_g(options, R);
    if (const Check over = detail::require_power_within(n, g, options.max_tuples)) {
        return *over;
    }
    if (const Check over = require_rater_lists_within(R, g, options.max_tuples)) {
        return *over;
    }
    const auto q = static_cast<double>(detail::rater_combination_count(R, g));

    std::vector<double> values(static_cast<std::size_t>(g));
    std::vector<int> same_subject(static_cast<std::size_t>(g));
    Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        for (int i = 0; i < n; ++i) {
            std::fill(same_subject.begin(), same_subject.end(), i);
            double distance_value = 0.0;
            tuple_distance(ratings, same_subject.data(), c, distance, values, distance_value);
            d[i] += distance_value;
        }
    });
    d /= q;

    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(R);
    const ChanceSums chance =
        chance_sums(ChanceInput{ratings, distance, ones, g, false});
    const double rg = rater_tuple_count(R, g);
    return detail::build_gwise_estimation(d, chance.totals[kSubsetDistance] / q,
                                          chance.totals[kTupleDistance] / rg, g,
                                          chance.per_subject.col(kSubsetDistance) / q,
                                          chance.per_subject.col(kTupleDistance) / rg);
}

}  // namespace research

Result<Estimation> estimate_ipw_gwise_continuous(const Ratings& given,
                                                 loss::GwiseContinuousDistance distance,
                                                 GwiseOptions options) {
    const DistanceRatings seen(given, distance);
    const Ratings& ratings = seen.ratings;
    if (const Check bad = require_continuous_shape(ratings, distance, options)) {
        return *bad;
    }
    const auto n = static_cast<int>(ratings.rows());
    const auto R = static_cast<int>(ratings.cols());
    const int g = detail::effective_g(options, R);
    // The identification check walks every g-subset: their number is bounded first.
    if (const Check over = detail::require_combinations_within(R, g, options.max_tuples)) {
        return *over;
    }
    const Eigen::MatrixXi observed = ratings.unaryExpr([](double x) { return present(x) ? 1 : 0; });
    if (const Check unidentified = detail::require_complete_tuple_observation(observed, g)) {
        return *unidentified;
    }
    if (const Check over = detail::require_power_within(n, g, options.max_tuples)) {
        return *over;
    }
    if (const Check over = require_rater_lists_within(R, g, options.max_tuples)) {
        return *over;
    }
    const double nd = static_cast<double>(n);
    const Eigen::VectorXd w = nd / observed.cast<double>().colwise().sum().transpose().array();

    // Observed part: each subset averaged over the subjects it rated
    // completely, weighted by n over their number.
    std::vector<double> values(static_cast<std::size_t>(g));
    std::vector<int> same_subject(static_cast<std::size_t>(g));
    Eigen::VectorXd num = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd centre = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd den = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd distances(n);
    std::vector<char> complete(static_cast<std::size_t>(n));
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        double sum = 0.0;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            std::fill(same_subject.begin(), same_subject.end(), i);
            complete[static_cast<std::size_t>(i)] =
                tuple_distance(ratings, same_subject.data(), c, distance, values, distances[i]);
            if (complete[static_cast<std::size_t>(i)]) {
                sum += distances[i];
                ++m;
            }
        }
        const double weight = nd / m;
        const double mean = sum / m;
        for (int i = 0; i < n; ++i) {
            if (complete[static_cast<std::size_t>(i)]) {
                num[i] += weight * distances[i];
                centre[i] += weight * mean;
                den[i] += weight;
            }
        }
    });

    const ChanceSums chance =
        chance_sums(ChanceInput{ratings, distance, w, g, true});
    detail::Moments m;
    m << num.mean(), den.mean(), chance.totals;
    Eigen::MatrixXd Z(n, 6);
    // Each subset's mean is a ratio with its own estimated weight, so the
    // observed sums are centred subset by subset; the weight sum then carries
    // no influence of its own.
    Z.col(0) = num - centre;
    Z.col(1).setZero();
    // So are the chance sums, each subset and tuple on its own value: what
    // reaches a subject through a rater's rating is centred on that rater's
    // mean share, read per present rating. The weight sums come out near
    // zero; they are kept, as their rounding matches that of the distance
    // sums beside them.
    const Eigen::MatrixXd rater_mean = w.asDiagonal() * chance.by_rater / nd;
    Z.rightCols(4) = chance.per_subject;
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < n; ++i) {
            if (observed(i, r) != 0) {
                Z.rightCols(4).row(i) -= rater_mean.row(r);
            }
        }
    }
    const detail::Kappas kappas = detail::chance_corrected(detail::disagreements(m));
    const Eigen::MatrixXd M = kappas.jacobian * detail::disagreement_gradient(m);
    return detail::delta_method(kappas.estimates, M, Z);
}

}  // namespace zentroval
