#include "moment/gwise_continuous.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/tuple_observation.h"
#include "moment/delta_method.h"
#include "moment/gwise_enumeration.h"
#include "moment/gwise_moments.h"

namespace zentroval {

namespace {

using detail::RaterList;

bool present(double x) { return std::isfinite(x); }

Check require_continuous_shape(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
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

// n^g and n^(g-1) as doubles, once n^g is known to fit the budget.
std::pair<double, double> tuple_counts(int n, int g) {
    std::int64_t below = 1;
    for (int k = 1; k < g; ++k) {
        below *= n;
    }
    return {static_cast<double>(below * n), static_cast<double>(below)};
}

// The two rater lists of the chance terms, after their lengths pass the budget.
Check require_rater_lists_within(int R, int g, std::int64_t max_tuples) {
    if (const Check over = detail::require_combinations_within(R, g, max_tuples)) {
        return over;
    }
    return detail::require_power_within(R, g, max_tuples);
}

// Distance of the ratings at subject rows[k] by rater raters[k]; false when
// one of them is missing.
bool tuple_distance(const Eigen::Ref<const Eigen::MatrixXd>& ratings, const int* rows,
                    const RaterList& raters, const loss::GwiseContinuousDistance& distance,
                    std::vector<double>& values, double& out) {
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

}  // namespace

namespace research {

Result<Estimation> estimate_gwise_continuous(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                             loss::GwiseContinuousDistance distance,
                                             GwiseOptions options) {
    if (const Check bad = require_continuous_shape(ratings, distance, options)) {
        return *bad;
    }
    const auto n = static_cast<int>(ratings.rows());
    const auto R = static_cast<int>(ratings.cols());
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            if (!present(ratings(i, r))) {
                return Error::invalid_argument;
            }
        }
    }
    const int g = detail::effective_g(options, R);
    if (const Check over = detail::require_power_within(n, g, options.max_tuples)) {
        return *over;
    }
    if (const Check over = require_rater_lists_within(R, g, options.max_tuples)) {
        return *over;
    }
    const std::vector<RaterList> combinations = detail::enumerate_rater_combinations(R, g);
    const std::vector<RaterList> rater_tuples = detail::enumerate_rater_tuples(R, g);
    const double q = static_cast<double>(combinations.size());
    const double rg = static_cast<double>(rater_tuples.size());
    const auto [all_tuples, tuples_per_subject] = tuple_counts(n, g);

    std::vector<double> values(static_cast<std::size_t>(g));
    Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
    std::vector<int> same_subject(static_cast<std::size_t>(g));
    for (int i = 0; i < n; ++i) {
        std::fill(same_subject.begin(), same_subject.end(), i);
        double distance_value = 0.0;
        for (const RaterList& c : combinations) {
            tuple_distance(ratings, same_subject.data(), c, distance, values, distance_value);
            d[i] += distance_value;
        }
        d[i] /= q;
    }

    double rater_total = 0.0;
    double pooled_total = 0.0;
    Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
    const auto accumulate_subject_tuple = [&](const std::vector<int>& t) {
        double rater_sum = 0.0;
        double pooled_sum = 0.0;
        double distance_value = 0.0;
        for (const RaterList& c : combinations) {
            tuple_distance(ratings, t.data(), c, distance, values, distance_value);
            rater_sum += distance_value;
        }
        for (const RaterList& rho : rater_tuples) {
            tuple_distance(ratings, t.data(), rho, distance, values, distance_value);
            pooled_sum += distance_value;
        }
        const double specific = rater_sum / q;
        const double pooled = pooled_sum / rg;
        rater_total += specific;
        pooled_total += pooled;
        for (int k = 0; k < g; ++k) {
            u[t[static_cast<std::size_t>(k)]] += specific;
            v[t[static_cast<std::size_t>(k)]] += pooled;
        }
    };
    std::vector<int> t(static_cast<std::size_t>(g));
    for (int i = 0; i < n; ++i) {
        t[0] = i;
        detail::enumerate_subject_tuples(n, g, 1, t, accumulate_subject_tuple);
    }
    return detail::build_gwise_estimation(d, rater_total / all_tuples, pooled_total / all_tuples,
                                          g, u / tuples_per_subject, v / tuples_per_subject);
}

}  // namespace research

Result<Estimation> estimate_ipw_gwise_continuous(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                                 loss::GwiseContinuousDistance distance,
                                                 GwiseOptions options) {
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
    const Eigen::VectorXd w =
        nd / observed.cast<double>().colwise().sum().transpose().array();
    const std::vector<RaterList> combinations = detail::enumerate_rater_combinations(R, g);
    const std::vector<RaterList> rater_tuples = detail::enumerate_rater_tuples(R, g);
    const auto [all_tuples, tuples_per_subject] = tuple_counts(n, g);

    // Observed part: each subset averaged over the subjects it rated
    // completely, weighted by n over their number.
    std::vector<double> values(static_cast<std::size_t>(g));
    std::vector<int> same_subject(static_cast<std::size_t>(g));
    Eigen::VectorXd num = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd centre = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd den = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd distances(n);
    std::vector<char> complete(static_cast<std::size_t>(n));
    for (const RaterList& c : combinations) {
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
    }

    double totals[4] = {0.0, 0.0, 0.0, 0.0};
    Eigen::MatrixXd per_subject = Eigen::MatrixXd::Zero(n, 4);
    const auto accumulate_weighted_subject_tuple = [&](const std::vector<int>& t) {
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        double distance_value = 0.0;
        const auto add = [&](const RaterList& raters, double* target) {
            if (!tuple_distance(ratings, t.data(), raters, distance, values, distance_value)) {
                return;
            }
            double omega = 1.0;
            for (int rater : raters) {
                omega *= w[rater];
            }
            target[0] += omega * distance_value;
            target[1] += omega;
        };
        for (const RaterList& c : combinations) {
            add(c, sums);
        }
        for (const RaterList& rho : rater_tuples) {
            add(rho, sums + 2);
        }
        for (int k = 0; k < 4; ++k) {
            totals[k] += sums[k];
        }
        for (int k = 0; k < g; ++k) {
            for (int column = 0; column < 4; ++column) {
                per_subject(t[static_cast<std::size_t>(k)], column) += sums[column];
            }
        }
    };
    std::vector<int> t(static_cast<std::size_t>(g));
    for (int i = 0; i < n; ++i) {
        t[0] = i;
        detail::enumerate_subject_tuples(n, g, 1, t, accumulate_weighted_subject_tuple);
    }

    detail::Moments m;
    m << num.mean(), den.mean(), totals[0] / all_tuples, totals[1] / all_tuples,
        totals[2] / all_tuples, totals[3] / all_tuples;
    Eigen::MatrixXd Z(n, 6);
    // Each subset's mean is a ratio with its own estimated weight, so the
    // observed sums are centred subset by subset; the weight sum then carries
    // no influence of its own.
    Z.col(0) = num - centre;
    Z.col(1).setZero();
    for (int column = 0; column < 4; ++column) {
        Z.col(column + 2) =
            per_subject.col(column).array() / tuples_per_subject - g * m[column + 2];
    }
    const detail::Kappas kappas = detail::chance_corrected(detail::disagreements(m));
    const Eigen::MatrixXd M = kappas.jacobian * detail::disagreement_gradient(m);
    Estimation result;
    result.psi.noalias() = Z * M.transpose();
    result.vcov.noalias() = result.psi.transpose() * result.psi / (nd * nd);
    result.estimates = kappas.estimates;
    return result;
}

}  // namespace zentroval
