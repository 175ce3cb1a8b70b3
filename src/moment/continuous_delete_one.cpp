#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "moment/chance_sums.h"
#include "moment/continuous_moments.h"
#include "moment/delete_one.h"

namespace zentroval {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Every loss value seen, for the finiteness check and the [0, 1] range of
// item_disagreement.
struct LossRange {
    bool finite = true;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();

    void note(double h) {
        finite = finite && std::isfinite(h);
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
    }
};

// Per subject: its chance sums as first and as second member of a subject
// pair, and of the pair with itself; a replicate removes all three.
struct SubjectShares {
    VectorXd pair_first, pair_second, pair_self;
    VectorXd pool_first, pool_second, pool_self;
};

// Visits every ordered pair of subjects, for losses without sorted sums.
SubjectShares enumerated_shares(const Eigen::Ref<const MatrixXd>& ratings,
                                const loss::ContinuousLoss& loss, LossRange& range) {
    const Index n = ratings.rows();
    const Index R = ratings.cols();
    const auto kernel = loss.kernel;
    const double lower = loss.lower;
    const double upper = loss.upper;
    SubjectShares s{VectorXd(n), VectorXd::Zero(n), VectorXd(n),
                    VectorXd(n), VectorXd::Zero(n), VectorXd(n)};
    std::vector<double> first(static_cast<std::size_t>(R));
    for (Index j = 0; j < n; ++j) {
        poll_interrupt(static_cast<std::uint64_t>(n * R * R));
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
                    range.note(h);
                    pool += h;
                }
                for (Index m = l + 1; m < R; ++m) {
                    const double h = kernel(a, ratings(k, m), lower, upper);
                    range.note(h);
                    pool += h;
                    pair += h;
                }
            }
            pair_row += pair;
            pool_row += pool;
            s.pair_second[k] += pair;
            s.pool_second[k] += pool;
            if (k == j) {
                s.pair_self[j] = pair;
                s.pool_self[j] = pool;
            }
        }
        if (!range.finite) {
            return s;
        }
        s.pair_first[j] = pair_row;
        s.pool_first[j] = pool_row;
    }
    return s;
}

// The row and column sums the estimators form by sorting, with unit rater
// weights, and each subject's pair with itself directly. The losses sorted
// are 0 for equal ratings and grow with the distance, so the extremes of the
// ratings give the largest loss value.
bool sorted_shares(const Eigen::Ref<const MatrixXd>& ratings, const loss::ContinuousLoss& loss,
                   LossRange& range, SubjectShares& s) {
    const Index n = ratings.rows();
    const Index R = ratings.cols();
    detail::ChanceMoments chance(static_cast<int>(n));
    if (!detail::add_sorted_loss_sums(ratings, loss, VectorXd::Ones(R), chance)) {
        return false;
    }
    const auto kernel = loss.kernel;
    const double lower = loss.lower;
    const double upper = loss.upper;
    const double smallest = ratings.minCoeff();
    const double largest = ratings.maxCoeff();
    range.note(kernel(smallest, smallest, lower, upper));
    range.note(kernel(smallest, largest, lower, upper));
    s.pair_first = std::move(chance.specific_loss.row_sums);
    s.pair_second = std::move(chance.specific_loss.column_sums);
    s.pool_first = std::move(chance.pooled_loss.row_sums);
    s.pool_second = std::move(chance.pooled_loss.column_sums);
    s.pair_self.resize(n);
    s.pool_self.resize(n);
    for (Index j = 0; j < n; ++j) {
        double pair = 0.0;
        double pool = 0.0;
        for (Index l = 0; l < R; ++l) {
            for (Index m = 0; m <= l; ++m) {
                pool += kernel(ratings(j, l), ratings(j, m), lower, upper);
            }
            for (Index m = l + 1; m < R; ++m) {
                const double h = kernel(ratings(j, l), ratings(j, m), lower, upper);
                pool += h;
                pair += h;
            }
        }
        s.pair_self[j] = pair;
        s.pool_self[j] = pool;
    }
    return true;
}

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
    LossRange range;
    const double pairs = detail::rater_pairs(R);
    VectorXd observed(n);
    for (Index i = 0; i < n; ++i) {
        double sum = 0.0;
        for (Index r = 0; r < R; ++r) {
            for (Index s = r + 1; s < R; ++s) {
                const double h = loss.kernel(ratings(i, r), ratings(i, s), loss.lower, loss.upper);
                range.note(h);
                sum += h;
            }
        }
        observed[i] = sum / pairs;
    }
    if (!range.finite) {
        return Error::numerical_error;
    }

    SubjectShares shares;
    if (!sorted_shares(ratings, loss, range, shares)) {
        shares = enumerated_shares(ratings, loss, range);
    }
    if (!range.finite) {
        return Error::numerical_error;
    }

    const double nd = static_cast<double>(n);
    const double rd = static_cast<double>(R);
    const double pair_total = shares.pair_first.sum();
    const double pool_total = shares.pool_first.sum();
    const double observed_total = observed.sum();
    VectorXd chance(2);
    chance << pair_total / (pairs * nd * nd), pool_total / (rd * rd * nd * nd);

    const double kept = nd - 1.0;
    const VectorXd observed_without = (observed_total - observed.array()) / kept;
    MatrixXd chance_without(n, 2);
    chance_without.col(0) = (pair_total - shares.pair_first.array() - shares.pair_second.array() +
                             shares.pair_self.array()) /
                            (pairs * kept * kept);
    chance_without.col(1) = (pool_total - shares.pool_first.array() - shares.pool_second.array() +
                             shares.pool_self.array()) /
                            (rd * rd * kept * kept);

    VectorXd item =
        detail::within_unit_range(range.lowest, range.highest) ? std::move(observed) : VectorXd();
    return detail::assemble_delete_one(observed_total / nd, std::move(chance), observed_without,
                            std::move(chance_without), std::move(item));
}

}  // namespace zentroval
