#include "moment/categorical_moments.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "loss/agreement_weights.h"
#include "moment/delete_one.h"
#include "moment/delta_method.h"
#include "moment/inverse_weights.h"

namespace zentroval {
namespace {

using detail::Reweighting;

// Shapes are refused before anything is allocated; the codes are judged by
// the first pass over the ratings.
template <class Codes>
Check require_valid_shape(const Codes& ratings, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    if (ratings.rows() < 1 || ratings.cols() < 2) {
        return Error::invalid_argument;
    }
    if (weights.rows() != weights.cols()) {
        return Error::dimension_mismatch;
    }
    if (weights.rows() < 1) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// Subjects are taken this many at a time: their presence is kept as bits,
// one word per rater for every 64 subjects, or as a 0/1 matrix.
constexpr int kPresenceBlock = 256;
constexpr int kPresenceWords = kPresenceBlock / 64;

// After the first pass has judged every code, presence alone is read; for
// labels that is one comparison with the missing label, no lookup.
bool rating_present(const LabelCodes& codes, Eigen::Index i, Eigen::Index r) {
    return codes.labels[i + r * codes.subjects] != codes.missing;
}

template <class Codes>
bool rating_present(const Codes& codes, Eigen::Index i, Eigen::Index r) {
    return codes(i, r) >= 0;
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

// Codes: the ratings as codes (i, r), -1 missing, with rows() and cols().
// Psi goes into `storage` when given.
//
// Three passes over the ratings. The first gathers rater-by-category counts
// and rater-pair co-rating counts, all that the weights and the chance
// moments need. The second visits each subject's rater pairs once for its
// observed loss and stores, per subject, that loss and its two chance
// disagreement influences in psi. Their mean fixes the observed moment and
// with it the coefficients' derivatives, so the third pass only adds the
// subject's observed weight, which its rating presence alone determines.
template <class Codes>
Result<Estimation> estimate_categorical_weighted(const Codes& ratings,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                 Reweighting mode,
                                                 std::optional<PsiStorage> storage = std::nullopt) {
    if (const Check bad = require_valid_shape(ratings, weights)) {
        return *bad;
    }
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(weights.rows());
    using namespace detail::slots;

    // First pass, rater by rater over blocks of subjects: a tally per rater
    // of its codes (row 0 invalid codes, that is below -1 or from K up, row 1
    // missing ratings, row 2 + c category c) and the block's presence bits,
    // whose pairwise common bits count the subjects two raters share; the
    // diagonal holds each rater's count.
    Eigen::MatrixXi tally = Eigen::MatrixXi::Zero(K + 2, R);
    Eigen::MatrixXi pair_counts = Eigen::MatrixXi::Zero(R, R);
    std::vector<std::uint64_t> bits(static_cast<std::size_t>(R) * kPresenceWords);
    for (int first = 0; first < n; first += kPresenceBlock) {
        poll_interrupt(static_cast<std::uint64_t>(kPresenceBlock) * static_cast<std::uint64_t>(R * R));
        const int rows = std::min(kPresenceBlock, n - first);
        std::fill(bits.begin(), bits.end(), 0);
        for (int r = 0; r < R; ++r) {
            int* codes_of_rater = tally.col(r).data();
            std::uint64_t* word = bits.data() + static_cast<std::size_t>(r) * kPresenceWords;
            for (int k = 0; k < rows; ++k) {
                const int c = ratings(first + k, r);
                ++codes_of_rater[c >= -1 && c < K ? c + 2 : 0];
                word[k / 64] |= static_cast<std::uint64_t>(c >= 0) << (k % 64);
            }
        }
        for (int r = 0; r < R; ++r) {
            const std::uint64_t* own = bits.data() + static_cast<std::size_t>(r) * kPresenceWords;
            for (int s = r; s < R; ++s) {
                const std::uint64_t* other = bits.data() + static_cast<std::size_t>(s) * kPresenceWords;
                int shared = 0;
                for (int e = 0; e < kPresenceWords; ++e) {
                    shared += __builtin_popcountll(own[e] & other[e]);
                }
                pair_counts(r, s) += shared;
            }
        }
    }
    if ((tally.row(0).array() > 0).any() || tally.bottomRows(K).sum() == 0) {
        return Error::invalid_argument;
    }
    pair_counts.triangularView<Eigen::StrictlyLower>() = pair_counts.transpose();
    if (storage && (storage->rows() != n || storage->cols() != kCategoricalCoefficients)) {
        return Error::dimension_mismatch;
    }
    // Every rater, and every pair of raters, must have rated some subject together.
    if ((pair_counts.array() == 0).any()) {
        return Error::not_identified;
    }
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);

    const Eigen::MatrixXi C = tally.bottomRows(K).transpose();
    const Eigen::VectorXi rater_counts = C.rowwise().sum();
    const Eigen::MatrixXd together = pair_counts.cast<double>();
    detail::InverseWeights inverse;
    if (const Check failed =
            take_value(detail::inverse_weights_from_counts(rater_counts, pair_counts, n, mode), inverse)) {
        return *failed;
    }
    const Eigen::VectorXd& w = inverse.rater;
    const Eigen::MatrixXd& v = inverse.pair;

    const Eigen::MatrixXd B = w.asDiagonal() * C.cast<double>();
    const Eigen::VectorXd b = w.cwiseProduct(rater_counts.cast<double>());
    double den_total = 0.0;
    for (int r = 0; r < R; ++r) {
        for (int s = r + 1; s < R; ++s) {
            den_total += v(r, s) * together(r, s);
        }
    }

    const double nd = static_cast<double>(n);
    const double n2 = nd * nd;

    // Per-subject category masses enter the chance sums only through the
    // family's chance terms; t is the column sums of the per-rater masses.
    const Eigen::VectorXd t = B.colwise().sum().transpose();
    const double S = b.sum();
    const RatingChance terms = rating_chance(B, b, D);

    // The observed loss moment m[0] waits for the second pass; the chance
    // rows of the gradient do not involve it.
    detail::Moments m;
    m << 0.0, den_total / nd,
        (B.array() * terms.first.array()).sum() / n2, b.dot(terms.first_weight) / n2,
        t.dot(terms.pooled_first) / n2,
        S * S / n2;
    const detail::DisagreementGradient chance_gradient = detail::disagreement_gradient(m);

    // What one rating of rater r in category c adds to a subject's chance
    // sums as first and as second member of a subject pair together.
    const Eigen::MatrixXd specific = w.asDiagonal() * (terms.first + terms.second);
    const Eigen::VectorXd specific_weight =
        w.cwiseProduct(terms.first_weight + terms.second_weight);
    const Eigen::MatrixXd pooled =
        w * (terms.pooled_first + terms.pooled_second).transpose();
    const Eigen::MatrixXd D_transposed = D.transpose();

    Eigen::MatrixXd owned;
    if (!storage) {
        owned.resize(n, kCategoricalCoefficients);
    }
    PsiStorage psi = storage ? *storage : PsiStorage(owned.data(), n, kCategoricalCoefficients);

    // Second pass: a subject's present ratings, gathered first so that the
    // pair loop meets no missing rating.
    std::vector<int> raters(static_cast<std::size_t>(R));
    std::vector<int> codes(static_cast<std::size_t>(R));
    double num_total = 0.0;
    for (int i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(R * R));
        std::size_t count = 0;
        for (int r = 0; r < R; ++r) {
            const int c = ratings(i, r);
            raters[count] = r;
            codes[count] = c;
            count += c >= 0 ? 1u : 0u;
        }
        double observed = 0.0;
        detail::Moments chance = detail::Moments::Zero();
        for (std::size_t e = 0; e < count; ++e) {
            const int r = raters[e];
            const int c = codes[e];
            chance[kSpecificLoss] += specific(r, c);
            chance[kSpecificWeight] += specific_weight[r];
            chance[kPooledLoss] += pooled(r, c);
            chance[kPooledWeight] += w[r];
            const double* pair_weight = v.col(r).data();
            const double* loss = D_transposed.col(c).data();
            for (std::size_t f = e + 1; f < count; ++f) {
                observed += pair_weight[raters[f]] * loss[codes[f]];
            }
        }
        num_total += observed;
        psi(i, kObserved) = observed;
        psi(i, kSpecificChance) =
            chance_gradient(kSpecificChance, kSpecificLoss) *
                (chance[kSpecificLoss] / nd - 2.0 * m[kSpecificLoss]) +
            chance_gradient(kSpecificChance, kSpecificWeight) *
                (chance[kSpecificWeight] / nd - 2.0 * m[kSpecificWeight]);
        psi(i, kPooledChance) =
            chance_gradient(kPooledChance, kPooledLoss) *
                (chance[kPooledLoss] / nd - 2.0 * m[kPooledLoss]) +
            chance_gradient(kPooledChance, kPooledWeight) * 2.0 *
                (chance[kPooledWeight] * S / nd - m[kPooledWeight]);
    }
    m[kObservedLoss] = num_total / nd;

    const double Kd = static_cast<double>(K);
    const double De_u = D.sum() / (Kd * Kd);
    detail::Kappas kappas = detail::chance_corrected(detail::disagreements(m), De_u);
    const detail::DisagreementGradient gradient = detail::disagreement_gradient(m);

    // Third pass: a subject's observed weight is half its presence row times
    // the pair weights (diagonal cleared) times that row; a block of psi rows
    // is then mapped through the Jacobian at once.
    Eigen::MatrixXd off_diagonal = v;
    off_diagonal.diagonal().setZero();
    Eigen::MatrixXd present(kPresenceBlock, R);
    Eigen::MatrixXd spread(kPresenceBlock, R);
    Eigen::MatrixXd influence(kPresenceBlock, kCategoricalCoefficients);
    for (int first = 0; first < n; first += kPresenceBlock) {
        poll_interrupt(static_cast<std::uint64_t>(kPresenceBlock) * static_cast<std::uint64_t>(R * R));
        const int rows = std::min(kPresenceBlock, n - first);
        for (int r = 0; r < R; ++r) {
            for (int k = 0; k < rows; ++k) {
                present(k, r) = rating_present(ratings, first + k, r) ? 1.0 : 0.0;
            }
        }
        spread.topRows(rows).noalias() = present.topRows(rows) * off_diagonal;
        auto block = psi.middleRows(first, rows);
        auto moments = influence.topRows(rows);
        moments.col(kObserved) =
            gradient(kObserved, kObservedLoss) * (block.col(kObserved).array() - m[kObservedLoss]) +
            gradient(kObserved, kObservedWeight) *
                (0.5 * spread.topRows(rows).cwiseProduct(present.topRows(rows)).rowwise().sum().array() -
                 m[kObservedWeight]);
        moments.col(kSpecificChance) = block.col(kSpecificChance);
        moments.col(kPooledChance) = block.col(kPooledChance);
        block.noalias() = moments * kappas.jacobian.transpose();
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

namespace {

// Codes: complete ratings as codes (i, r), with rows() and cols().
template <class Codes>
Result<KappaDeleteOneEstimation> delete_one_from_codes(const Codes& codes,
                                                       const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                       DeleteOneStorage out) {
    const Eigen::Index n = codes.rows();
    const Eigen::Index R = codes.cols();
    if (n < 3 || R < 2) {
        return Error::invalid_argument;
    }
    Eigen::MatrixXd L;
    if (const Check failed = take_value(detail::make_loss_matrix(weights), L)) {
        return *failed;
    }
    const Eigen::MatrixXd L_transposed = L.transpose();
    const Eigen::Index K = L.rows();

    // First pass: rater-by-category counts, which fix every chance total.
    // Every code must be a category; a missing rating is none.
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(R, K);
    for (Eigen::Index r = 0; r < R; ++r) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const int c = codes(i, r);
            if (c < 0 || c >= K) {
                return Error::invalid_argument;
            }
            Q(r, c) += 1.0;
        }
    }
    if (!detail::fits(out, n, kCodeDeleteOneCoefficients)) {
        return Error::dimension_mismatch;
    }
    const double nd = static_cast<double>(n);
    const RatingChance terms = rating_chance(Q, Eigen::VectorXd::Constant(R, nd), L);
    const double pair_total = (Q.array() * terms.first.array()).sum();
    const double pool_total = Q.colwise().sum().dot(terms.pooled_first);
    // What a rating of rater r in category c adds to its subject's chance
    // sums as first and as second member of a subject pair together.
    const Eigen::MatrixXd pair_share = terms.first + terms.second;
    const Eigen::VectorXd pool_share = terms.pooled_first + terms.pooled_second;

    const double pairs = detail::rater_pairs(R);
    const double Rd = static_cast<double>(R);
    const double Kd = static_cast<double>(K);
    Eigen::VectorXd chance(3);
    chance << pair_total / (pairs * nd * nd), pool_total / ((nd * Rd) * (nd * Rd)), L.sum() / (Kd * Kd);

    // Second pass. Removing subject i takes its chance sums as first and as
    // second member of a subject pair out of the totals, and its pair with
    // itself back in: the loss over its rater pairs r < s (within) and over
    // all ordered pairs of its ratings, a rating with itself included (self).
    // `ahead` holds the rows of L of the ratings met so far, so each rating
    // costs O(K).
    const double kept = nd - 1.0;
    auto& chance_without = out.chance_leave_one_out;
    chance_without.col(2).setConstant(chance[2]);
    Eigen::VectorXd ahead(K);
    for (Eigen::Index i = 0; i < n; ++i) {
        ahead.setZero();
        double within = 0.0;
        double pair_sums = 0.0;
        double pool_sums = 0.0;
        for (Eigen::Index r = 0; r < R; ++r) {
            const int c = codes(i, r);
            within += ahead[c];
            ahead += L_transposed.col(c);
            pair_sums += pair_share(r, c);
            pool_sums += pool_share[c];
        }
        double self = 0.0;
        for (Eigen::Index r = 0; r < R; ++r) {
            self += ahead[codes(i, r)];
        }
        chance_without(i, 0) = (pair_total - pair_sums + within) / (pairs * kept * kept);
        chance_without(i, 1) = (pool_total - pool_sums + self) / ((kept * Rd) * (kept * Rd));
        out.item_disagreement[i] = within / pairs;
    }
    const double observed = detail::write_mean_replicates(out);
    return detail::delete_one_record(observed, std::move(chance),
                                     detail::within_unit_range(L.minCoeff(), L.maxCoeff()));
}

}  // namespace

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    DeleteOneStorage storage) {
    return delete_one_from_codes(codes, weights, storage);
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return detail::with_owned_storage(codes.rows(), kCodeDeleteOneCoefficients,
                                      [&](DeleteOneStorage storage) { return delete_one_from_codes(codes, weights, storage); });
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights, DeleteOneStorage storage) {
    return delete_one_from_codes(codes, weights, storage);
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return detail::with_owned_storage(codes.rows(), kCodeDeleteOneCoefficients,
                                      [&](DeleteOneStorage storage) { return delete_one_from_codes(codes, weights, storage); });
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
