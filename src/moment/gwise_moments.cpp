/*
 * Turns a table of category codes into chance-corrected g-wise agreement with influence values for
 * its variance. Both estimators validate the codes, form category shares per rater, then walk the
 * rater g-subsets, collecting the observed distance and the rater-specific chance together with
 * their first-order terms. The pooled chance needs no subset and is added afterwards. Everything
 * meets in a three-column influence matrix whose column order matches the three means handed to
 * the delta method. The budget checks precede the subset count and the enumerations, which rely on
 * them.
 */
#include "moment/gwise_moments.h"

#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/thresholds.h"
#include "core/tuple_observation.h"
#include "moment/delta_method.h"

namespace zentroval {

namespace {

using detail::RaterList;

// Shape, categories and codes; -1 passes only when missing ratings are allowed.
Check require_gwise_codes(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                          const loss::GwiseCategoricalDistance& distance,
                          const GwiseOptions& options, bool allow_missing) {
    if (const Check bad = detail::require_gwise_shape(ratings.rows(), ratings.cols(), options)) {
        return bad;
    }
    const int K = distance.category_count;
    if (K < 1 || distance.kernel == nullptr) {
        return Error::invalid_argument;
    }
    for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
        for (Eigen::Index r = 0; r < ratings.cols(); ++r) {
            const int code = ratings(i, r);
            // Later code uses the codes as row and column indices without testing their range
            // again, so an out-of-range code has to be refused here.
            if ((code < 0 || code >= K) && !(allow_missing && code == -1)) {
                return Error::invalid_argument;
            }
        }
    }
    return std::nullopt;
}

// Fills codes with subject i's ratings by the raters of c; false when one
// of them is missing.
bool gather_codes(const Eigen::Ref<const Eigen::MatrixXi>& ratings, Eigen::Index i,
                  const RaterList& c, std::vector<int>& codes) {
    // After a false return, codes is only partly rewritten: entries past the missing one still
    // hold an earlier subject's values and must not be read.
    for (std::size_t j = 0; j < c.size(); ++j) {
        codes[j] = ratings(i, c[j]);
        if (codes[j] == -1) {
            return false;
        }
    }
    return true;
}

// Share of each rater's present ratings in each category.
Eigen::MatrixXd rater_distributions(const Eigen::Ref<const Eigen::MatrixXi>& ratings, int K) {
    const auto R = static_cast<int>(ratings.cols());
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(R, K);
    for (int r = 0; r < R; ++r) {
        double count = 0.0;
        for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
            if (ratings(i, r) != -1) {
                P(r, ratings(i, r)) += 1.0;
                count += 1.0;
            }
        }
        // Missing ratings leave the denominator too: codes 0, 0, 1, -1 with K = 2 give (2/3, 1/3).
        // A rater without any present rating would give 0 / 0, so callers need at least one per
        // rater.
        P.row(r) /= count;
    }
    return P;
}

// Sum over the positions of each category's given-one derivative: the
// pooled chance gives every position the same distribution.
Eigen::VectorXd pooled_category_slopes(const loss::GwiseCategoricalDistance& distance,
                                       const Eigen::VectorXd& p, int g) {
    // With the two-category kernel that is 1 for differing codes, g = 2 and p = (0.7, 0.3), the
    // slopes are (0.6, 1.4), the derivatives of 2 p0 p1. Their mean under p is 0.84, which is g
    // times the chance 0.42.
    return detail::tabulate_pooled_given_one(distance, p, g).colwise().sum().transpose();
}

}  // namespace

