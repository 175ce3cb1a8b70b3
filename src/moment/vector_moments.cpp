#include "moment/vector_moments.h"

#include <optional>
#include <vector>

#include "core/interrupt.h"
#include "moment/chance_sums.h"
#include "moment/delta_method.h"
#include "moment/rating_scale.h"
#include "core/thresholds.h"

namespace zentroval {

namespace {

// A component loss with a tie width of its own compares the ratings
// themselves; any other, sortable or not, is taken for a loss of differences
// and compares standardized values.
bool of_differences(loss::PairRoute route) { return route != loss::PairRoute::mismatch; }

// Component c of every rater: n by R, strided.
Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> component_block(const VectorRatings& ratings, int R,
                                                                           int K, int c) {
    const Eigen::Index stride = ratings.outerStride();
    return {ratings.data() + c * stride, ratings.rows(), R, Eigen::OuterStride<>(K * stride)};
}

// How each component's values enter the loss: for a loss of differences,
// centred at the component's midpoint and divided by one range common to all
// active components, so that the components keep their relative size; a loss
// with its own tie width sees the values unchanged.
std::vector<detail::RatingScale> component_scales(const VectorRatings& ratings, int R, int K,
                                                  const Eigen::VectorXd& omega, bool of_differences) {
    std::vector<detail::RatingScale> scales(static_cast<std::size_t>(K));
    if (!of_differences) {
        return scales;
    }
    std::vector<detail::ValueSpan> spans(static_cast<std::size_t>(K));
    detail::ValueSpan widest;
    for (int c = 0; c < K; ++c) {
        if (!(omega[c] > detail::kChanceZero)) continue;
        const detail::ValueSpan& span = spans[static_cast<std::size_t>(c)] =
            detail::span_of(component_block(ratings, R, K, c));
        if (span.half_range() > widest.half_range()) widest = span;
    }
    const double half_range = widest.scale().half_range;
    for (int c = 0; c < K; ++c) {
        const detail::ValueSpan& span = spans[static_cast<std::size_t>(c)];
        scales[static_cast<std::size_t>(c)] =
            detail::RatingScale{span.highest >= span.lowest ? span.scale().centre : 0.0, half_range};
    }
    return scales;
}

// Rater weights u(a, c) and rater-pair weights v(a, b, c), all 1 unless
// inverse-probability weighting is on.
struct VectorWeights {
    Eigen::MatrixXd rater;  // R by K
    // K matrices, R by R, read above the diagonal; a component whose pair
    // weights are all 1 keeps an empty one, as R by R ones could be gigabytes.
    std::vector<Eigen::MatrixXd> pair;

    double pair_weight(int a, int b, int c) const {
        const Eigen::MatrixXd& v = pair[static_cast<std::size_t>(c)];
        return v.size() == 0 ? 1.0 : v(a, b);
    }
};

// Present ratings of rater a in component c, R by K, for the active components.
Eigen::MatrixXd component_counts(const VectorRatings& ratings, int R, int K, const Eigen::VectorXd& omega) {
    Eigen::MatrixXd counts = Eigen::MatrixXd::Zero(R, K);
    for (int c = 0; c < K; ++c) {
        if (omega[c] > detail::kChanceZero) counts.col(c) = detail::rating_counts(component_block(ratings, R, K, c));
    }
    return counts;
}

Result<VectorWeights> compute_component_weights(const VectorRatings& ratings, int R, int K,
                                                   const Eigen::VectorXd& omega, const Eigen::MatrixXd& counts,
                                                   bool inverse_probability) {
    VectorWeights w{Eigen::MatrixXd::Ones(R, K),
                    std::vector<Eigen::MatrixXd>(static_cast<std::size_t>(K))};
    if (!inverse_probability) {
        return w;
    }
    const Eigen::Index n = ratings.rows();
    auto present = [&](Eigen::Index i, int a, int c) {
        return detail::is_present(ratings(i, static_cast<Eigen::Index>(a) * K + c));
    };
    for (int a = 0; a < R; ++a) {
        for (int c = 0; c < K; ++c) {
            if (!(omega[c] > detail::kChanceZero)) continue;
            if (counts(a, c) == 0.0) {
                return Error::rater_zero_observations;
            }
            w.rater(a, c) = static_cast<double>(n) / counts(a, c);
        }
    }
    for (int c = 0; c < K; ++c) {
        if (!(omega[c] > detail::kChanceZero)) continue;
        Eigen::MatrixXd& v = w.pair[static_cast<std::size_t>(c)];
        v.setOnes(R, R);
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                poll_interrupt(static_cast<std::uint64_t>(n));
                Eigen::Index count = 0;
                for (Eigen::Index i = 0; i < n; ++i) count += present(i, a, c) && present(i, b, c) ? 1 : 0;
                if (count > 0) {
                    v(a, b) = static_cast<double>(n) / static_cast<double>(count);
                }
            }
        }
    }
    return w;
}

