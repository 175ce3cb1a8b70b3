/*
 * Turns six moments and their per-subject influences into chance-corrected coefficients with a
 * covariance, by chaining two Jacobians. Moments become disagreements, and these become a Kappas
 * holding estimates and derivatives. The six-moment delta_method multiplies those derivatives by
 * the disagreement gradient, fills psi through PsiOutput and lets it form the covariance. The
 * gradient has to be taken at the same moments as the disagreements, with the derivative of the
 * same transform, or estimates and covariance disagree.
 */
#include "moment/delta_method.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/covariance.h"
#include "core/kappa.h"

namespace zentroval::detail {

// The result only holds references, so both vectors and `chance` must outlive it.
MomentInfluence moment_influence(const Eigen::VectorXd& observed_loss,
                                 const Eigen::VectorXd& observed_weight,
                                 const ChanceMoments& chance) {
    return {observed_loss,          observed_weight,    chance.specific_loss,
            chance.specific_weight, chance.pooled_loss, chance.pooled_weight};
}

Eigen::Vector4d chance_means(const ChanceMoments& chance, int n) {
    // Each factor is widened before multiplying, because n * n as an int overflows from n = 46341.
    const double pairs = static_cast<double>(n) * static_cast<double>(n);
    return Eigen::Vector4d(chance.specific_loss.total, chance.specific_weight.total,
                           chance.pooled_loss.total, chance.pooled_weight.total) /
           pairs;
}

Eigen::Vector3d disagreements(const Moments& m, double (*transform)(double)) {
    Eigen::Vector3d d = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) {
        const double den = m[2 * k + 1];
        // A NaN denominator fails this test too and leaves 0.
        if (den > kChanceZero) {
            const double ratio = m[2 * k] / den;
            d[k] = transform != nullptr ? transform(ratio) : ratio;
        }
    }
    return d;
}

DisagreementGradient disagreement_gradient(const Moments& m, double (*derivative)(double)) {
    DisagreementGradient G = DisagreementGradient::Zero();
    for (int k = 0; k < 3; ++k) {
        const double num = m[2 * k];
        const double den = m[2 * k + 1];
        // Negated so that NaN is skipped as well, matching the rows that disagreements leaves at
        // 0.
        if (!(den > kChanceZero)) {
            continue;
        }
        const double slope = derivative != nullptr ? derivative(num / den) : 1.0;
        // A square-root transform has infinite slope at ratio 0, and infinity times a zero `num`
        // would put NaN into the whole covariance.
        if (std::isfinite(slope)) {
            // Quotient rule: num 2, den 4 and slope 1 give 0.25 and -0.125.
            G(k, 2 * k) = slope / den;
            G(k, 2 * k + 1) = -slope * num / (den * den);
        }
    }
    return G;
}

Kappas chance_corrected(const Eigen::Vector3d& disagreements, std::optional<double> uniform_chance) {
    const int count = uniform_chance ? 3 : 2;
    const double observed = disagreements[0];
    Kappas kappas;
    kappas.estimates.resize(count);
    kappas.jacobian.setZero(count, 3);
    for (int k = 0; k < count; ++k) {
        // The uniform chance depends on the weights alone, so has no column.
        const bool estimated = k < 2;
        const double chance = estimated ? disagreements[k + 1] : *uniform_chance;
        kappas.estimates[k] = kappa_step(observed, chance, kChanceZero);
        if (chance_usable(chance, kChanceZero)) {
            // For observed 0.2 and chance 0.5 the coefficient is 0.6, with derivatives -2 here and
            // 0.8 for the chance.
            kappas.jacobian(k, 0) = -1.0 / chance;
            if (estimated) {
                kappas.jacobian(k, k + 1) = observed / (chance * chance);
            }
        }
    }
    return kappas;
}

InfluenceWeights influence_weights(const Kappas& kappas, const DisagreementGradient& gradient) {
    return kappas.jacobian * gradient;
}

Estimation estimation_from_psi(Eigen::VectorXd estimates, Eigen::MatrixXd psi) {
    Estimation result;
    result.estimates = std::move(estimates);
    result.psi = std::move(psi);
    // M (Z'Z / n) M' / n, written through psi.
    result.vcov = influence_covariance(result.psi);
    return result;
}

Estimation estimation_from_stored_psi(Eigen::VectorXd estimates, const Eigen::Ref<const Eigen::MatrixXd>& psi) {
    Estimation result;
    result.estimates = std::move(estimates);
    result.vcov = influence_covariance(psi);
    return result;
}

bool psi_fits(const std::optional<PsiStorage>& storage, Eigen::Index n, Eigen::Index coefficients) {
    return !storage || (storage->rows() == n && storage->cols() == coefficients);
}

// Dimensions are not checked here; psi_fits tests them. owned_ must be declared before storage_,
// which points into its buffer when no storage is given.
PsiOutput::PsiOutput(const std::optional<PsiStorage>& storage, Eigen::Index n, Eigen::Index coefficients)
    : owned_(storage ? 0 : n, storage ? 0 : coefficients),
      storage_(storage ? *storage : PsiStorage(owned_.data(), n, coefficients)),
      given_(storage.has_value()) {}

Estimation PsiOutput::finish(Eigen::VectorXd estimates) {
    // Call finish last and once: it moves owned_ away, so storage() no longer views a buffer held
    // here.
    return given_ ? estimation_from_stored_psi(std::move(estimates), storage_)
                  : estimation_from_psi(std::move(estimates), std::move(owned_));
}

Estimation PsiOutput::finish(Estimation record) {
    if (!given_) {
        record.psi = std::move(owned_);
    }
    return record;
}

Estimation delta_method(Eigen::VectorXd estimates, const Eigen::Ref<const Eigen::MatrixXd>& M,
                        const Eigen::Ref<const Eigen::MatrixXd>& Z) {
    return estimation_from_psi(std::move(estimates), Z * M.transpose());
}

Estimation delta_method(Kappas kappas, const DisagreementGradient& gradient, const Moments& m,
                        const MomentInfluence& z, PsiOutput& out) {
    const int n = static_cast<int>(z.observed_loss.size());
    const InfluenceWeights M = influence_weights(kappas, gradient);

    PsiStorage& psi = out.storage();
    // The columns are accumulated with +=, so old contents would leak into psi.
    psi.setZero();
    // Column by column, so that centring the observed sums needs no copy.
    const auto add = [&](const auto& influence, int moment) {
        for (Eigen::Index k = 0; k < M.rows(); ++k) {
            psi.col(k).array() += influence * M(k, moment);
        }
    };
    add(z.observed_loss.array() - m[0], 0);
    add(z.observed_weight.array() - m[1], 1);
    add(z.specific_loss.influence(m[2], n).array(), 2);
    add(z.specific_weight.influence(m[3], n).array(), 3);
    add(z.pooled_loss.influence(m[4], n).array(), 4);
    add(z.pooled_weight.influence(m[5], n).array(), 5);
    // Moving the estimates is fine now, as M was computed from kappas beforehand.
    return out.finish(std::move(kappas.estimates));
}

}  // namespace zentroval::detail