namespace detail {

// The vector's order must match the columns of Z, since the Jacobian is applied to both. Moving
// estimates out leaves the separate jacobian member readable.
Estimation finish_gwise_estimation(double observed, double rater_chance, double pooled_chance,
                                   const Eigen::MatrixXd& Z) {
    Kappas kappas = chance_corrected(Eigen::Vector3d(observed, rater_chance, pooled_chance));
    return delta_method(std::move(kappas.estimates), kappas.jacobian, Z);
}

Estimation build_gwise_estimation(const Eigen::VectorXd& d, double rater_chance,
                                  double pooled_chance, int g, const Eigen::VectorXd& u,
                                  const Eigen::VectorXd& v) {
    const Eigen::Index n = d.size();
    const double observed = d.mean();
    Eigen::MatrixXd Z(n, 3);
    Z.col(0) = d.array() - observed;
    // At each position the derivative averages to the chance itself, so the sum over g positions
    // averages to g times it. Subtracting that centres the column on zero; the pooled column
    // follows the same rule.
    Z.col(1) = u.head(n).array() - g * rater_chance;
    Z.col(2) = v.head(n).array() - g * pooled_chance;
    return finish_gwise_estimation(observed, rater_chance, pooled_chance, Z);
}

}  // namespace detail

namespace research {

Result<Estimation> estimate_gwise(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                  loss::GwiseCategoricalDistance distance, GwiseOptions options) {
    if (const Check bad = require_gwise_codes(ratings, distance, options, false)) {
        return *bad;
    }
    const auto n = static_cast<int>(ratings.rows());
    const auto R = static_cast<int>(ratings.cols());
    const int K = distance.category_count;
    const int g = detail::effective_g(options, R);
    // This check also refuses a max_tuples below 1, which the combination check lets through, so
    // both must pass before the subset count is unwrapped.
    if (const Check over = detail::require_power_within(K, g, options.max_tuples)) {
        return *over;
    }
    if (const Check over = detail::require_combinations_within(R, g, options.max_tuples)) {
        return *over;
    }
    const auto q = static_cast<double>(detail::rater_combination_count(R, g));

    const Eigen::MatrixXd P = rater_distributions(ratings, K);
    // Raters weigh equally in the pooled distribution.
    const Eigen::VectorXd p = P.colwise().sum().transpose() / static_cast<double>(R);

    // One combination at a time: its given-one table is formed once and read
    // for every subject.
    Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
    std::vector<int> codes(static_cast<std::size_t>(g));
    double rater_sum = 0.0;
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        // The factors are widened before multiplying, so n times g is not formed in int.
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        rater_sum += detail::expected_by_rater_distance(distance, P, c);
        const Eigen::MatrixXd G = detail::tabulate_by_rater_given_one(distance, P, c);
        for (int i = 0; i < n; ++i) {
            // The result can be ignored because validation has already refused missing codes.
            gather_codes(ratings, i, c, codes);
            d[i] += distance.kernel(codes.data(), g, K);
            double slope = 0.0;
            for (int j = 0; j < g; ++j) {
                // Reads the derivative at the subject's own code for each position: the
                // first-order effect of that subject's ratings on this subset's chance.
                slope += G(j, codes[static_cast<std::size_t>(j)]);
            }
            u[i] += slope;
        }
    });
    d /= q;
    u /= q;

    const Eigen::VectorXd slopes = pooled_category_slopes(distance, p, g);
    Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < n; ++i) {
            // A rating moves its rater's row of P, and that row enters p with weight 1 / R, hence
            // the division by R after the loop.
            v[i] += slopes[ratings(i, r)];
        }
    }
    v /= static_cast<double>(R);
    return detail::build_gwise_estimation(d, rater_sum / q,
                                          detail::expected_pooled_distance(distance, p, g), g, u,
                                          v);
}

}  // namespace research

