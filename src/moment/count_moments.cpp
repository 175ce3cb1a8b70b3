#include "moment/count_moments.h"

#include <limits>

#include "core/covariance.h"
#include "core/kappa.h"
#include "loss/agreement_weights.h"

namespace zentroval {

namespace detail {

namespace {

Check check_count_table(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                        const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    const Eigen::Index K = counts.cols();
    if (counts.rows() < 1) {
        return Error::invalid_argument;
    }
    if (weights.rows() != K || weights.cols() != K) {
        return Error::dimension_mismatch;
    }
    if (K < 1 || (counts.array() < 0).any()) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// Observed-disagreement numerator a_i and weight w_i of one subject, given the
// mean disagreement d over its distinct rating pairs and its m >= 2 ratings.
// An unknown weighting leaves both at 0, which the weight-sum test refuses.
void weigh_subject(CountWeighting weighting, double d, double m, double& a, double& w) {
    switch (weighting) {
        case CountWeighting::pooled:
            a = d * (m - 1.0);
            w = m - 1.0;
            return;
        case CountWeighting::per_subject:
            a = d;
            w = 1.0;
            return;
    }
    a = 0.0;
    w = 0.0;
}

}  // namespace

Result<Estimation> estimate_counts_weighted(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                            const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                            CountWeighting weighting) {
    if (auto error = check_count_table(counts, weights)) {
        return *error;
    }
    const int n = static_cast<int>(counts.rows());
    const int K = static_cast<int>(counts.cols());
    const double nd = static_cast<double>(n);

    const Eigen::MatrixXd X = counts.cast<double>();
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);
    const Eigen::VectorXd m = X.rowwise().sum();
    // Sum of D over the ordered pairs of two distinct ratings of each subject.
    const Eigen::VectorXd pair_sums =
        ((X * D).array() * X.array()).rowwise().sum().matrix() - X * D.diagonal();

    Eigen::VectorXd a = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        if (2.0 > m[i]) {
            continue;
        }
        const double d = pair_sums[i] / (m[i] * (m[i] - 1.0));
        weigh_subject(weighting, d, m[i], a[i], w[i]);
    }
    const double a_bar = a.sum() / nd;
    const double w_bar = w.sum() / nd;
    if (w_bar <= kChanceZero) {
        return Error::invalid_argument;
    }
    const double observed = a_bar / w_bar;

    // Chance rows: raw counts when pooled (a subject without ratings has a
    // zero row and mass anyway), proportions per subject otherwise. Subjects
    // with a single rating enter here though not in the observed term.
    const bool per_subject = weighting == CountWeighting::per_subject;
    Eigen::MatrixXd proportions;
    Eigen::VectorXd g = m;
    if (per_subject) {
        proportions = Eigen::MatrixXd::Zero(n, K);
        for (int i = 0; i < n; ++i) {
            g[i] = 0.0;
            if (m[i] > kChanceZero) {
                proportions.row(i) = X.row(i) / m[i];
                g[i] = 1.0;
            }
        }
    }
    const Eigen::MatrixXd& P = per_subject ? proportions : X;

    // The V-statistic over all subject pairs reduces to the column sums c.
    const Eigen::VectorXd c = P.colwise().sum().transpose();
    const Eigen::VectorXd u = P * (D * c);
    const Eigen::VectorXd v = P * (D.transpose() * c);
    const double n2 = nd * nd;
    const double A = u.sum() / n2;
    const double G = g.sum();
    const double B = G * G / n2;

    const double chance = B > kChanceZero ? A / B : 0.0;
    const double uniform = D.sum() / (static_cast<double>(K) * static_cast<double>(K));
    Eigen::VectorXd estimates(2);
    estimates << kappa_step(observed, chance, kChanceZero), kappa_step(observed, uniform, kChanceZero);

    Eigen::MatrixXd Z(n, 4);
    Z.col(0) = a.array() - a_bar;
    Z.col(1) = w.array() - w_bar;
    Z.col(2) = ((v / nd).array() - A) + ((u / nd).array() - A);
    Z.col(3) = 2.0 * ((g * (G / nd)).array() - B);

    // Columns (a_bar, w_bar, A, B) -> rows (observed, chance).
    Eigen::MatrixXd inner = Eigen::MatrixXd::Zero(2, 4);
    inner(0, 0) = 1.0 / w_bar;
    inner(0, 1) = -a_bar / (w_bar * w_bar);
    if (B > kChanceZero) {
        inner(1, 2) = 1.0 / B;
        inner(1, 3) = -A / (B * B);
    }
    // Columns (observed, chance) -> rows (pooled, uniform coefficient).
    Eigen::MatrixXd outer = Eigen::MatrixXd::Zero(2, 2);
    if (chance > kChanceZero) {
        outer(0, 0) = -1.0 / chance;
        outer(0, 1) = observed / (chance * chance);
    }
    if (uniform > kChanceZero) {
        outer(1, 0) = -1.0 / uniform;
    }
    const Eigen::MatrixXd M = outer * inner;

    Estimation result;
    result.estimates = std::move(estimates);
    result.psi = Z * M.transpose();
    // M (Z'Z / n) M' / n, written through psi.
    result.vcov = influence_covariance(result.psi);
    return result;
}

}  // namespace detail

Result<Estimation> estimate_available_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                             const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return detail::estimate_counts_weighted(counts, weights, CountWeighting::pooled);
}

namespace research {

Result<Estimation> estimate_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                   const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                   CountWeighting weighting) {
    return detail::estimate_counts_weighted(counts, weights, weighting);
}

}  // namespace research

}  // namespace zentroval
