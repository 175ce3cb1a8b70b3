#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/label_codes.h"
#include "core/result.h"

// Chance-corrected agreement of categorical ratings with missing values.
// ratings: subjects by raters, category indices 0..K-1 and -1 for a missing
// rating; weights: K by K agreement weights. The three coefficients use
// rater-specific, pooled and uniform chance, in that order.

namespace zentroval {

// The number of coefficients, hence of columns of psi.
inline constexpr int kCategoricalCoefficients = 3;

// Each estimator also reads labels in place and writes psi into caller-held
// storage, which must be n by kCategoricalCoefficients.

// Raters weighted by their inverse rating share, rater pairs by their
// inverse co-rating share.
Result<Estimation> estimate_ipw(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights);
Result<Estimation> estimate_ipw(const LabelCodes& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi);

}  // namespace zentroval

namespace zentroval::research {

// Every present rating and every co-rated pair counts once.
Result<Estimation> estimate_available(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights);
Result<Estimation> estimate_available(const LabelCodes& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi);

// Raters weighted by their inverse rating share, rater pairs unweighted.
Result<Estimation> estimate_gwet(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights);
Result<Estimation> estimate_gwet(const LabelCodes& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi);

}  // namespace zentroval::research