Result<Estimation> estimate_ipw_gwise(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                      loss::GwiseCategoricalDistance distance,
                                      GwiseOptions options) {
    if (const Check bad = require_gwise_codes(ratings, distance, options, true)) {
        return *bad;
    }
    const auto n = static_cast<int>(ratings.rows());
    const auto R = static_cast<int>(ratings.cols());
    const int K = distance.category_count;
    const int g = detail::effective_g(options, R);
    // The identification check walks every g-subset: their number is bounded first.
    if (const Check over = detail::require_combinations_within(R, g, options.max_tuples)) {
        return *over;
    }
    const Eigen::MatrixXi observed = (ratings.array() != -1).cast<int>();
    if (const Check unidentified = detail::require_complete_tuple_observation(observed, g)) {
        return *unidentified;
    }
    // A max_tuples below 1 passes the combination check and is stopped here, ahead of the
    // unwrapped subset count further down.
    if (const Check over = detail::require_power_within(K, g, options.max_tuples)) {
        return *over;
    }

    const double nd = static_cast<double>(n);
    const Eigen::VectorXd counts = observed.cast<double>().colwise().sum().transpose();
    // Inverse share of subjects each rater rated: 8 ratings among 10 subjects give 1.25. Without
    // missing ratings the weights are 1.
    const Eigen::VectorXd w = nd / counts.array();
    const Eigen::MatrixXd P = rater_distributions(ratings, K);
    // This averages the raters' rows, not the ratings, so a rater with few ratings counts as much
    // as one with many.
    const Eigen::VectorXd p = P.colwise().sum().transpose() / static_cast<double>(R);

    const auto q = static_cast<double>(detail::rater_combination_count(R, g));
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(n, 3);
    // Starts uninitialised and is refilled for each subset; an entry is meaningful only where
    // complete is set for the same subject.
    Eigen::VectorXd distances(n);
    std::vector<char> complete(static_cast<std::size_t>(n));
    std::vector<int> codes(static_cast<std::size_t>(g));
    double observed_sum = 0.0;
    double rater_sum = 0.0;
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        poll_interrupt(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(g));
        detail::GwiseCombinationTerm term{c, 0.0, 0.0, 0.0, Eigen::MatrixXd()};
        double sum = 0.0;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            complete[static_cast<std::size_t>(i)] = gather_codes(ratings, i, c, codes);
            if (complete[static_cast<std::size_t>(i)]) {
                distances[i] = distance.kernel(codes.data(), g, K);
                sum += distances[i];
                ++m;
            }
        }
        // Both divisions need m of at least 1, so the observation check has to come before this
        // loop. With n = 10 and m = 8 the weight is 1.25.
        term.weight = nd / m;
        term.observed_mean = sum / m;
        term.expected = detail::expected_by_rater_distance(distance, P, c);
        term.gradient = detail::tabulate_by_rater_given_one(distance, P, c);
        observed_sum += term.observed_mean;
        rater_sum += term.expected;

        // Each subset's mean is a ratio with its own estimated weight, so each
        // is centred on itself.
        for (int i = 0; i < n; ++i) {
            if (complete[static_cast<std::size_t>(i)]) {
                Z(i, 0) += term.weight * (distances[i] - term.observed_mean);
            }
            // This runs for incomplete subjects as well: a rater's row of P uses all of that
            // rater's present ratings, so a subject lacking another rater's code still influences
            // the chance term.
            for (int j = 0; j < g; ++j) {
                const int rater = c[static_cast<std::size_t>(j)];
                const int code = ratings(i, rater);
                if (code != -1) {
                    Z(i, 1) += w[rater] * (term.gradient(j, code) - term.expected);
                }
            }
        }
    });
    // The means are divided by the same q below, so influence values and estimates stay on one
    // scale.
    Z.col(0) /= q;
    Z.col(1) /= q;

    const Eigen::VectorXd slopes = pooled_category_slopes(distance, p, g);
    // Entry r is the mean slope over rater r's present ratings. Because the weights differ by
    // rater, each rater's terms are centred on their own mean; the plain average of h is g times
    // the pooled chance.
    const Eigen::VectorXd h = P * slopes;
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < n; ++i) {
            const int code = ratings(i, r);
            if (code != -1) {
                Z(i, 2) += w[r] * (slopes[code] - h[r]);
            }
        }
    }
    Z.col(2) /= static_cast<double>(R);
    // With no missing ratings the weights are all 1 and the three columns reduce to those of the
    // complete-data form, apart from rounding.
    return detail::finish_gwise_estimation(observed_sum / q, rater_sum / q,
                                           detail::expected_pooled_distance(distance, p, g), Z);
}

}  // namespace zentroval
