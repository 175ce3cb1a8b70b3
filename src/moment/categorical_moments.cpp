#include "moment/categorical_moments.h"

#include <utility>
#include <vector>

#include "core/pairwise_observation.h"
#include "loss/agreement_weights.h"
#include "moment/delta_method.h"
#include "moment/inverse_weights.h"
#include "moment/kernel_moments.h"

namespace zentroval {
namespace {

using detail::KernelMoments;
using detail::Reweighting;

// Shapes and codes are refused before anything is allocated.
Check require_valid_input(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                          const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(weights.rows());
    if (n < 1 || R < 2) {
        return Error::invalid_argument;
    }
    if (K != weights.cols()) {
        return Error::dimension_mismatch;
    }
    if (K < 1) {
        return Error::invalid_argument;
    }
    // Codes below -1 or from K up are invalid; a maximum of -1 means no rating at all.
    const int lowest = ratings.minCoeff();
    const int highest = ratings.maxCoeff();
    if (lowest < -1 || highest >= K || highest == -1) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// Row r of the result: the sum of the rows of `masses` strictly before r
// (forward) or strictly after r (backward).
Eigen::MatrixXd exclusive_running_sums(const Eigen::Ref<const Eigen::MatrixXd>& masses,
                                       bool backward) {
    const Eigen::Index rows = masses.rows();
    Eigen::MatrixXd sums(rows, masses.cols());
    Eigen::RowVectorXd running = Eigen::RowVectorXd::Zero(masses.cols());
    for (Eigen::Index step = 0; step < rows; ++step) {
        const Eigen::Index r = backward ? rows - 1 - step : step;
        sums.row(r) = running;
        running += masses.row(r);
    }
    return sums;
}

Result<Estimation> estimate_categorical_weighted(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                 Reweighting mode) {
    if (const Check bad = require_valid_input(ratings, weights)) {
        return *bad;
    }
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(weights.rows());

    if (const Check unidentified = detail::require_pairwise_observation(
            n, R, [&ratings](std::ptrdiff_t i, int r) { return ratings(i, r) != -1; })) {
        return *unidentified;
    }
    // Without reweighting the observation matrix is never read.
    const Eigen::MatrixXi observed = mode == Reweighting::none
                                         ? Eigen::MatrixXi(0, R)
                                         : Eigen::MatrixXi((ratings.array() != -1).cast<int>());
    auto inverse = detail::compute_inverse_weights(observed, n, R, mode);
    if (const Error* error = std::get_if<Error>(&inverse)) {
        return *error;
    }
    const Eigen::VectorXd& w = std::get<detail::InverseWeights>(inverse).rater;
    const Eigen::MatrixXd& v = std::get<detail::InverseWeights>(inverse).pair;

    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);

    Eigen::VectorXd observed_num(n);
    Eigen::VectorXd observed_den(n);
    Eigen::VectorXd a = Eigen::VectorXd::Zero(n);
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(R, K);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(R);
    std::vector<int> codes(static_cast<std::size_t>(R));

    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            codes[r] = ratings(i, r);
        }
        double num = 0.0;
        double den = 0.0;
        for (int r = 0; r < R; ++r) {
            const int c = codes[r];
            if (c < 0) {
                continue;
            }
            a[i] += w[r];
            B(r, c) += w[r];
            b[r] += w[r];
            for (int s = r + 1; s < R; ++s) {
                const int k = codes[s];
                if (k < 0) {
                    continue;
                }
                num += v(r, s) * D(c, k);
                den += v(r, s);
            }
        }
        observed_num[i] = num;
        observed_den[i] = den;
    }

    const double nd = static_cast<double>(n);
    const double n2 = nd * nd;
    const double m1 = observed_num.mean();
    const double m2 = observed_den.mean();

    // Per-subject category masses enter the chance sums only through their
    // products with D t and D' t, which a pass over the ratings forms
    // directly; t itself is the column sums of the per-rater masses.
    const Eigen::VectorXd t = B.colwise().sum().transpose();
    const double S = a.sum();
    const Eigen::VectorXd pooled_first = D * t;               // (c): sum_k D(c, k) t_k
    const Eigen::VectorXd pooled_second = D.transpose() * t;  // (k): sum_c t_c D(c, k)

    // Rater-specific chance: the lower-numbered rater's rating sits on the
    // first subject of a pair, so subject i meets the later raters' masses P
    // as the first subject and the earlier raters' masses Q as the second.
    const Eigen::MatrixXd P = exclusive_running_sums(B, true);
    const Eigen::MatrixXd Q = exclusive_running_sums(B, false);
    const Eigen::VectorXd p = exclusive_running_sums(b, true);
    const Eigen::VectorXd q = exclusive_running_sums(b, false);
    const Eigen::MatrixXd first_chance = P * D.transpose();  // (r, c): sum_k D(c, k) P(r, k)
    const Eigen::MatrixXd second_chance = Q * D;             // (s, c): sum_k Q(s, k) D(k, c)

    KernelMoments rater_num(n);
    KernelMoments rater_den(n);
    KernelMoments pooled_num(n);
    KernelMoments pooled_den(n);
    for (int i = 0; i < n; ++i) {
        double first_num = 0.0;
        double second_num = 0.0;
        double first_den = 0.0;
        double second_den = 0.0;
        double first_pooled = 0.0;
        double second_pooled = 0.0;
        for (int r = 0; r < R; ++r) {
            const int c = ratings(i, r);
            if (c < 0) {
                continue;
            }
            first_num += w[r] * first_chance(r, c);
            second_num += w[r] * second_chance(r, c);
            first_den += w[r] * p[r];
            second_den += w[r] * q[r];
            first_pooled += w[r] * pooled_first[c];
            second_pooled += w[r] * pooled_second[c];
        }
        rater_num.row_sums[i] = first_num;
        rater_num.column_sums[i] = second_num;
        rater_den.row_sums[i] = first_den;
        rater_den.column_sums[i] = second_den;
        pooled_num.row_sums[i] = first_pooled;
        pooled_num.column_sums[i] = second_pooled;
    }
    rater_num.total = rater_num.row_sums.sum();
    rater_den.total = rater_den.row_sums.sum();
    pooled_num.total = pooled_num.row_sums.sum();
    pooled_den.row_sums = a * S;
    pooled_den.column_sums = pooled_den.row_sums;
    pooled_den.total = S * S;

    const double m3 = rater_num.total / n2;
    const double m4 = rater_den.total / n2;
    const double m5 = pooled_num.total / n2;
    const double m6 = pooled_den.total / n2;

    const double Kd = static_cast<double>(K);
    const double De_u = D.sum() / (Kd * Kd);

    detail::Moments m;
    m << m1, m2, m3, m4, m5, m6;
    return detail::delta_method(
        detail::chance_corrected(detail::disagreements(m), De_u), detail::disagreement_gradient(m),
        m, {observed_num, observed_den, rater_num, rater_den, pooled_num, pooled_den});
}

}  // namespace

Result<Estimation> estimate_ipw(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::ipw);
}

namespace research {

Result<Estimation> estimate_available(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::none);
}

Result<Estimation> estimate_gwet(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::gwet);
}

}  // namespace research
}  // namespace zentroval