// Component c's chance loss sums, times its weight, in the compact form of
// the per-subject sums.
detail::SubjectLossTotals add_chance_loss_sums(const detail::RatingBlock& block, const Eigen::VectorXd& rater_weights,
                                               double omega, const loss::ComponentSeparableLoss& loss,
                                               const detail::RatingScale& scale, Eigen::Ref<Eigen::VectorXd> specific,
                                               Eigen::Ref<Eigen::VectorXd> pooled) {
    if (loss.route != loss::PairRoute::enumerated) {
        return detail::add_loss_sums_by_subject(block, rater_weights, omega, loss.route, scale.half_range, specific,
                                                pooled);
    }
    const auto component = loss.component;
    return detail::add_loss_sums_enumerated_by_subject(
        block, rater_weights, omega,
        [component, &scale](double x, double y) { return component(scale.standardized(x), scale.standardized(y)); },
        specific, pooled);
}

// What a present rating of rater a in component c adds to its subject's
// chance weight sums: paired(a, c) to the rater-specific row plus column,
// pooled(a, c) to the pooled row.
struct ComponentWeightSums {
    Eigen::MatrixXd paired;  // R by K
    Eigen::MatrixXd pooled;  // R by K
    double specific_total = 0.0;
    double pooled_total = 0.0;
};

