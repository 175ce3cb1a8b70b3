#include "moment/delete_one.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/kappa.h"
#include "loss/agreement_weights.h"

namespace zentroval {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kUnitLow = -1e-10;
constexpr double kUnitHigh = 1.0000000001;

double kappa(double observed, double chance) {
    return detail::kappa_step(observed, chance, detail::kDeleteOneZero);
}

// K by R; column r sums the category counts of the raters after r, or before r
// when `earlier`.
MatrixXd neighbour_counts(const Eigen::Ref<const MatrixXd>& counts, bool earlier) {
    const Index R = counts.rows();
    MatrixXd result(counts.cols(), R);
    VectorXd running = VectorXd::Zero(counts.cols());
    for (Index step = 0; step < R; ++step) {
        const Index r = earlier ? step : R - 1 - step;
        result.col(r) = running;
        running += counts.row(r).transpose();
    }
    return result;
}

// Sum over rater pairs r < s of q_r' L q_s, given toward_later = L * (counts after r).
double rater_pair_total(const Eigen::Ref<const MatrixXd>& counts, const MatrixXd& toward_later) {
    return (counts.transpose().array() * toward_later.array()).sum();
}

}  // namespace

namespace detail {

bool within_unit_range(double lowest, double highest) {
    return lowest >= kUnitLow && highest <= kUnitHigh;
}

double rater_pairs(Index R) {
    const double r = static_cast<double>(R);
    return r * (r - 1.0) / 2.0;
}

KappaDeleteOneEstimation assemble(double observed, VectorXd chance, const VectorXd& observed_without,
                                  MatrixXd chance_without, VectorXd item) {
    KappaDeleteOneEstimation out;
    out.estimate = chance.unaryExpr([observed](double de) { return kappa(observed, de); });
    out.leave_one_out.resize(chance_without.rows(), chance_without.cols());
    for (Index j = 0; j < chance_without.cols(); ++j) {
        for (Index i = 0; i < chance_without.rows(); ++i) {
            out.leave_one_out(i, j) = kappa(observed_without[i], chance_without(i, j));
        }
    }
    out.item_disagreement = std::move(item);
    out.chance = std::move(chance);
    out.chance_leave_one_out = std::move(chance_without);
    return out;
}

Result<MatrixXd> make_loss_matrix(const Eigen::Ref<const MatrixXd>& weights) {
    if (weights.rows() < 1 || weights.cols() != weights.rows()) {
        return Error::dimension_mismatch;
    }
    if (!weights.allFinite()) {
        return Error::invalid_argument;
    }
    return loss::disagreement_matrix(weights);
}

Eigen::Vector3d compute_chance_from_rater_counts(const Eigen::Ref<const MatrixXd>& counts,
                                                 const Eigen::Ref<const MatrixXd>& loss,
                                                 int subjects) {
    const double n = static_cast<double>(subjects);
    const double R = static_cast<double>(counts.rows());
    const double K = static_cast<double>(loss.rows());
    const MatrixXd toward_later = loss * neighbour_counts(counts, false);
    const VectorXd totals = counts.colwise().sum().transpose();
    return {rater_pair_total(counts, toward_later) / (detail::rater_pairs(counts.rows()) * n * n),
            totals.dot(loss * totals) / ((n * R) * (n * R)), loss.sum() / (K * K)};
}

}  // namespace detail

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const MatrixXd>& weights) {
    const Index n = codes.rows();
    const Index R = codes.cols();
    if (n < 3 || R < 2) {
        return Error::invalid_argument;
    }
    auto made = detail::make_loss_matrix(weights);
    if (holds_error(made)) {
        return std::get<Error>(made);
    }
    const MatrixXd L = std::move(std::get<MatrixXd>(made));
    const MatrixXd L_transposed = L.transpose();
    const Index K = L.rows();
    for (Index i = 0; i < n; ++i) {
        for (Index r = 0; r < R; ++r) {
            if (codes(i, r) < 0 || codes(i, r) >= K) {
                return Error::invalid_argument;
            }
        }
    }

    // One pass: rater-by-category counts, and per subject the loss summed over
    // its rater pairs r < s (within) and over all ordered pairs of its ratings,
    // a rating with itself included (self). `ahead` holds the rows of L of the
    // ratings met so far, so each rating costs O(K).
    MatrixXd Q = MatrixXd::Zero(R, K);
    VectorXd within(n), self(n);
    VectorXd ahead(K);
    for (Index i = 0; i < n; ++i) {
        ahead.setZero();
        double pair_sum = 0.0;
        for (Index r = 0; r < R; ++r) {
            const int c = codes(i, r);
            pair_sum += ahead[c];
            ahead += L_transposed.col(c);
            Q(r, c) += 1.0;
        }
        double all_sum = 0.0;
        for (Index r = 0; r < R; ++r) {
            all_sum += ahead[codes(i, r)];
        }
        within[i] = pair_sum;
        self[i] = all_sum;
    }

    const double pairs = detail::rater_pairs(R);
    const VectorXd observed = within / pairs;
    const double observed_total = observed.sum();
    VectorXd chance = detail::compute_chance_from_rater_counts(Q, L, static_cast<int>(n));

    // Removing subject i's ratings from Q changes the pair total by the terms
    // that pair one of its ratings with the counts of the other raters, plus
    // its own pairs back; likewise for the pooled total.
    const MatrixXd toward_later = L * neighbour_counts(Q, false);
    const MatrixXd toward_earlier = L_transposed * neighbour_counts(Q, true);
    const VectorXd t = Q.colwise().sum().transpose();
    const VectorXd toward_pool = L * t + L_transposed * t;
    const double pair_total = rater_pair_total(Q, toward_later);
    const double pool_total = t.dot(L * t);

    const double nd = static_cast<double>(n);
    const double kept = nd - 1.0;
    const double pair_scale = pairs * kept * kept;
    const double pool_scale = (kept * static_cast<double>(R)) * (kept * static_cast<double>(R));
    MatrixXd chance_without(n, 3);
    for (Index i = 0; i < n; ++i) {
        double pair_share = 0.0;
        double pool_share = 0.0;
        for (Index r = 0; r < R; ++r) {
            const int c = codes(i, r);
            pair_share += toward_later(c, r) + toward_earlier(c, r);
            pool_share += toward_pool[c];
        }
        chance_without(i, 0) = (pair_total - pair_share + within[i]) / pair_scale;
        chance_without(i, 1) = (pool_total - pool_share + self[i]) / pool_scale;
    }
    chance_without.col(2).setConstant(chance[2]);

    const VectorXd observed_without = (observed_total - observed.array()) / kept;
    VectorXd item = detail::within_unit_range(L.minCoeff(), L.maxCoeff()) ? observed : VectorXd();
    return detail::assemble(observed_total / nd, std::move(chance), observed_without,
                    std::move(chance_without), std::move(item));
}

Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const MatrixXd>& weights,
    CountWeighting weighting) {
    const Index n = counts.rows();
    const Index K = counts.cols();
    if (n < 3 || K < 1) {
        return Error::invalid_argument;
    }
    auto made = detail::make_loss_matrix(weights);
    if (holds_error(made)) {
        return std::get<Error>(made);
    }
    const MatrixXd L = std::move(std::get<MatrixXd>(made));
    if (L.rows() != K) {
        return Error::dimension_mismatch;
    }
    // One pass over the subjects, in doubles so that row sums of large counts
    // cannot overflow: observed disagreement d_i with weight w_i, chance row
    // p_i = scale_i * x_i with mass g_i, and x_i' L x_i for the replicates.
    const bool per_subject = weighting == CountWeighting::per_subject;
    const VectorXd L_diagonal = L.diagonal();
    VectorXd d = VectorXd::Zero(n);
    VectorXd w = VectorXd::Zero(n);
    VectorXd scale = VectorXd::Zero(n);
    VectorXd g = VectorXd::Zero(n);
    VectorXd quadratic(n);
    VectorXd c = VectorXd::Zero(K);
    VectorXd x(K), Lx(K);
    bool equal_counts = true;
    double first_count = 0.0;
    for (Index i = 0; i < n; ++i) {
        for (Index k = 0; k < K; ++k) {
            if (counts(i, k) < 0) {
                return Error::invalid_argument;
            }
            x[k] = counts(i, k);
        }
        const double m = x.sum();
        Lx.noalias() = L * x;
        quadratic[i] = x.dot(Lx);
        if (m >= 2.0) {
            d[i] = (quadratic[i] - x.dot(L_diagonal)) / ((m - 1.0) * m);
            w[i] = weighting == CountWeighting::pooled ? m - 1.0 : 1.0;
        }
        if (m > detail::kDeleteOneZero) {
            scale[i] = per_subject ? 1.0 / m : 1.0;
            g[i] = per_subject ? 1.0 : m;
            c += scale[i] * x;
        }
        if (i == 0) {
            first_count = m;
        }
        equal_counts = equal_counts && std::abs(m - first_count) <= detail::kDeleteOneZero;
    }
    const double weight_total = w.sum();
    if (weight_total <= detail::kDeleteOneZero) {
        return Error::invalid_argument;
    }
    // A replicate without observed weight has no observed disagreement.
    if (((weight_total - w.array()) <= detail::kDeleteOneZero).any()) {
        return Error::invalid_argument;
    }
    const VectorXd weighted = w.cwiseProduct(d);
    const double observed_total = weighted.sum();

    const double G = g.sum();
    const VectorXd Lc = L * c;
    const double pool_total = c.dot(Lc);
    const VectorXd toward_pool = Lc + L.transpose() * c;

    const double Kd = static_cast<double>(K);
    VectorXd chance(2);
    chance << pool_total / (G * G), L.sum() / (Kd * Kd);

    // (c - p_i)' L (c - p_i) expanded, with p_i' L p_i = scale_i^2 * x_i' L x_i.
    MatrixXd chance_without(n, 2);
    for (Index i = 0; i < n; ++i) {
        double cross = 0.0;
        for (Index k = 0; k < K; ++k) {
            cross += counts(i, k) * toward_pool[k];
        }
        const double kept = G - g[i];
        chance_without(i, 0) =
            (pool_total - scale[i] * cross + scale[i] * scale[i] * quadratic[i]) / (kept * kept);
    }
    chance_without.col(1).setConstant(chance[1]);
    const VectorXd observed_without =
        (observed_total - weighted.array()) / (weight_total - w.array());

    VectorXd item = equal_counts && first_count >= 2.0 && detail::within_unit_range(L.minCoeff(), L.maxCoeff()) ? d : VectorXd();
    return detail::assemble(observed_total / weight_total, std::move(chance), observed_without,
                    std::move(chance_without), std::move(item));
}

}  // namespace zentroval
