#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/label_codes.h"
#include "core/result.h"
#include "moment/inverse_weights.h"

#include <optional>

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

namespace zentroval::detail {

// How the estimators above find psi: subject by subject, or by response
// pattern (which raters rated a subject, and in which categories), each
// pattern met worked out once. Both give the same results up to rounding;
// `automatic` takes patterns where categorical_pattern_count allows.
enum class CategoricalRoute { automatic, subjects, patterns };

// The number of response patterns of R raters over K categories, (K + 1)^R,
// when working by pattern pays for n subjects; nullopt when it does not.
std::optional<int> categorical_pattern_count(Eigen::Index n, Eigen::Index R, Eigen::Index K);

// The estimators above along the given route; the pattern route refuses
// (invalid_argument) more patterns than it tabulates at any n.
Result<Estimation> estimate_categorical(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                        const Eigen::Ref<const Eigen::MatrixXd>& weights, Reweighting mode,
                                        CategoricalRoute route);

}  // namespace zentroval::detail
