#include "moment/categorical_moments.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/pairwise_observation.h"
#include "loss/agreement_weights.h"
#include "moment/chance_sums.h"
#include "moment/delete_one.h"
#include "moment/delta_method.h"
#include "moment/inverse_weights.h"

namespace zentroval {
namespace {

using detail::Reweighting;

// Shapes and codes are refused before anything is allocated.
template <class Codes>
Check require_valid_input(const Codes& ratings, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(weights.rows());
    if (n < 1 || R < 2) {
        return Error::invalid_argument;
    }
    if (K != weights.cols()) {
        return Error::dimension_mismatch;
    }
    if (K < 1) {
        return Error::invalid_argument;
    }
    // Codes below -1 or from K up are invalid; a maximum of -1 means no rating at all.
    int lowest = 0;
    int highest = -1;
    for (int r = 0; r < R; ++r) {
        for (int i = 0; i < n; ++i) {
            const int c = ratings(i, r);
            lowest = c < lowest ? c : lowest;
            highest = c > highest ? c : highest;
        }
    }
    if (lowest < -1 || highest >= K || highest == -1) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// Row r of the result: the sum of the rows of `masses` strictly before r
// (forward) or strictly after r (backward).
Eigen::MatrixXd exclusive_running_sums(const Eigen::Ref<const Eigen::MatrixXd>& masses,
                                       bool backward) {
    const Eigen::Index rows = masses.rows();
    Eigen::MatrixXd sums(rows, masses.cols());
    Eigen::RowVectorXd running = Eigen::RowVectorXd::Zero(masses.cols());
    for (Eigen::Index step = 0; step < rows; ++step) {
        const Eigen::Index r = backward ? rows - 1 - step : step;
        sums.row(r) = running;
        running += masses.row(r);
    }
    return sums;
}

// What one rating of rater r in category c adds to the rater-specific and
// pooled chance sums, given the raters' weighted category masses B (rater by
// category) and their totals b. The lower-numbered rater's rating sits on
// the first subject of a pair, so a rating meets the later raters' masses as
// the first subject and the earlier raters' masses as the second.
struct RatingChance {
    Eigen::MatrixXd first;          // (r, c): sum_k D(c, k) over later raters' masses
    Eigen::MatrixXd second;         // (r, c): sum_k D(k, c) over earlier raters' masses
    Eigen::VectorXd first_weight;   // (r): later raters' total mass
    Eigen::VectorXd second_weight;  // (r): earlier raters' total mass
    Eigen::VectorXd pooled_first;   // (c): sum_k D(c, k) t_k
    Eigen::VectorXd pooled_second;  // (c): sum_k t_k D(k, c)
};

RatingChance rating_chance(const Eigen::Ref<const Eigen::MatrixXd>& B,
                           const Eigen::Ref<const Eigen::VectorXd>& b,
                           const Eigen::Ref<const Eigen::MatrixXd>& D) {
    const Eigen::VectorXd t = B.colwise().sum().transpose();
    RatingChance chance;
    chance.first = exclusive_running_sums(B, true) * D.transpose();
    chance.second = exclusive_running_sums(B, false) * D;
    chance.first_weight = exclusive_running_sums(b, true);
    chance.second_weight = exclusive_running_sums(b, false);
    chance.pooled_first = D * t;
    chance.pooled_second = D.transpose() * t;
    return chance;
}

// The chance V-statistics over all ordered subject pairs of ratings (codes,
// -1 missing) with rater weights w. Per-subject category masses enter them
// only through their products with the terms above, which a pass over the
// ratings forms directly.
void add_chance_sums(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                     const Eigen::Ref<const Eigen::VectorXd>& w,
                     const Eigen::Ref<const Eigen::MatrixXd>& B,
                     const Eigen::Ref<const Eigen::VectorXd>& b,
                     const Eigen::Ref<const Eigen::MatrixXd>& D, detail::ChanceMoments& sums) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const RatingChance terms = rating_chance(B, b, D);
    Eigen::VectorXd a = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        double first_num = 0.0;
        double second_num = 0.0;
        double first_den = 0.0;
        double second_den = 0.0;
        double first_pooled = 0.0;
        double second_pooled = 0.0;
        for (int r = 0; r < R; ++r) {
            const int c = ratings(i, r);
            if (c < 0) {
                continue;
            }
            a[i] += w[r];
            first_num += w[r] * terms.first(r, c);
            second_num += w[r] * terms.second(r, c);
            first_den += w[r] * terms.first_weight[r];
            second_den += w[r] * terms.second_weight[r];
            first_pooled += w[r] * terms.pooled_first[c];
            second_pooled += w[r] * terms.pooled_second[c];
        }
        sums.specific_loss.row_sums[i] = first_num;
        sums.specific_loss.column_sums[i] = second_num;
        sums.specific_weight.row_sums[i] = first_den;
        sums.specific_weight.column_sums[i] = second_den;
        sums.pooled_loss.row_sums[i] = first_pooled;
        sums.pooled_loss.column_sums[i] = second_pooled;
    }
    const double S = a.sum();
    sums.specific_loss.total = sums.specific_loss.row_sums.sum();
    sums.specific_weight.total = sums.specific_weight.row_sums.sum();
    sums.pooled_loss.total = sums.pooled_loss.row_sums.sum();
    sums.pooled_weight.row_sums = a * S;
    sums.pooled_weight.column_sums = sums.pooled_weight.row_sums;
    sums.pooled_weight.total = S * S;
}

// Codes: the ratings as codes (i, r), -1 missing, with rows() and cols().
// Psi goes into `storage` when given.
template <class Codes>
Result<Estimation> estimate_categorical_weighted(const Codes& ratings,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                 Reweighting mode,
                                                 std::optional<PsiStorage> storage = std::nullopt) {
    if (const Check bad = require_valid_input(ratings, weights)) {
        return *bad;
    }
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(weights.rows());
    if (storage && (storage->rows() != n || storage->cols() != kCategoricalCoefficients)) {
        return Error::dimension_mismatch;
    }

    if (const Check unidentified = detail::require_pairwise_observation(
            n, R, [&ratings](std::ptrdiff_t i, int r) { return ratings(i, r) != -1; })) {
        return *unidentified;
    }
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);

