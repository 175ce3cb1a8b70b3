#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "core/result.h"
#include "loss/vector_loss.h"

namespace zentroval {

// Ratings: subjects by (raters * components); component c of rater a sits in
// column a * components + c, and a value is missing exactly when it is not
// finite. Estimates: (rater-pair chance, pooled chance).
using VectorRatings = Eigen::Ref<const Eigen::MatrixXd>;

// Available-case averaging: every rater and rater-pair weight is 1.
Result<Estimation> estimate_pairwise_vector(const VectorRatings& ratings, int components,
                                            loss::ComponentSeparableLoss loss);
// The same with psi written into caller-held storage, n by 2.
Result<Estimation> estimate_pairwise_vector(const VectorRatings& ratings, int components,
                                            loss::ComponentSeparableLoss loss, PsiStorage psi);

// Inverse-probability weights per rater and component and per rater pair and component.
Result<Estimation> estimate_ipw_vector(const VectorRatings& ratings, int components,
                                       loss::ComponentSeparableLoss loss);
Result<Estimation> estimate_ipw_vector(const VectorRatings& ratings, int components,
                                       loss::ComponentSeparableLoss loss, PsiStorage psi);

}  // namespace zentroval
