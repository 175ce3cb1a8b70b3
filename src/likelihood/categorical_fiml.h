#pragma once

#include <Eigen/Dense>
#include <functional>
#include <vector>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "likelihood/categorical_em.h"
#include "likelihood/categorical_patterns.h"
#include "likelihood/fiml_information.h"

namespace zentroval {

// Weighted agreement from the saturated multinomial fitted by EM: rater-
// specific, pooled and uniform chance, with covariance from the observed
// information.
Result<Estimation> estimate_fiml(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                 EmOptions options);

namespace research {

// One fit and one information decomposition shared by every weight matrix.
Result<std::vector<Estimation>> estimate_fiml_many(
    const Eigen::Ref<const Eigen::MatrixXi>& ratings,
    const std::vector<Eigen::MatrixXd>& weight_matrices, EmOptions options);

}  // namespace research

namespace detail {

// The part of a categorical fit that does not depend on the agreement weights.
struct FimlFit {
    CategoricalPatternTable table;
    CategoricalEmFit fit;
    DualInformation dual;
};

// Patterns, identification check, EM and information. `require_identified`
// runs once the patterns are built, so that coding errors are reported first.
Result<FimlFit> fit_fiml(const Eigen::Ref<const Eigen::MatrixXi>& ratings, int K,
                         const EmOptions& options,
                         const std::function<Check()>& require_identified);

// Disagreement and chance terms of the fitted cell probabilities, with the
// gradients of the two fitted chance terms in the support probabilities.
struct TupleChanceTerms {
    Eigen::VectorXd disagreement;
    Eigen::VectorXd rater_gradient;
    Eigen::VectorXd pooled_gradient;
    double rater_chance = 0.0;
    double pooled_chance = 0.0;
    double uniform_chance = 0.0;
};

TupleChanceTerms compute_tuple_chance_terms(const CategoricalEmFit& fit,
                                            const Eigen::Ref<const Eigen::MatrixXd>& weights);

// Shapes shared by the categorical likelihood entries: n >= 1, R >= 2, a
// square weight matrix with K >= 1.
Check require_fiml_shapes(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                          const Eigen::Ref<const Eigen::MatrixXd>& weights);

// Gradient of 1 - observed / chance in the support probabilities.
Eigen::VectorXd ratio_gradient(const Eigen::VectorXd& disagreement,
                               const Eigen::VectorXd& chance_gradient, double observed,
                               double chance);

Result<Estimation> build_fiml_estimation(const CategoricalPatternTable& table,
                                         const CategoricalEmFit& fit,
                                         const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                         const DualInformation& dual);

}  // namespace detail

}  // namespace zentroval