    // First pass, unweighted: rater-by-category counts, rater-pair counts and
    // rater-pair disagreement sums. Every total of the moments follows from
    // them once the weights are known, so nothing per subject is kept.
    Eigen::MatrixXi C = Eigen::MatrixXi::Zero(R, K);
    Eigen::MatrixXi together = Eigen::MatrixXi::Zero(R, R);
    Eigen::MatrixXd pair_loss = Eigen::MatrixXd::Zero(R, R);
    // A subject's present ratings, gathered first so that the pair loops
    // below meet no missing rating.
    std::vector<int> raters(static_cast<std::size_t>(R));
    std::vector<int> codes(static_cast<std::size_t>(R));
    const auto gather = [&](int i) {
        std::size_t present = 0;
        for (int r = 0; r < R; ++r) {
            const int c = ratings(i, r);
            raters[present] = r;
            codes[present] = c;
            present += c >= 0 ? 1u : 0u;
        }
        return present;
    };
    for (int i = 0; i < n; ++i) {
        const std::size_t present = gather(i);
        poll_interrupt(static_cast<std::uint64_t>(R * R));
        for (std::size_t e = 0; e < present; ++e) {
            const int r = raters[e];
            const int c = codes[e];
            ++C(r, c);
            for (std::size_t f = e + 1; f < present; ++f) {
                ++together(r, raters[f]);
                pair_loss(r, raters[f]) += D(c, codes[f]);
            }
        }
    }
    const Eigen::VectorXi rater_counts = C.rowwise().sum();
    Eigen::MatrixXi pair_counts = together + Eigen::MatrixXi(together.transpose());
    pair_counts.diagonal() = rater_counts;
    auto inverse = detail::inverse_weights_from_counts(rater_counts, pair_counts, n, mode);
    if (const Error* error = std::get_if<Error>(&inverse)) {
        return *error;
    }
    const Eigen::VectorXd& w = std::get<detail::InverseWeights>(inverse).rater;
    const Eigen::MatrixXd& v = std::get<detail::InverseWeights>(inverse).pair;

