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

}  // namespace zentroval
