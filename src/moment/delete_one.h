#pragma once

#include <Eigen/Dense>
#include <utility>
#include <variant>

#include "core/estimation.h"
#include "core/label_codes.h"
#include "core/options.h"
#include "core/result.h"
#include "loss/continuous_loss.h"

namespace zentroval {

// Full-sample coefficients of complete data with one replicate per deleted
// subject. Every replicate is the full-sample totals minus the deleted
// subject's share; nothing is re-estimated on n - 1 subjects. Each family's
// replicates are built beside its estimator from the same chance sums: codes
// in categorical_moments.cpp, counts in count_moments.cpp.

//
// Every estimator comes in two forms: one returning its subject-sized outputs
// in the record, and one writing them into `storage`, which must hold n rows
// and a column per coefficient (dimension_mismatch otherwise, after the checks
// of the input and before anything is written).

inline constexpr Eigen::Index kContinuousDeleteOneCoefficients = 2;
inline constexpr Eigen::Index kCodeDeleteOneCoefficients = 3;
inline constexpr Eigen::Index kCountDeleteOneCoefficients = 2;

// Continuous ratings: coefficients (pair, pool). Every rating must be finite.
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, loss::ContinuousLoss loss);
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXd>& ratings, loss::ContinuousLoss loss, DeleteOneStorage storage);

// Category codes 0 to K - 1 (no missing code): coefficients (pair, pool, unif).
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights);
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    DeleteOneStorage storage);
// The same reading labels in place.
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights);
Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights, DeleteOneStorage storage);

// Count table, subjects by categories: coefficients (pool, unif).
Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    CountWeighting weighting);
Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    CountWeighting weighting, DeleteOneStorage storage);

namespace detail {

// L = 1 - W for a finite square agreement-weight matrix W.
Result<Eigen::MatrixXd> make_loss_matrix(const Eigen::Ref<const Eigen::MatrixXd>& weights);

// (De_pair, De_pool, De_unif) from the rater-by-category counts of `subjects`
// subjects; in the pair term the lower-numbered rater gives the row of L.
Eigen::Vector3d compute_chance_from_rater_counts(const Eigen::Ref<const Eigen::MatrixXd>& counts,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& loss,
                                                 int subjects);

// R (R - 1) / 2.
double rater_pairs(Eigen::Index R);

// Item disagreements are reported only for losses within [0, 1], up to rounding.
bool within_unit_range(double lowest, double highest);

// Whether `storage` holds n subjects by `coefficients`.
bool fits(const DeleteOneStorage& storage, Eigen::Index n, Eigen::Index coefficients);

// Replicate i's coefficients from its chance disagreements, already in
// storage, and its observed disagreement.
void write_replicate(DeleteOneStorage& storage, Eigen::Index i, double observed_without);

// The same for every subject, when the observed disagreement is the plain
// mean of the subjects' own, held in storage.item_disagreement; returns the
// full-sample mean.
double write_mean_replicates(DeleteOneStorage& storage);

// The record of the full-sample coefficients, in the order of the chance
// disagreements; the replicates are in storage.
KappaDeleteOneEstimation delete_one_record(double observed, Eigen::VectorXd chance, bool items);

// Runs `estimate(storage)` on storage of its own and hands that storage over
// in the record.
template <class Estimator>
Result<KappaDeleteOneEstimation> with_owned_storage(Eigen::Index n, Eigen::Index coefficients,
                                                    Estimator&& estimate) {
    Eigen::MatrixXd leave_one_out(n, coefficients);
    Eigen::VectorXd item(n);
    Eigen::MatrixXd chance_without(n, coefficients);
    Result<KappaDeleteOneEstimation> result = estimate(DeleteOneStorage{
        Eigen::Map<Eigen::MatrixXd>(leave_one_out.data(), n, coefficients),
        Eigen::Map<Eigen::VectorXd>(item.data(), n),
        Eigen::Map<Eigen::MatrixXd>(chance_without.data(), n, coefficients)});
    if (auto* out = std::get_if<KappaDeleteOneEstimation>(&result)) {
        out->leave_one_out = std::move(leave_one_out);
        out->chance_leave_one_out = std::move(chance_without);
        if (out->has_items) {
            out->item_disagreement = std::move(item);
        }
    }
    return result;
}

}  // namespace detail

}  // namespace zentroval
