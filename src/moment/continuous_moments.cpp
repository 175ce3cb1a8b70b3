/*
 * Estimates two chance-corrected coefficients from continuous ratings with gaps, one against
 * rater-specific and one against pooled chance, along with a psi row per subject. The entry points
 * differ in the reweighting mode and in whether they pass storage; estimate_continuous_weighted
 * then checks the input, counts the present ratings and turns the counts into weights. The loss
 * picks the route from there: sorted chance sums when sortable_loss yields a form and unit,
 * otherwise enumeration of subject pairs. Both routes reduce the data to the same kind of moment
 * vector and derive the estimates and psi from it.
 */
#include "moment/continuous_moments.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/interrupt.h"
#include "core/pairwise_observation.h"
#include "moment/chance_sums.h"
#include "moment/delta_method.h"
#include "moment/inverse_weights.h"
#include "moment/rating_scale.h"

namespace zentroval {

namespace {

// The pair form and unit of a loss whose chance sums need no enumeration of
// subject pairs; none for an enumerated loss, or for a scale the factories
// never hand out. The scaled kernels divide by the whole width of the scale,
// the sums by its half range: among the subnormal doubles that half rounds,
// and `correction` carries the sums over to the whole width.
struct SortableLoss {
    loss::PairRoute form;
    double half_unit;
    double correction;
};

// Rater-specific and pooled chance.
constexpr Eigen::Index kContinuousCoefficients = 2;

std::optional<SortableLoss> sortable_loss(const loss::ContinuousLoss& loss) {
    switch (loss.route) {
        case loss::PairRoute::enumerated:
            return std::nullopt;
        case loss::PairRoute::mismatch:
        case loss::PairRoute::tied:
            // These forms do not divide by a unit, so the 1.0 values are neutral: nothing is
            // rescaled and the bounds of the loss are not read.
            return SortableLoss{loss.route, 1.0, 1.0};
        case loss::PairRoute::absolute:
        case loss::PairRoute::squared:
            break;
    }
    // Ordering the bounds first lets a loss with lower above upper give the same unit. Half the
    // range stays finite where the full width overflows, as with bounds -1.5e308 and 1.5e308.
    const double half_unit = detail::ValueSpan{std::min(loss.lower, loss.upper), std::max(loss.lower, loss.upper)}
                                 .half_range();
    // Equal bounds give a half range of 0, which cannot serve as a divisor. The negated test also
    // turns away NaN, which would pass a plain `half_unit <= 0.0` check.
    if (!(std::isfinite(half_unit) && half_unit > 0.0)) {
        return std::nullopt;
    }
    const double width = std::abs(loss.upper - loss.lower);
    // For bounds 1 and 5 the half range is 2, the width 4 and the ratio 1. If the width is three
    // times the smallest subnormal and its half rounds to two, the sums divide by four such steps,
    // and the ratio 4/3 brings them back to three. The squared form squares the quotient and hence
    // the ratio too. An overflowing width leaves no quotient to form, so the ratio is 1.
    const double ratio = std::isfinite(width) ? 2.0 * half_unit / width : 1.0;
    return SortableLoss{loss.route, half_unit, loss.route == loss::PairRoute::squared ? ratio * ratio : ratio};
}

// Refuses data without a single present rating as an invalid argument before asking whether the
// pairs of raters are observed together, so the two failures stay distinct. An empty Check means
// the ratings passed.
Check require_identified(const ContinuousRatings& ratings) {
    if (!ratings.unaryExpr([](double x) { return detail::is_present(x); }).any()) {
        return Error::invalid_argument;
    }
    return detail::require_pairwise_observation(
        ratings.rows(), static_cast<int>(ratings.cols()),
        [&ratings](std::ptrdiff_t i, int r) { return detail::is_present(ratings(i, r)); });
}

// Ratings per rater and per pair of raters (the diagonal: per rater).
struct RatingCounts {
    Eigen::VectorXi rater;
    Eigen::MatrixXi pair;
};

// Counts each pair once, above the diagonal, and mirrors it afterwards. With rows (1, 2), (3,
// missing) and (missing, 4), both raters count 2 and their pair counts 1, so the pair matrix
// becomes 2, 1 / 1, 2.
RatingCounts rating_counts(const ContinuousRatings& ratings) {
    const Eigen::Index R = ratings.cols();
    RatingCounts counts{Eigen::VectorXi::Zero(R), Eigen::MatrixXi::Zero(R, R)};
    for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
        for (Eigen::Index r = 0; r < R; ++r) {
            if (!detail::is_present(ratings(i, r))) continue;
            for (Eigen::Index s = r + 1; s < R; ++s) {
                counts.pair(r, s) += detail::is_present(ratings(i, s)) ? 1 : 0;
            }
            ++counts.rater[r];
        }
    }
    // The copy reads entries above the diagonal and writes those below it, so transposing the
    // matrix into itself never reads a value it has already changed.
    counts.pair.triangularView<Eigen::StrictlyLower>() = counts.pair.transpose();
    counts.pair.diagonal() = counts.rater;
    return counts;
}

// Subject i's weighted observed loss and weight over its pairs of raters.
struct ObservedSums {
    double loss = 0.0;
    double weight = 0.0;
};

// A pair with a missing member adds to neither sum, so a subject with fewer than two ratings
// yields 0 and 0. The lower-numbered rater's value is always the kernel's first argument, which
// matters for a loss that is not symmetric.
ObservedSums observed_sums(const ContinuousRatings& ratings, Eigen::Index i, const loss::ContinuousLoss& loss,
                           const Eigen::MatrixXd& pair_weights) {
    ObservedSums sums;
    const Eigen::Index R = ratings.cols();
    for (Eigen::Index r = 0; r < R; ++r) {
        const double x = ratings(i, r);
        if (!detail::is_present(x)) continue;
        for (Eigen::Index s = r + 1; s < R; ++s) {
            const double y = ratings(i, s);
            if (!detail::is_present(y)) continue;
            const double v = pair_weights(r, s);
            sums.loss += v * loss.kernel(x, y, loss.lower, loss.upper);
            sums.weight += v;
        }
    }
    return sums;
}

// Any loss: the chance sums of every subject kept whole, by enumeration of
// subject pairs.
Estimation estimate_enumerated(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                               const detail::InverseWeights& weights, detail::PsiOutput& psi) {
    const int n = static_cast<int>(ratings.rows());
    // The per-subject sums are kept here because the influence step needs them again after their
    // means have entered the moments.
    Eigen::VectorXd num(n);
    Eigen::VectorXd den(n);
    for (int i = 0; i < n; ++i) {
        const ObservedSums sums = observed_sums(ratings, i, loss, weights.pair);
        poll_interrupt(static_cast<std::uint64_t>(ratings.cols() * ratings.cols()));
        num[i] = sums.loss;
        den[i] = sums.weight;
    }
    detail::ChanceMoments chance(n);
    detail::add_weight_sums(ratings, weights.rater, 1.0, chance);
    detail::add_loss_sums_enumerated(
        ratings, weights.rater, 1.0,
        [&loss](double x, double y) { return loss.kernel(x, y, loss.lower, loss.upper); }, chance);
    detail::Moments m;
    m << num.sum() / n, den.sum() / n, detail::chance_means(chance, n);
    return detail::delta_method(detail::chance_corrected(detail::disagreements(m)),
                                detail::disagreement_gradient(m), m,
                                detail::moment_influence(num, den, chance), psi);
}

// A sortable loss: psi's two columns first gather each subject's chance loss
// sums, then a second pass over the subjects turns every row into its psi,
// so that nothing per subject is held beside psi.
Estimation estimate_sorted(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                           const SortableLoss& sortable, const detail::InverseWeights& weights,
                           const Eigen::VectorXi& rater_counts, detail::PsiOutput& out) {
    const int n = static_cast<int>(ratings.rows());
    const Eigen::Index R = ratings.cols();
    const Eigen::VectorXd& w = weights.rater;
    const double nd = static_cast<double>(n);

    PsiStorage& psi = out.storage();
    // The loss sums are added to what the columns hold, so leftovers in storage passed by the
    // caller would otherwise enter the result.
    psi.setZero();
    const detail::SubjectLossTotals loss_totals = detail::add_loss_sums_by_subject(
        ratings, w, sortable.correction, sortable.form, sortable.half_unit, psi.col(0), psi.col(1));

    // The weight sums need only counts, not another visit to subject pairs. With unit weights and
    // counts 3 and 2, the rater-specific total is 3 * 2 = 6 and the pooled one 5 * 5 = 25; a
    // subject rated by both has a paired weight of 2 + 3 = 5 and a pooled row of 2 * 5 = 10.
    const detail::RaterMass mass = detail::rater_mass(w, rater_counts.cast<double>());

    // This pass gathers totals alone: a subject's influence depends on the means over all
    // subjects, so no psi row can be finished until it ends.
    double num_total = 0.0;
    double den_total = 0.0;
    for (int i = 0; i < n; ++i) {
        const ObservedSums sums = observed_sums(ratings, i, loss, weights.pair);
        poll_interrupt(static_cast<std::uint64_t>(ratings.cols() * ratings.cols()));
        num_total += sums.loss;
        den_total += sums.weight;
    }
    const double pairs = nd * nd;
    detail::Moments m;
    // Loss and weight alternate: observed, then rater-specific chance, then pooled chance. The
    // subject's values handed to subject_influence below follow the same order and must change
    // together with it. Chance sums run over n * n ordered subject pairs, hence the different
    // divisor.
    m << num_total / nd, den_total / nd, loss_totals.specific / pairs, mass.specific_total / pairs,
        loss_totals.pooled / pairs, mass.all * mass.all / pairs;
    detail::Kappas kappas = detail::chance_corrected(detail::disagreements(m));
    const detail::InfluenceWeights M = detail::influence_weights(kappas, detail::disagreement_gradient(m));

    for (int i = 0; i < n; ++i) {
        // Recomputed rather than stored from the first pass, trading a second round of kernel
        // calls for memory.
        const ObservedSums sums = observed_sums(ratings, i, loss, weights.pair);
        poll_interrupt(static_cast<std::uint64_t>(ratings.cols() * ratings.cols()));
        double subject_paired_weight = 0.0;
        double subject_mass = 0.0;
        for (Eigen::Index a = 0; a < R; ++a) {
            if (detail::is_present(ratings(i, a))) {
                subject_paired_weight += mass.paired[a];
                subject_mass += w[a];
            }
        }
        const detail::Moments z = detail::subject_influence(
            {sums.loss, sums.weight, psi(i, 0), subject_paired_weight, psi(i, 1), subject_mass * mass.all}, m, nd);
        // Row i still held the subject's chance loss sums until here. They have already been read
        // into z, and no later iteration reads this row, so it can be overwritten in place.
        psi.row(i).noalias() = (M * z).transpose();
    }
    return out.finish(std::move(kappas.estimates));
}

Result<Estimation> estimate_continuous_weighted(const ContinuousRatings& ratings,
                                                loss::ContinuousLoss loss,
                                                detail::Reweighting mode,
                                                std::optional<PsiStorage> storage) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    if (n < 1 || R < 2) {
        return Error::invalid_argument;
    }
    // The size check has to come first, since this one presumes at least one subject and two
    // raters. The errors in this function are all returned before psi is set up, so the caller's
    // storage has not been filled when one comes back.
    if (const Check failed = require_identified(ratings)) {
        return *failed;
    }
    if (!detail::psi_fits(storage, n, kContinuousCoefficients)) {
        return Error::dimension_mismatch;
    }
    const RatingCounts counts = rating_counts(ratings);
    detail::InverseWeights weights;
    if (const Check failed =
            take_value(detail::inverse_weights_from_counts(counts.rater, counts.pair, n, mode), weights)) {
        return *failed;
    }
    detail::PsiOutput psi(storage, n, kContinuousCoefficients);
    // The counts go along to the sorted route, which derives its weight sums from them. The
    // enumerated route takes its weight sums from the ratings themselves.
    if (const std::optional<SortableLoss> sortable = sortable_loss(loss)) {
        return estimate_sorted(ratings, loss, *sortable, weights, counts.rater, psi);
    }
    return estimate_enumerated(ratings, loss, weights, psi);
}

}  // namespace

