#include "moment/delete_one.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/kappa.h"
#include "loss/agreement_weights.h"

namespace zentroval {

namespace detail {

double rater_pairs(Eigen::Index R) {
    const double r = static_cast<double>(R);
    return r * (r - 1.0) / 2.0;
}

bool within_unit_range(double lowest, double highest) {
    return lowest >= -kUnitRangeSlack && highest <= 1.0 + kUnitRangeSlack;
}

KappaDeleteOneEstimation assemble_delete_one(double observed, Eigen::VectorXd chance,
                                             const Eigen::VectorXd& observed_without,
                                             Eigen::MatrixXd chance_without, Eigen::VectorXd item) {
    const auto kappa = [](double o, double e) { return kappa_step(o, e, kDeleteOneZero); };
    KappaDeleteOneEstimation out;
    out.estimate = chance.unaryExpr([&](double de) { return kappa(observed, de); });
    out.leave_one_out.resize(chance_without.rows(), chance_without.cols());
    for (Eigen::Index j = 0; j < chance_without.cols(); ++j) {
        for (Eigen::Index i = 0; i < chance_without.rows(); ++i) {
            out.leave_one_out(i, j) = kappa(observed_without[i], chance_without(i, j));
        }
    }
    out.item_disagreement = std::move(item);
    out.chance = std::move(chance);
    out.chance_leave_one_out = std::move(chance_without);
    return out;
}

Result<Eigen::MatrixXd> make_loss_matrix(const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    if (weights.rows() < 1 || weights.cols() != weights.rows()) {
        return Error::dimension_mismatch;
    }
    if (!weights.allFinite()) {
        return Error::invalid_argument;
    }
    return loss::disagreement_matrix(weights);
}

}  // namespace detail

namespace {

using detail::rater_pairs;
using detail::within_unit_range;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

}  // namespace

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const MatrixXd>& ratings, loss::ContinuousLoss loss) {
    const Index n = ratings.rows();
    const Index R = ratings.cols();
    if (n < 3 || R < 2 || loss.kernel == nullptr) {
        return Error::invalid_argument;
    }
    if (!ratings.allFinite()) {
        return Error::invalid_argument;
    }
    const auto kernel = loss.kernel;
    const double lower = loss.lower;
    const double upper = loss.upper;
    bool finite = true;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    auto note = [&](double h) {
        finite = finite && std::isfinite(h);
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
    };

    const double pairs = rater_pairs(R);
    VectorXd observed(n);
    for (Index i = 0; i < n; ++i) {
        double sum = 0.0;
        for (Index r = 0; r < R; ++r) {
            for (Index s = r + 1; s < R; ++s) {
                const double h = kernel(ratings(i, r), ratings(i, s), lower, upper);
                note(h);
                sum += h;
            }
        }
        observed[i] = sum / pairs;
    }
    if (!finite) {
        return Error::numerical_error;
    }

    // Per subject: its chance sums as first and as second member of a subject
    // pair, and of the pair with itself; a replicate removes all three.
    VectorXd pair_first(n), pair_second = VectorXd::Zero(n), pair_self(n);
    VectorXd pool_first(n), pool_second = VectorXd::Zero(n), pool_self(n);
    std::vector<double> first(static_cast<std::size_t>(R));
    for (Index j = 0; j < n; ++j) {
        for (Index l = 0; l < R; ++l) {
            first[static_cast<std::size_t>(l)] = ratings(j, l);
        }
        double pair_row = 0.0;
        double pool_row = 0.0;
        for (Index k = 0; k < n; ++k) {
            double pair = 0.0;
            double pool = 0.0;
            for (Index l = 0; l < R; ++l) {
                const double a = first[static_cast<std::size_t>(l)];
                for (Index m = 0; m <= l; ++m) {
                    const double h = kernel(a, ratings(k, m), lower, upper);
                    note(h);
                    pool += h;
                }
                for (Index m = l + 1; m < R; ++m) {
                    const double h = kernel(a, ratings(k, m), lower, upper);
                    note(h);
                    pool += h;
                    pair += h;
                }
            }
            pair_row += pair;
            pool_row += pool;
            pair_second[k] += pair;
            pool_second[k] += pool;
            if (k == j) {
                pair_self[j] = pair;
                pool_self[j] = pool;
            }
        }
        if (!finite) {
            return Error::numerical_error;
        }
        pair_first[j] = pair_row;
        pool_first[j] = pool_row;
    }

    const double nd = static_cast<double>(n);
    const double rd = static_cast<double>(R);
    const double pair_total = pair_first.sum();
    const double pool_total = pool_first.sum();
    const double observed_total = observed.sum();
    VectorXd chance(2);
    chance << pair_total / (pairs * nd * nd), pool_total / (rd * rd * nd * nd);

    const double kept = nd - 1.0;
    const VectorXd observed_without = (observed_total - observed.array()) / kept;
    MatrixXd chance_without(n, 2);
    chance_without.col(0) =
        (pair_total - pair_first.array() - pair_second.array() + pair_self.array()) /
        (pairs * kept * kept);
    chance_without.col(1) =
        (pool_total - pool_first.array() - pool_second.array() + pool_self.array()) /
        (rd * rd * kept * kept);

    VectorXd item = within_unit_range(lowest, highest) ? std::move(observed) : VectorXd();
    return detail::assemble_delete_one(observed_total / nd, std::move(chance), observed_without,
                    std::move(chance_without), std::move(item));
}

}  // namespace zentroval