    const Eigen::MatrixXd B = w.asDiagonal() * C.cast<double>();
    const Eigen::VectorXd b = w.cwiseProduct(rater_counts.cast<double>());
    double num_total = 0.0;
    double den_total = 0.0;
    for (int r = 0; r < R; ++r) {
        for (int s = r + 1; s < R; ++s) {
            num_total += v(r, s) * pair_loss(r, s);
            den_total += v(r, s) * static_cast<double>(together(r, s));
        }
    }

    const double nd = static_cast<double>(n);
    const double n2 = nd * nd;

    // Per-subject category masses enter the chance sums only through the
    // family's chance terms; t is the column sums of the per-rater masses.
    const Eigen::VectorXd t = B.colwise().sum().transpose();
    const double S = b.sum();
    const RatingChance terms = rating_chance(B, b, D);

    detail::Moments m;
    m << num_total / nd, den_total / nd,
        (B.array() * terms.first.array()).sum() / n2, b.dot(terms.first_weight) / n2,
        t.dot(terms.pooled_first) / n2,
        S * S / n2;

    const double Kd = static_cast<double>(K);
    const double De_u = D.sum() / (Kd * Kd);
    detail::Kappas kappas =
        detail::chance_corrected(detail::disagreements(m), De_u);
    const detail::InfluenceWeights M =
        detail::influence_weights(kappas, detail::disagreement_gradient(m));

    // Second pass: each subject's six moment influences, weighed straight into
    // its row of psi. A subject's chance sums as first and as second member of
    // a pair enter only through their sum.
    Eigen::MatrixXd owned;
    if (!storage) {
        owned.resize(n, M.rows());
    }
    PsiStorage psi = storage ? *storage : PsiStorage(owned.data(), n, M.rows());
    for (int i = 0; i < n; ++i) {
        const std::size_t present = gather(i);
        poll_interrupt(static_cast<std::uint64_t>(R * R));
        Eigen::Matrix<double, 6, 1> z = Eigen::Matrix<double, 6, 1>::Zero();
        double mass = 0.0;
        for (std::size_t e = 0; e < present; ++e) {
            const int r = raters[e];
            const int c = codes[e];
            const double wr = w[r];
            mass += wr;
            z[2] += wr * (terms.first(r, c) + terms.second(r, c));
            z[3] += wr * (terms.first_weight[r] + terms.second_weight[r]);
            z[4] += wr * (terms.pooled_first[c] + terms.pooled_second[c]);
            for (std::size_t f = e + 1; f < present; ++f) {
                z[0] += v(r, raters[f]) * D(c, codes[f]);
                z[1] += v(r, raters[f]);
            }
        }
        z[0] -= m[0];
        z[1] -= m[1];
        z[2] = z[2] / nd - 2.0 * m[2];
        z[3] = z[3] / nd - 2.0 * m[3];
        z[4] = z[4] / nd - 2.0 * m[4];
        z[5] = 2.0 * (mass * S / nd - m[5]);
        psi.row(i).noalias() = (M * z).transpose();
    }
    return storage ? detail::estimation_from_stored_psi(std::move(kappas.estimates), psi)
                   : detail::estimation_from_psi(std::move(kappas.estimates), std::move(owned));
}

}  // namespace

Result<Estimation> estimate_ipw(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::ipw);
}

