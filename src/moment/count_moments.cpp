#include "moment/count_moments.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/interrupt.h"
#include "core/kappa.h"
#include "loss/agreement_weights.h"
#include "moment/delete_one.h"
#include "moment/delta_method.h"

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

// Per subject of a count table, with D the disagreement matrix: the mean
// disagreement over the distinct pairs of its m ratings (0 below two), its
// observed weight, and its chance row p_i = scale_i * x_i with mass g_i. The
// V-statistic of chance over all subject pairs reduces to the column sums c
// of the chance rows: total = c' D c, and subject i's share of it as first
// and as second member of a pair is p_i' (D c + D' c). Nothing per subject is
// kept: a first pass sums the rows, a second forms each subject's share.
struct CountRow {
    double ratings = 0.0;
    double disagreement = 0.0;
    double weight = 0.0;
    double scale = 0.0;
    double mass = 0.0;
    double self = 0.0;  // x_i' D x_i
};

// Reads the rows of a count table; x holds the last row read.
struct CountRows {
    // `unknown_weight` is the observed weight of a subject with two or more
    // ratings under a weighting outside the enumeration.
    CountRows(const Eigen::Ref<const Eigen::MatrixXi>& table, const Eigen::MatrixXd& disagreement,
              CountWeighting how, double unknown_weight)
        : counts(table), D(disagreement), D_diagonal(disagreement.diagonal()), weighting(how),
          other_weight(unknown_weight), x(table.cols()), Dx(table.cols()) {}

    // Rows are read in doubles so that sums of large counts cannot overflow.
    // A subject with a single rating enters chance though not the observed
    // term; one without ratings has a zero row and mass.
    CountRow operator()(Eigen::Index i) {
        const bool per_subject = weighting == CountWeighting::per_subject;
        x = counts.row(i).transpose().cast<double>();
        Dx.noalias() = D * x;
        CountRow row;
        row.ratings = x.sum();
        row.self = x.dot(Dx);
        const double m = row.ratings;
        if (m >= 2.0) {
            row.disagreement = (row.self - x.dot(D_diagonal)) / (m * (m - 1.0));
            switch (weighting) {
                case CountWeighting::pooled:
                    row.weight = m - 1.0;
                    break;
                case CountWeighting::per_subject:
                    row.weight = 1.0;
                    break;
                default:
                    row.weight = other_weight;
                    break;
            }
        }
        if (m > kChanceZero) {
            row.scale = per_subject ? 1.0 / m : 1.0;
            row.mass = per_subject ? 1.0 : m;
        }
        return row;
    }

    const Eigen::Ref<const Eigen::MatrixXi>& counts;
    const Eigen::MatrixXd& D;
    const Eigen::VectorXd D_diagonal;
    const CountWeighting weighting;
    const double other_weight;
    Eigen::VectorXd x;
    Eigen::VectorXd Dx;
};

struct CountTotals {
    double weighted_disagreement = 0.0;  // sum of weight * disagreement
    double weight = 0.0;
    double largest_weight = 0.0;
    double first_ratings = 0.0;  // the first subject's number of ratings
    bool equal_ratings = true;   // every subject has as many
    double chance = 0.0;         // c' D c
    double mass = 0.0;
    Eigen::VectorXd toward_pool;  // D c + D' c
};

CountTotals count_totals(CountRows& rows, const Eigen::MatrixXd& D, Eigen::Index n) {
    CountTotals totals;
    Eigen::VectorXd c = Eigen::VectorXd::Zero(D.rows());
    for (Eigen::Index i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(D.size()));
        const CountRow row = rows(i);
        totals.weighted_disagreement += row.weight * row.disagreement;
        totals.weight += row.weight;
        totals.largest_weight = i == 0 ? row.weight : std::max(totals.largest_weight, row.weight);
        totals.first_ratings = i == 0 ? row.ratings : totals.first_ratings;
        totals.equal_ratings = totals.equal_ratings &&
                               std::abs(row.ratings - totals.first_ratings) <= kDeleteOneZero;
        totals.mass += row.mass;
        c += row.scale * rows.x;
    }
    const Eigen::VectorXd Dc = D * c;
    totals.toward_pool = Dc + D.transpose() * c;
    totals.chance = c.dot(Dc);
    return totals;
}

}  // namespace

