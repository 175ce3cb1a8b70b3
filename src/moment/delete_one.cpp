/*
 * Turns observed and chance disagreements into delete-one coefficients. The chance replicates must
 * already be in storage, since write_replicate reads row i of them to fill row i of leave_one_out.
 * delete_one_record puts the full-sample values through the same kappa_step and threshold, so
 * estimates and replicates follow one formula.
 */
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
    // Converting before multiplying keeps the product out of integer arithmetic; four raters give
    // 4 * 3 / 2 = 6.
    const double r = static_cast<double>(R);
    return r * (r - 1.0) / 2.0;
}

bool within_unit_range(double lowest, double highest) {
    // A NaN bound fails these comparisons and so counts as outside the range.
    return lowest >= -kUnitRangeSlack && highest <= 1.0 + kUnitRangeSlack;
}

bool fits(const DeleteOneStorage& storage, Eigen::Index n, Eigen::Index coefficients) {
    return storage.leave_one_out.rows() == n && storage.leave_one_out.cols() == coefficients &&
           storage.item_disagreement.size() == n && storage.chance_leave_one_out.rows() == n &&
           storage.chance_leave_one_out.cols() == coefficients;
}

void write_replicate(DeleteOneStorage& storage, Eigen::Index i, double observed_without) {
    for (Eigen::Index j = 0; j < storage.leave_one_out.cols(); ++j) {
        storage.leave_one_out(i, j) =
            kappa_step(observed_without, storage.chance_leave_one_out(i, j), kDeleteOneZero);
    }
}

// Summed in subject order, so that the result does not depend on where the
// storage lies in memory.
double write_mean_replicates(DeleteOneStorage& storage) {
    const Eigen::Index n = storage.item_disagreement.size();
    double total = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        total += storage.item_disagreement[i];
    }
    // Needs n of at least 2, as one subject would make this divisor zero. Disagreements 0.2, 0.4
    // and 0.6 total 1.2, so deleting the first leaves 1.0 / 2 = 0.5.
    const double kept = static_cast<double>(n) - 1.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        write_replicate(storage, i, (total - storage.item_disagreement[i]) / kept);
    }
    return total / static_cast<double>(n);
}

KappaDeleteOneEstimation delete_one_record(double observed, Eigen::VectorXd chance, bool items) {
    KappaDeleteOneEstimation out;
    // Must run before chance is moved from below.
    out.estimate = chance.unaryExpr([observed](double de) { return kappa_step(observed, de, kDeleteOneZero); });
    out.chance = std::move(chance);
    out.has_items = items;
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

}  // namespace zentroval
