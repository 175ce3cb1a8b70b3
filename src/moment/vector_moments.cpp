#include "moment/vector_moments.h"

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

Result<VectorWeights> compute_component_weights(const VectorRatings& ratings, int R, int K,
                                                   const Eigen::VectorXd& omega,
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
            Eigen::Index count = 0;
            for (Eigen::Index i = 0; i < n; ++i) count += present(i, a, c) ? 1 : 0;
            if (count == 0) {
                return Error::rater_zero_observations;
            }
            w.rater(a, c) = static_cast<double>(n) / static_cast<double>(count);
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

void add_chance_sums(const detail::RatingBlock& block, const Eigen::VectorXd& rater_weights,
                     double omega, const loss::ComponentSeparableLoss& loss, const detail::RatingScale& scale,
                     detail::ChanceMoments& chance) {
    detail::add_weight_sums(block, rater_weights, omega, chance);
    if (loss.route != loss::PairRoute::enumerated) {
        detail::add_loss_sums(block, rater_weights, omega, loss.route, scale.half_range, chance);
        return;
    }
    const auto component = loss.component;
    detail::add_loss_sums_enumerated(
        block, rater_weights, omega,
        [component, &scale](double x, double y) { return component(scale.standardized(x), scale.standardized(y)); },
        chance);
}

Result<Estimation> estimate_vector_weighted(const VectorRatings& ratings, int components,
                                            const loss::ComponentSeparableLoss& loss,
                                            int inverse_probability) {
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
    const Eigen::VectorXd& omega = loss.weights;
    VectorWeights weights;
    if (const Check failed =
            take_value(compute_component_weights(ratings, R, K, omega, inverse_probability != 0), weights)) {
        return *failed;
    }
    const std::vector<detail::RatingScale> scales =
        component_scales(ratings, R, K, omega, of_differences(loss.route));

    Eigen::VectorXd num = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd den = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        poll_interrupt(static_cast<std::uint64_t>(R * R * K));
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                for (int c = 0; c < K; ++c) {
                    if (!(omega[c] > detail::kChanceZero)) continue;
                    const double x = ratings(i, static_cast<Eigen::Index>(a) * K + c);
                    const double y = ratings(i, static_cast<Eigen::Index>(b) * K + c);
                    if (!detail::is_present(x) || !detail::is_present(y)) continue;
                    const double w = omega[c] * weights.pair_weight(a, b, c);
                    const detail::RatingScale& scale = scales[static_cast<std::size_t>(c)];
                    num[i] += w * loss.component(scale.standardized(x), scale.standardized(y));
                    den[i] += w;
                }
            }
        }
    }
    const double mean_num = num.sum() / n;
    const double mean_den = den.sum() / n;
    if (mean_den <= detail::kChanceZero) {
        return Error::invalid_argument;
    }

    detail::ChanceMoments chance(n);
    for (int c = 0; c < K; ++c) {
        if (!(omega[c] > detail::kChanceZero)) continue;
        add_chance_sums(component_block(ratings, R, K, c), weights.rater.col(c), omega[c], loss,
                        scales[static_cast<std::size_t>(c)], chance);
    }
    detail::Moments m;
    m << mean_num, mean_den, detail::chance_means(chance, n);
    if (m[3] <= detail::kChanceZero || m[5] <= detail::kChanceZero) {
        return Error::invalid_argument;
    }
    return detail::delta_method(detail::chance_corrected(detail::disagreements(m, loss.transform)),
                                detail::disagreement_gradient(m, loss.derivative), m,
                                detail::moment_influence(num, den, chance));
}

}  // namespace

Result<Estimation> estimate_pairwise_vector(const VectorRatings& ratings, int components,
                                            loss::ComponentSeparableLoss loss) {
    return estimate_vector_weighted(ratings, components, loss, 0);
}

Result<Estimation> estimate_ipw_vector(const VectorRatings& ratings, int components,
                                       loss::ComponentSeparableLoss loss) {
    return estimate_vector_weighted(ratings, components, loss, 1);
}

}  // namespace zentroval
