#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

// Loss sums of the rater-specific (pair) and the pooled (pool) chance statistic.
struct ChanceTotals {
    double pair = 0.0;
    double pool = 0.0;
};

// Adds each subject's chance loss sums as first and as second member of a
// subject pair to `shares` (rater-specific in column 0, pooled in column 1)
// and returns the totals. Visits every ordered pair of subjects, for losses
// without sorted sums.
ChanceTotals enumerated_shares(const Eigen::Ref<const MatrixXd>& ratings, const loss::ContinuousLoss& loss,
                               LossRange& range, Eigen::Map<MatrixXd>& shares) {
    const Index n = ratings.rows();
    const Index R = ratings.cols();
    const auto kernel = loss.kernel;
    const double lower = loss.lower;
    const double upper = loss.upper;
    ChanceTotals totals;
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
            shares(k, 0) += pair;
            shares(k, 1) += pool;
        }
        if (!range.finite) {
            return totals;
        }
        shares(j, 0) += pair_row;
        shares(j, 1) += pool_row;
        totals.pair += pair_row;
        totals.pool += pool_row;
    }
    return totals;
}

// The same by sorting, with unit rater weights. The losses sorted are
// symmetric, 0 for equal ratings and growing with the distance, so a subject's
// pooled column equals its row and the extremes of the ratings give the
// largest loss value.
std::optional<ChanceTotals> sorted_shares(const Eigen::Ref<const MatrixXd>& ratings,
                                          const loss::ContinuousLoss& loss, LossRange& range,
                                          Eigen::Map<MatrixXd>& shares) {
    detail::SubjectLossTotals sums;
    if (!detail::add_sorted_loss_sums_by_subject(ratings, loss, VectorXd::Ones(ratings.cols()), shares.col(0),
                                                 shares.col(1), sums)) {
        return std::nullopt;
    }
    shares.col(1) *= 2.0;
    const auto kernel = loss.kernel;
    const double smallest = ratings.minCoeff();
    const double largest = ratings.maxCoeff();
    range.note(kernel(smallest, smallest, loss.lower, loss.upper));
    range.note(kernel(smallest, largest, loss.lower, loss.upper));
    return ChanceTotals{sums.specific, sums.pooled};
}

// Subject i's pair with itself: over its rater pairs r < s, and over all
// ordered pairs of its ratings, a rating with itself included.
ChanceTotals self_pair(const Eigen::Ref<const MatrixXd>& ratings, Index i, const loss::ContinuousLoss& loss) {
    const Index R = ratings.cols();
    ChanceTotals self;
    for (Index l = 0; l < R; ++l) {
        for (Index m = 0; m <= l; ++m) {
            self.pool += loss.kernel(ratings(i, l), ratings(i, m), loss.lower, loss.upper);
        }
        for (Index m = l + 1; m < R; ++m) {
            const double h = loss.kernel(ratings(i, l), ratings(i, m), loss.lower, loss.upper);
            self.pool += h;
            self.pair += h;
        }
    }
    return self;
}

}  // namespace

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const MatrixXd>& ratings, loss::ContinuousLoss loss) {
    return detail::with_owned_storage(ratings.rows(), kContinuousDeleteOneCoefficients,
                                      [&](DeleteOneStorage storage) {
                                          return delete_one_kappa_complete(ratings, loss, storage);
                                      });
}

// The chance sums gather in chance_leave_one_out and the subjects' observed
// disagreements in item_disagreement, each turned into its output in place.
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const MatrixXd>& ratings, loss::ContinuousLoss loss, DeleteOneStorage out) {
    const Index n = ratings.rows();
    const Index R = ratings.cols();
    if (n < 3 || R < 2 || loss.kernel == nullptr) {
        return Error::invalid_argument;
    }
    if (!ratings.allFinite()) {
        return Error::invalid_argument;
    }
    if (!detail::fits(out, n, kContinuousDeleteOneCoefficients)) {
        return Error::dimension_mismatch;
    }
    LossRange range;
    const double pairs = detail::rater_pairs(R);
    for (Index i = 0; i < n; ++i) {
        double sum = 0.0;
        for (Index r = 0; r < R; ++r) {
            for (Index s = r + 1; s < R; ++s) {
                const double h = loss.kernel(ratings(i, r), ratings(i, s), loss.lower, loss.upper);
                range.note(h);
                sum += h;
            }
        }
        out.item_disagreement[i] = sum / pairs;
    }
    if (!range.finite) {
        return Error::numerical_error;
    }

    Eigen::Map<MatrixXd>& shares = out.chance_leave_one_out;
    shares.setZero();
    std::optional<ChanceTotals> sorted = sorted_shares(ratings, loss, range, shares);
    const ChanceTotals totals = sorted ? *sorted : enumerated_shares(ratings, loss, range, shares);
    if (!range.finite) {
        return Error::numerical_error;
    }

    const double nd = static_cast<double>(n);
    const double rd = static_cast<double>(R);
    VectorXd chance(2);
    chance << totals.pair / (pairs * nd * nd), totals.pool / (rd * rd * nd * nd);
    const double kept = nd - 1.0;
    const double pair_scale = pairs * kept * kept;
    const double pool_scale = rd * rd * kept * kept;
    for (Index i = 0; i < n; ++i) {
        const ChanceTotals self = self_pair(ratings, i, loss);
        shares(i, 0) = (totals.pair - shares(i, 0) + self.pair) / pair_scale;
        shares(i, 1) = (totals.pool - shares(i, 1) + self.pool) / pool_scale;
    }
    const double observed = detail::write_mean_replicates(out);
    return detail::delete_one_record(observed, std::move(chance),
                                     detail::within_unit_range(range.lowest, range.highest));
}

}  // namespace zentroval