Result<Estimation> estimate_vector_weighted(const VectorRatings& ratings, int components,
                                            const loss::ComponentSeparableLoss& loss, int inverse_probability,
                                            std::optional<PsiStorage> storage) {
    const int n = static_cast<int>(ratings.rows());
    const int p = static_cast<int>(ratings.cols());
    const int K = components;
    if (n < 1 || K < 1) {
        return Error::invalid_argument;
    }
    if (p < 1 || p % K != 0) {
        return Error::dimension_mismatch;
    }
    const int R = p / K;
    if (R < 2 || loss.weights.size() != K || loss.component == nullptr ||
        loss.transform == nullptr || loss.derivative == nullptr) {
        return Error::invalid_argument;
    }
    double weight_sum = 0.0;
    if (const Check failed = take_value(loss::sum_component_weights(loss.weights), weight_sum)) {
        return *failed;
    }
    if (weight_sum <= detail::kChanceZero) {
        return Error::invalid_argument;
    }
    if (!detail::psi_fits(storage, n, 2)) {
        return Error::dimension_mismatch;
    }
    const Eigen::VectorXd& omega = loss.weights;
    const Eigen::MatrixXd counts = component_counts(ratings, R, K, omega);
    VectorWeights weights;
    if (const Check failed = take_value(
            compute_component_weights(ratings, R, K, omega, counts, inverse_probability != 0), weights)) {
        return *failed;
    }
    const std::vector<detail::RatingScale> scales =
        component_scales(ratings, R, K, omega, of_differences(loss.route));
    const auto active = [&omega](int c) { return omega[c] > detail::kChanceZero; };

    // psi's two columns first gather each subject's chance loss sums; the last
    // pass turns every row into its psi.
    detail::PsiOutput out(storage, n, 2);
    PsiStorage& psi = out.storage();
    psi.setZero();
    detail::SubjectLossTotals loss_totals;
    ComponentWeightSums chance_weights{Eigen::MatrixXd::Zero(R, K), Eigen::MatrixXd::Zero(R, K)};
    for (int c = 0; c < K; ++c) {
        if (!active(c)) continue;
        const detail::RatingBlock block = component_block(ratings, R, K, c);
        const Eigen::VectorXd u = weights.rater.col(c);
        const detail::SubjectLossTotals component_totals = add_chance_loss_sums(
            block, u, omega[c], loss, scales[static_cast<std::size_t>(c)], psi.col(0), psi.col(1));
        loss_totals.specific += component_totals.specific;
        loss_totals.pooled += component_totals.pooled;
        const detail::RaterMass mass = detail::rater_mass(u, counts.col(c));
        chance_weights.paired.col(c) = omega[c] * mass.paired;
        chance_weights.pooled.col(c) = (omega[c] * mass.all) * u;
        chance_weights.specific_total += omega[c] * mass.specific_total;
        chance_weights.pooled_total += omega[c] * mass.all * mass.all;
    }

    // Held only once the chance sums have let go of their sort.
    Eigen::VectorXd num(n);
    Eigen::VectorXd den(n);
    for (int i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(R * R * K));
        double subject_num = 0.0;
        double subject_den = 0.0;
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                for (int c = 0; c < K; ++c) {
                    if (!active(c)) continue;
                    const double x = ratings(i, static_cast<Eigen::Index>(a) * K + c);
                    const double y = ratings(i, static_cast<Eigen::Index>(b) * K + c);
                    if (!detail::is_present(x) || !detail::is_present(y)) continue;
                    const double w = omega[c] * weights.pair_weight(a, b, c);
                    const detail::RatingScale& scale = scales[static_cast<std::size_t>(c)];
                    subject_num += w * loss.component(scale.standardized(x), scale.standardized(y));
                    subject_den += w;
                }
            }
        }
        num[i] = subject_num;
        den[i] = subject_den;
    }
    const double nd = static_cast<double>(n);
    const double pairs = nd * nd;
    detail::Moments m;
    m << num.sum() / nd, den.sum() / nd, loss_totals.specific / pairs, chance_weights.specific_total / pairs,
        loss_totals.pooled / pairs, chance_weights.pooled_total / pairs;
    if (m[1] <= detail::kChanceZero || m[3] <= detail::kChanceZero || m[5] <= detail::kChanceZero) {
        return Error::invalid_argument;
    }
    detail::Kappas kappas = detail::chance_corrected(detail::disagreements(m, loss.transform));
    const Eigen::Matrix<double, 2, 6> M =
        detail::influence_weights(kappas, detail::disagreement_gradient(m, loss.derivative));

    for (int i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(R * K));
        double specific_weight = 0.0;
        double pooled_weight = 0.0;
        for (int a = 0; a < R; ++a) {
            for (int c = 0; c < K; ++c) {
                if (active(c) && detail::is_present(ratings(i, static_cast<Eigen::Index>(a) * K + c))) {
                    specific_weight += chance_weights.paired(a, c);
                    pooled_weight += chance_weights.pooled(a, c);
                }
            }
        }
        const detail::Moments z = detail::subject_influence(
            {num[i], den[i], psi(i, 0), specific_weight, psi(i, 1), pooled_weight}, m, nd);
        psi.row(i).noalias() = (M * z).transpose();
    }
    return out.finish(std::move(kappas.estimates));
}

}  // namespace

Result<Estimation> estimate_pairwise_vector(const VectorRatings& ratings, int components,
                                            loss::ComponentSeparableLoss loss) {
    return estimate_vector_weighted(ratings, components, loss, 0, std::nullopt);
}

Result<Estimation> estimate_pairwise_vector(const VectorRatings& ratings, int components,
                                            loss::ComponentSeparableLoss loss, PsiStorage psi) {
    return estimate_vector_weighted(ratings, components, loss, 0, psi);
}

Result<Estimation> estimate_ipw_vector(const VectorRatings& ratings, int components,
                                       loss::ComponentSeparableLoss loss) {
    return estimate_vector_weighted(ratings, components, loss, 1, std::nullopt);
}

Result<Estimation> estimate_ipw_vector(const VectorRatings& ratings, int components,
                                       loss::ComponentSeparableLoss loss, PsiStorage psi) {
    return estimate_vector_weighted(ratings, components, loss, 1, psi);
}

}  // namespace zentroval