Result<Estimation> estimate_ipw(const LabelCodes& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::ipw, psi);
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    const Eigen::Index n = codes.rows();
    const Eigen::Index R = codes.cols();
    if (n < 3 || R < 2) {
        return Error::invalid_argument;
    }
    auto made = detail::make_loss_matrix(weights);
    if (holds_error(made)) {
        return std::get<Error>(made);
    }
    const Eigen::MatrixXd L = std::move(std::get<Eigen::MatrixXd>(made));
    const Eigen::MatrixXd L_transposed = L.transpose();
    const Eigen::Index K = L.rows();
    if (codes.minCoeff() < 0 || codes.maxCoeff() >= K) {
        return Error::invalid_argument;
    }

    // One pass: rater-by-category counts, and per subject the loss summed over
    // its rater pairs r < s (within) and over all ordered pairs of its ratings,
    // a rating with itself included (self). `ahead` holds the rows of L of the
    // ratings met so far, so each rating costs O(K).
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(R, K);
    Eigen::VectorXd within(n), self(n);
    Eigen::VectorXd ahead(K);
    for (Eigen::Index i = 0; i < n; ++i) {
        ahead.setZero();
        double pair_sum = 0.0;
        for (Eigen::Index r = 0; r < R; ++r) {
            const int c = codes(i, r);
            pair_sum += ahead[c];
            ahead += L_transposed.col(c);
            Q(r, c) += 1.0;
        }
        double all_sum = 0.0;
        for (Eigen::Index r = 0; r < R; ++r) {
            all_sum += ahead[codes(i, r)];
        }
        within[i] = pair_sum;
        self[i] = all_sum;
    }

    // Removing subject i takes its chance sums as first and as second member
    // of a subject pair out of the totals, and its pair with itself back in.
    const double nd = static_cast<double>(n);
    detail::ChanceMoments sums(static_cast<int>(n));
    add_chance_sums(codes, Eigen::VectorXd::Ones(R), Q, Eigen::VectorXd::Constant(R, nd), L, sums);
    const detail::KernelMoments& pair = sums.specific_loss;
    const detail::KernelMoments& pool = sums.pooled_loss;

    const double pairs = detail::rater_pairs(R);
    const double Rd = static_cast<double>(R);
    const double Kd = static_cast<double>(K);
    Eigen::VectorXd chance(3);
    chance << pair.total / (pairs * nd * nd), pool.total / ((nd * Rd) * (nd * Rd)),
        L.sum() / (Kd * Kd);

    const double kept = nd - 1.0;
    Eigen::MatrixXd chance_without(n, 3);
    chance_without.col(0) =
        (pair.total - pair.row_sums.array() - pair.column_sums.array() + within.array()) /
        (pairs * kept * kept);
    chance_without.col(1) =
        (pool.total - pool.row_sums.array() - pool.column_sums.array() + self.array()) /
        ((kept * Rd) * (kept * Rd));
    chance_without.col(2).setConstant(chance[2]);

    const Eigen::VectorXd observed = within / pairs;
    const double observed_total = observed.sum();
    const Eigen::VectorXd observed_without = (observed_total - observed.array()) / kept;
    Eigen::VectorXd item =
        detail::within_unit_range(L.minCoeff(), L.maxCoeff()) ? observed : Eigen::VectorXd();
    return detail::assemble_delete_one(observed_total / nd, std::move(chance), observed_without,
                                       std::move(chance_without), std::move(item));
}

namespace detail {

Eigen::Vector3d compute_chance_from_rater_counts(const Eigen::Ref<const Eigen::MatrixXd>& counts,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& loss,
                                                 int subjects) {
    const double n = static_cast<double>(subjects);
    const double R = static_cast<double>(counts.rows());
    const double K = static_cast<double>(loss.rows());
    const RatingChance terms = rating_chance(counts, counts.rowwise().sum(), loss);
    const Eigen::VectorXd totals = counts.colwise().sum().transpose();
    return {counts.cwiseProduct(terms.first).sum() / (rater_pairs(counts.rows()) * n * n),
            totals.dot(terms.pooled_first) / ((n * R) * (n * R)), loss.sum() / (K * K)};
}

}  // namespace detail

namespace research {

Result<Estimation> estimate_available(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::none);
}

Result<Estimation> estimate_available(const LabelCodes& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::none, psi);
}

Result<Estimation> estimate_gwet(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::gwet);
}

Result<Estimation> estimate_gwet(const LabelCodes& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::gwet, psi);
}

}  // namespace research
}  // namespace zentroval