namespace detail {

// Returns false for a loss that needs enumeration, with the columns and totals untouched, so a
// caller can go on to fill the same zeroed columns another way. On success the sums are added to
// the columns, which the caller must have cleared, while totals is overwritten.
bool add_sorted_loss_sums_by_subject(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                                     const Eigen::VectorXd& rater_weights, Eigen::Ref<Eigen::VectorXd> specific,
                                     Eigen::Ref<Eigen::VectorXd> pooled, SubjectLossTotals& totals) {
    const std::optional<SortableLoss> sortable = sortable_loss(loss);
    if (!sortable) {
        return false;
    }
    totals = add_loss_sums_by_subject(ratings, rater_weights, sortable->correction, sortable->form,
                                      sortable->half_unit, specific, pooled);
    return true;
}

}  // namespace detail

Result<Estimation> estimate_available_continuous(const ContinuousRatings& ratings,
                                                 loss::ContinuousLoss loss) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::none, std::nullopt);
}

// The storage must fit one row per subject and two columns, rater-specific then pooled; otherwise
// the call returns dimension_mismatch.
Result<Estimation> estimate_available_continuous(const ContinuousRatings& ratings, loss::ContinuousLoss loss,
                                                 PsiStorage psi) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::none, psi);
}

namespace research {

// The mode affects only the rater and pair weights derived from the counts; the loss, the choice
// of route and the moments are handled as in the unweighted estimate.
Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings,
                                           loss::ContinuousLoss loss) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::ipw, std::nullopt);
}

Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings, loss::ContinuousLoss loss,
                                           PsiStorage psi) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::ipw, psi);
}

Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings,
                                            loss::ContinuousLoss loss) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::gwet, std::nullopt);
}

Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings, loss::ContinuousLoss loss,
                                            PsiStorage psi) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::gwet, psi);
}

}  // namespace research
}  // namespace zentroval
