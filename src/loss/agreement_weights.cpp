/*
 * Builds K by K agreement weights from category scores, or from category positions alone for the
 * identity and ordinal schemes. The score-based schemes first pass check_scores, then settle a
 * scale, and most fill a disagreement matrix that weights_from turns into 1 - D / scale. The scale
 * is either known from the score ends or read off as the largest cell of D. Ratio weights are
 * written cell by cell instead, because single cells can have a vanishing sum.
 */
#include "loss/agreement_weights.h"

#include <cmath>

#include "core/thresholds.h"

namespace zentroval::loss {

namespace {

constexpr double kPi = 3.141592653589793;

// K is tested first, so a vector that passes has at least one score and the callers may take its
// minimum and maximum.
Check check_scores(int K, const Scores& v) {
    if (K < 1) {
        return Error::invalid_argument;
    }
    if (v.size() != K) {
        return Error::dimension_mismatch;
    }
    return std::nullopt;
}

// Fills D(i, j) for every cell, the diagonal included.
template <class Disagreement>
Eigen::MatrixXd disagreement_matrix(int K, Disagreement&& d) {
    Eigen::MatrixXd D(K, K);
    for (int j = 0; j < K; ++j) {
        for (int i = 0; i < K; ++i) {
            D(i, j) = d(i, j);
        }
    }
    return D;
}

// A cell equal to scale gets weight 0 and a zero cell gets weight 1. Callers must rule out a
// vanishing scale before the division.
Eigen::MatrixXd weights_from(const Eigen::MatrixXd& D, double scale) {
    return (1.0 - D.array() / scale).matrix();
}

// The schemes whose scale is the largest cell of D.
Weights scaled_by_largest(int K, const Eigen::MatrixXd& D) {
    const double largest = D.maxCoeff();
    // When no cell shows a disagreement, as with K = 1, there is nothing to divide by.
    if (largest < detail::kChanceZero) {
        return identity_weights(K);
    }
    return weights_from(D, largest);
}

}  // namespace

Weights identity_weights(int K) {
    if (K < 1) {
        return Error::invalid_argument;
    }
    return Eigen::MatrixXd::Identity(K, K).eval();
}

// The range is the largest possible |v_i - v_j|, so the two end scores get weight 0. Scores 1, 2,
// 4 have range 3, and the pair 1, 2 gets 1 - 1/3 = 2/3.
Weights linear_weights(int K, const Scores& v) {
    if (auto error = check_scores(K, v)) {
        return *error;
    }
    const double g = std::abs(v.maxCoeff() - v.minCoeff());
    if (g < detail::kChanceZero) {
        return identity_weights(K);
    }
    return weights_from(disagreement_matrix(K, [&](int i, int j) { return std::abs(v[i] - v[j]); }), g);
}

Weights quadratic_weights(int K, const Scores& v) {
    if (auto error = check_scores(K, v)) {
        return *error;
    }
    const double range = v.maxCoeff() - v.minCoeff();
    const double g = range * range;
    // The cut-off applies to the squared range, the number divided by, so it is reached at a
    // different spread of scores than in linear_weights.
    if (g < detail::kChanceZero) {
        return identity_weights(K);
    }
    return weights_from(disagreement_matrix(K,
                                            [&](int i, int j) {
                                                const double d = v[i] - v[j];
                                                return d * d;
                                            }),
                        g);
}

Weights radical_weights(int K, const Scores& v) {
    if (auto error = check_scores(K, v)) {
        return *error;
    }
    const double g = std::sqrt(std::abs(v.maxCoeff() - v.minCoeff()));
    if (g < detail::kChanceZero) {
        return identity_weights(K);
    }
    return weights_from(
        disagreement_matrix(K, [&](int i, int j) { return std::sqrt(std::abs(v[i] - v[j])); }), g);
}

Weights ratio_weights(int K, const Scores& v) {
    if (auto error = check_scores(K, v)) {
        return *error;
    }
    const double lo = v.minCoeff();
    const double hi = v.maxCoeff();
    if (std::abs(hi + lo) < detail::kChanceZero) {
        return identity_weights(K);
    }
    // h is the relative difference of the two end scores, so dividing by its square gives that
    // pair weight 0. For scores 1, 2, 3, h2 = (2/4)^2 = 0.25, and the pair 1, 2 gets 1 - (1/9) /
    // 0.25 = 5/9.
    const double h = (hi - lo) / (hi + lo);
    const double h2 = h * h;
    if (h2 < detail::kChanceZero) {
        return identity_weights(K);
    }
    Eigen::MatrixXd W(K, K);
    for (int j = 0; j < K; ++j) {
        for (int i = 0; i < K; ++i) {
            const double sum = v[i] + v[j];
            // Scores that cancel, or a zero score paired with itself, would divide by zero; such a
            // cell counts as full agreement.
            if (std::abs(sum) < detail::kChanceZero) {
                W(i, j) = 1.0;
            } else {
                const double r = (v[i] - v[j]) / sum;
                W(i, j) = 1.0 - r * r / h2;
            }
        }
    }
    return W;
}

Weights ordinal_weights(int K) {
    if (K < 1) {
        return Error::invalid_argument;
    }
    // Uses category positions, not scores: categories m apart disagree by m(m + 1)/2. With K = 3
    // the distances 1 and 2 give 1 and 3, hence weights 2/3 and 0.
    return scaled_by_largest(K, disagreement_matrix(K, [](int i, int j) {
                                 const double m = std::abs(i - j);
                                 return m * (m + 1.0) / 2.0;
                             }));
}

Weights circular_weights(int K, const Scores& v) {
    if (auto error = check_scores(K, v)) {
        return *error;
    }
    // The extra 1 is the step from the highest score back to the lowest, closing the circle for
    // unit-spaced scores. With scores 1 to 4, U = 4, and the distances 1, 2 and 3 give sin^2
    // values 0.5, 1 and 0.5, so the ends are as close as neighbours.
    const double U = v.maxCoeff() - v.minCoeff() + 1.0;
    if (U < detail::kChanceZero) {
        return identity_weights(K);
    }
    return scaled_by_largest(K, disagreement_matrix(K, [&](int i, int j) {
                                 const double s = std::sin(((v[i] - v[j]) * kPi) / U);
                                 return s * s;
                             }));
}

Weights bipolar_weights(int K, const Scores& v) {
    if (auto error = check_scores(K, v)) {
        return *error;
    }
    const double lo = v.minCoeff();
    const double hi = v.maxCoeff();
    return scaled_by_largest(K, disagreement_matrix(K, [&](int i, int j) {
                                 // At an end score the diagonal denominator is zero, so the
                                 // diagonal is settled before any division.
                                 if (i == j) {
                                     return 0.0;
                                 }
                                 const double sum = v[i] + v[j];
                                 // The denominator shrinks as the pair nears either end, so equal
                                 // differences weigh more there. For scores 1, 2, 3 the pair 1, 2
                                 // gives 1 / (1 * 3) = 1/3 and the pair 1, 3 gives 4 / (2 * 2) =
                                 // 1.
                                 const double denominator = (sum - (lo + lo)) * ((hi + hi) - sum);
                                 if (std::abs(denominator) <= detail::kChanceZero) {
                                     return 0.0;
                                 }
                                 const double d = v[i] - v[j];
                                 return d * d / denominator;
                             }));
}

// Undoes only the subtraction from 1: the result stays in units of the scheme's scale.
Eigen::MatrixXd disagreement_matrix(const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return (1.0 - weights.array()).matrix();
}

}  // namespace zentroval::loss
