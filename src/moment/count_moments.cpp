#include "moment/count_moments.h"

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
// and as second member of a pair is p_i' (D c + D' c).
struct CountTerms {
    Eigen::VectorXd ratings;
    Eigen::VectorXd disagreement;
    Eigen::VectorXd weight;
    Eigen::VectorXd scale;
    Eigen::VectorXd mass;
    Eigen::VectorXd self;  // x_i' D x_i
    Eigen::VectorXd cross;
    double chance_total = 0.0;
    double mass_total = 0.0;
};

// An unknown weighting leaves every observed weight at 0, which the weight-sum
// tests refuse. Rows are read in doubles so that sums of large counts cannot
// overflow. Subjects with a single rating enter chance though not the
// observed term; a subject without ratings has a zero row and mass.
CountTerms count_terms(const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::MatrixXd& D,
                       CountWeighting weighting) {
    const Eigen::Index n = counts.rows();
    const Eigen::Index K = counts.cols();
    const bool per_subject = weighting == CountWeighting::per_subject;
    const Eigen::VectorXd D_diagonal = D.diagonal();
    CountTerms terms;
    terms.ratings.resize(n);
    terms.disagreement.setZero(n);
    terms.weight.setZero(n);
    terms.scale.setZero(n);
    terms.mass.setZero(n);
    terms.self.resize(n);
    Eigen::VectorXd c = Eigen::VectorXd::Zero(K);
    Eigen::VectorXd x(K);
    Eigen::VectorXd Dx(K);
    for (Eigen::Index i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(K * K));
        x = counts.row(i).transpose().cast<double>();
        const double m = x.sum();
        Dx.noalias() = D * x;
        terms.ratings[i] = m;
        terms.self[i] = x.dot(Dx);
        if (m >= 2.0) {
            terms.disagreement[i] = (terms.self[i] - x.dot(D_diagonal)) / (m * (m - 1.0));
            switch (weighting) {
                case CountWeighting::pooled:
                    terms.weight[i] = m - 1.0;
                    break;
                case CountWeighting::per_subject:
                    terms.weight[i] = 1.0;
                    break;
            }
        }
        if (m > kChanceZero) {
            terms.scale[i] = per_subject ? 1.0 / m : 1.0;
            terms.mass[i] = per_subject ? 1.0 : m;
            c += terms.scale[i] * x;
        }
    }
    const Eigen::VectorXd Dc = D * c;
    const Eigen::VectorXd toward_pool = Dc + D.transpose() * c;
    terms.cross.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        terms.cross[i] = terms.scale[i] * (counts.row(i).cast<double>() * toward_pool)(0);
    }
    terms.chance_total = c.dot(Dc);
    terms.mass_total = terms.mass.sum();
    return terms;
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
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);
    const CountTerms terms = count_terms(counts, D, weighting);

    const Eigen::VectorXd a = terms.weight.cwiseProduct(terms.disagreement);
    const double a_bar = a.sum() / nd;
    const double w_bar = terms.weight.sum() / nd;
    if (w_bar <= kChanceZero) {
        return Error::invalid_argument;
    }
    const double n2 = nd * nd;
    const double A = terms.chance_total / n2;
    const double G = terms.mass_total;
    const double B = G * G / n2;
    const double uniform = D.sum() / (static_cast<double>(K) * static_cast<double>(K));

    Eigen::MatrixXd Z(n, 4);
    Z.col(0) = a.array() - a_bar;
    Z.col(1) = terms.weight.array() - w_bar;
    Z.col(2) = (terms.cross / nd).array() - 2.0 * A;
    Z.col(3) = 2.0 * ((terms.mass * (G / nd)).array() - B);

    // A count table has no rater order, hence no rater-specific chance: its
    // pair of moments stays zero and its coefficient is dropped.
    Moments m;
    m << a_bar, w_bar, 0.0, 0.0, A, B;
    Kappas kappas = chance_corrected(disagreements(m), uniform);
    const Eigen::Matrix<double, 3, 6> M = kappas.jacobian * disagreement_gradient(m);
    Eigen::Matrix<double, 2, 4> pooled_and_uniform;
    pooled_and_uniform << M.block<2, 2>(1, 0), M.block<2, 2>(1, 4);
    return delta_method(kappas.estimates.tail(2), pooled_and_uniform, Z);
}

}  // namespace detail

Result<KappaDeleteOneEstimation> delete_one_kappa_counts_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    CountWeighting weighting) {
    const Eigen::Index n = counts.rows();
    const Eigen::Index K = counts.cols();
    if (n < 3 || K < 1) {
        return Error::invalid_argument;
    }
    auto made = detail::make_loss_matrix(weights);
    if (holds_error(made)) {
        return std::get<Error>(made);
    }
    const Eigen::MatrixXd L = std::move(std::get<Eigen::MatrixXd>(made));
    if (L.rows() != K) {
        return Error::dimension_mismatch;
    }
    if ((counts.array() < 0).any()) {
        return Error::invalid_argument;
    }
    detail::CountTerms terms = detail::count_terms(counts, L, weighting);
    // Replicates weigh every subject with two ratings alike under any
    // weighting but the pooled one, a value outside the enumeration included.
    if (weighting != CountWeighting::pooled) {
        terms.weight = (terms.ratings.array() >= 2.0).cast<double>();
    }
    const Eigen::VectorXd& w = terms.weight;
    const double weight_total = w.sum();
    if (weight_total <= detail::kDeleteOneZero) {
        return Error::invalid_argument;
    }
    // A replicate without observed weight has no observed disagreement.
    if (((weight_total - w.array()) <= detail::kDeleteOneZero).any()) {
        return Error::invalid_argument;
    }
    const Eigen::VectorXd weighted = w.cwiseProduct(terms.disagreement);
    const double observed_total = weighted.sum();

    const double G = terms.mass_total;
    const double Kd = static_cast<double>(K);
    Eigen::VectorXd chance(2);
    chance << terms.chance_total / (G * G), L.sum() / (Kd * Kd);

    // (c - p_i)' L (c - p_i) expanded, with p_i' L p_i = scale_i^2 * x_i' L x_i.
    Eigen::MatrixXd chance_without(n, 2);
    const Eigen::ArrayXd kept = G - terms.mass.array();
    chance_without.col(0) = (terms.chance_total - terms.cross.array() +
                             terms.scale.array().square() * terms.self.array()) /
                            (kept * kept);
    chance_without.col(1).setConstant(chance[1]);
    const Eigen::VectorXd observed_without =
        (observed_total - weighted.array()) / (weight_total - w.array());

    const double first_count = terms.ratings[0];
    const bool equal_counts =
        ((terms.ratings.array() - first_count).abs() <= detail::kDeleteOneZero).all();
    const bool items = equal_counts && first_count >= 2.0 &&
                       detail::within_unit_range(L.minCoeff(), L.maxCoeff());
    Eigen::VectorXd item = items ? terms.disagreement : Eigen::VectorXd();
    return detail::assemble_delete_one(observed_total / weight_total, std::move(chance),
                                       observed_without, std::move(chance_without), std::move(item));
}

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
