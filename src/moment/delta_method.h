#pragma once

#include <Eigen/Dense>
#include <optional>

#include "core/estimation.h"
#include "moment/chance_sums.h"
#include "moment/kernel_moments.h"

// Delta-method covariance shared by the moment estimators. Six moments give
// three disagreements as quotients: observed (moments 0 / 1), rater-specific
// chance (2 / 3) and pooled chance (4 / 5). Each coefficient is
// 1 - observed / chance.

namespace zentroval::detail {

using Moments = Eigen::Matrix<double, 6, 1>;

// The six moments by slot, and the three disagreements by row (also the
// influence columns before the coefficients' Jacobian is applied).
namespace slots {
enum Moment : int {
    kObservedLoss = 0,
    kObservedWeight = 1,
    kSpecificLoss = 2,
    kSpecificWeight = 3,
    kPooledLoss = 4,
    kPooledWeight = 5,
};
enum Disagreement : int { kObserved = 0, kSpecificChance = 1, kPooledChance = 2 };
}  // namespace slots

// Jacobian of the three disagreements with respect to the six moments.
using DisagreementGradient = Eigen::Matrix<double, 3, 6>;

// Per subject, the influence sources of the six moments, in order: the
// uncentred observed loss and weight sums, then the four chance V-statistics.
struct MomentInfluence {
    const Eigen::VectorXd& observed_loss;
    const Eigen::VectorXd& observed_weight;
    const KernelMoments& specific_loss;
    const KernelMoments& specific_weight;
    const KernelMoments& pooled_loss;
    const KernelMoments& pooled_weight;
};

MomentInfluence moment_influence(const Eigen::VectorXd& observed_loss,
                                 const Eigen::VectorXd& observed_weight,
                                 const ChanceMoments& chance);

// The four chance statistics of `chance` as V-statistic means, moments 2 to 5.
Eigen::Vector4d chance_means(const ChanceMoments& chance, int n);

// T(m[2k] / m[2k + 1]) for k = 0, 1, 2, where T is `transform` or the
// identity; 0 when the denominator is at or below 1e-9.
Eigen::Vector3d disagreements(const Moments& m, double (*transform)(double) = nullptr);

// Gradient of the disagreements above, given T'. A row stays zero where the
// denominator is at or below 1e-9 or T' is not finite.
DisagreementGradient disagreement_gradient(const Moments& m,
                                           double (*derivative)(double) = nullptr);

// Coefficients against rater-specific chance, pooled chance and, when given,
// a uniform chance fixed by the weights alone; jacobian: their derivatives
// with respect to the three disagreements. A chance at or below 1e-9 gives
// NaN and a zero row, hence zero variance and influence.
struct Kappas {
    Eigen::VectorXd estimates;
    Eigen::Matrix<double, Eigen::Dynamic, 3, 0, 3, 3> jacobian;
};

Kappas chance_corrected(const Eigen::Vector3d& disagreements,
                        std::optional<double> uniform_chance = std::nullopt);

// Influence values psi = Z M' and covariance psi' psi / n^2, for an n by p
// matrix Z of centred per-subject moment influences and the k by p
// derivatives M of the coefficients with respect to those moments.
Estimation delta_method(Eigen::VectorXd estimates, const Eigen::Ref<const Eigen::MatrixXd>& M,
                        const Eigen::Ref<const Eigen::MatrixXd>& Z);

// J G: row k weighs the six moment influences of a subject into its psi for
// coefficient k.
using InfluenceWeights = Eigen::Matrix<double, Eigen::Dynamic, 6, 0, 3, 6>;
InfluenceWeights influence_weights(const Kappas& kappas, const DisagreementGradient& gradient);

// One subject's sums of the six moments, the chance statistics in compact
// form: a rater-specific one as the subject's row plus its column, a pooled
// one as its row, which equals its column.
struct SubjectMoments {
    double observed_loss = 0.0;
    double observed_weight = 0.0;
    double specific_loss = 0.0;
    double specific_weight = 0.0;
    double pooled_loss = 0.0;
    double pooled_weight = 0.0;
};

// The subject's centred influences on the moments m of n subjects; its psi
// is M times them, M from influence_weights. Inline, as it runs once a subject.
inline Moments subject_influence(const SubjectMoments& s, const Moments& m, double n) {
    Moments z;
    z << s.observed_loss - m[0], s.observed_weight - m[1], s.specific_loss / n - 2.0 * m[2],
        s.specific_weight / n - 2.0 * m[3], 2.0 * (s.pooled_loss / n - m[4]), 2.0 * (s.pooled_weight / n - m[5]);
    return z;
}

// The estimation of given estimates and influence values: vcov = psi' psi / n^2.
Estimation estimation_from_psi(Eigen::VectorXd estimates, Eigen::MatrixXd psi);

// The same for psi written into caller-held storage; Estimation::psi stays empty.
Estimation estimation_from_stored_psi(Eigen::VectorXd estimates, const Eigen::Ref<const Eigen::MatrixXd>& psi);

// Whether caller-held storage, if any, holds n rows by `coefficients`.
bool psi_fits(const std::optional<PsiStorage>& storage, Eigen::Index n, Eigen::Index coefficients);

// Where an estimator writes psi, n by `coefficients`: the caller's storage when
// given, else a buffer of its own that the record takes over. Either way each
// cell is written once, in place.
class PsiOutput {
   public:
    PsiOutput(const std::optional<PsiStorage>& storage, Eigen::Index n, Eigen::Index coefficients);
    PsiOutput(const PsiOutput&) = delete;
    PsiOutput& operator=(const PsiOutput&) = delete;

    PsiStorage& storage() { return storage_; }
    // The record of `estimates` with vcov from psi; psi goes into the record
    // only when it is held here.
    Estimation finish(Eigen::VectorXd estimates);
    // The same for a record whose vcov is already formed.
    Estimation finish(Estimation record);

   private:
    Eigen::MatrixXd owned_;
    PsiStorage storage_;
    bool given_;
};

// The same as the general form with M = J G for the six moments above; psi is
// accumulated one moment at a time, so Z is never held whole.
Estimation delta_method(Kappas kappas, const DisagreementGradient& gradient, const Moments& m,
                        const MomentInfluence& z, PsiOutput& psi);

}  // namespace zentroval::detail