Result<Estimation> estimate_counts_weighted(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                            const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                            CountWeighting weighting, std::optional<PsiStorage> storage) {
    if (auto error = check_count_table(counts, weights)) {
        return *error;
    }
    const int n = static_cast<int>(counts.rows());
    const int K = static_cast<int>(counts.cols());
    if (!psi_fits(storage, n, 2)) {
        return Error::dimension_mismatch;
    }
    const double nd = static_cast<double>(n);
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);
    // An unknown weighting leaves the observed weight at 0, which the
    // weight-sum tests refuse.
    CountRows rows(counts, D, weighting, 0.0);
    const CountTotals totals = count_totals(rows, D, n);

    const double a_bar = totals.weighted_disagreement / nd;
    const double w_bar = totals.weight / nd;
    if (w_bar <= kChanceZero) {
        return Error::invalid_argument;
    }
    const double n2 = nd * nd;
    const double A = totals.chance / n2;
    const double G = totals.mass;
    const double B = G * G / n2;
    const double uniform = D.sum() / (static_cast<double>(K) * static_cast<double>(K));

    // A count table has no rater order, hence no rater-specific chance: its
    // pair of moments stays zero and its coefficient is dropped.
    Moments m;
    m << a_bar, w_bar, 0.0, 0.0, A, B;
    Kappas kappas = chance_corrected(disagreements(m), uniform);
    const Eigen::Matrix<double, 3, 6> M = kappas.jacobian * disagreement_gradient(m);
    Eigen::Matrix<double, 2, 4> pooled_and_uniform;
    pooled_and_uniform << M.block<2, 2>(1, 0), M.block<2, 2>(1, 4);

    PsiOutput out(storage, n, 2);
    PsiStorage& psi = out.storage();
    Eigen::Vector4d z;
    for (int i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(D.size()));
        const CountRow row = rows(i);
        const double cross = row.scale * rows.x.dot(totals.toward_pool);
        z << row.weight * row.disagreement - a_bar, row.weight - w_bar, cross / nd - 2.0 * A,
            2.0 * (row.mass * (G / nd) - B);
        psi.row(i).noalias() = (pooled_and_uniform * z).transpose();
    }
    Eigen::VectorXd estimates = kappas.estimates.tail(2);
    return out.finish(std::move(estimates));
}

}  // namespace detail

Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    CountWeighting weighting) {
    return detail::with_owned_storage(counts.rows(), kCountDeleteOneCoefficients, [&](DeleteOneStorage storage) {
        return delete_one_kappa_counts_complete(counts, weights, weighting, storage);
    });
}

Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    CountWeighting weighting, DeleteOneStorage out) {
    const Eigen::Index n = counts.rows();
    const Eigen::Index K = counts.cols();
    if (n < 3 || K < 1) {
        return Error::invalid_argument;
    }
    Eigen::MatrixXd L;
    if (const Check failed = take_value(detail::make_loss_matrix(weights), L)) {
        return *failed;
    }
    if (L.rows() != K) {
        return Error::dimension_mismatch;
    }
    if ((counts.array() < 0).any()) {
        return Error::invalid_argument;
    }
    // Replicates weigh every subject with two ratings alike under any
    // weighting but the pooled one, a value outside the enumeration included.
    detail::CountRows rows(counts, L, weighting, 1.0);
    const detail::CountTotals totals = detail::count_totals(rows, L, n);
    const double weight_total = totals.weight;
    if (weight_total <= detail::kDeleteOneZero) {
        return Error::invalid_argument;
    }
    // A replicate without observed weight has no observed disagreement.
    if (weight_total - totals.largest_weight <= detail::kDeleteOneZero) {
        return Error::invalid_argument;
    }
    const double observed_total = totals.weighted_disagreement;
    if (!detail::fits(out, n, kCountDeleteOneCoefficients)) {
        return Error::dimension_mismatch;
    }

    const double G = totals.mass;
    const double Kd = static_cast<double>(K);
    Eigen::VectorXd chance(2);
    chance << totals.chance / (G * G), L.sum() / (Kd * Kd);

    const bool items = totals.equal_ratings && totals.first_ratings >= 2.0 &&
                       detail::within_unit_range(L.minCoeff(), L.maxCoeff());
    // (c - p_i)' L (c - p_i) expanded, with p_i' L p_i = scale_i^2 * x_i' L x_i.
    auto& chance_without = out.chance_leave_one_out;
    chance_without.col(1).setConstant(chance[1]);
    for (Eigen::Index i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(L.size()));
        const detail::CountRow row = rows(i);
        const double cross = row.scale * rows.x.dot(totals.toward_pool);
        const double kept = G - row.mass;
        chance_without(i, 0) =
            (totals.chance - cross + row.scale * row.scale * row.self) / (kept * kept);
        detail::write_replicate(
            out, i, (observed_total - row.weight * row.disagreement) / (weight_total - row.weight));
        if (items) {
            out.item_disagreement[i] = row.disagreement;
        }
    }
    return detail::delete_one_record(observed_total / weight_total, std::move(chance), items);
}

Result<Estimation> estimate_available_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                             const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return detail::estimate_counts_weighted(counts, weights, CountWeighting::pooled);
}

Result<Estimation> estimate_available_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                             const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                             PsiStorage psi) {
    return detail::estimate_counts_weighted(counts, weights, CountWeighting::pooled, psi);
}

namespace research {

Result<Estimation> estimate_counts(const Eigen::Ref<const Eigen::MatrixXi>& counts,
                                   const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                   CountWeighting weighting) {
    return detail::estimate_counts_weighted(counts, weights, weighting);
}

}  // namespace research

}  // namespace zentroval
