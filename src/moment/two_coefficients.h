#pragma once

#include <Eigen/Dense>

#include "core/estimation.h"
#include "moment/chance_sums.h"

namespace zentroval::detail {

// Influence matrix of the six moments behind a rater-specific and a pooled
// coefficient, columns in order: observed loss, observed weight, then the
// specific loss, specific weight, pooled loss and pooled weight statistics.
// observed_loss/observed_weight: per subject; means: the six moment values.
Eigen::MatrixXd moment_influence(const Eigen::VectorXd& observed_loss,
                                 const Eigen::VectorXd& observed_weight,
                                 const ChanceMoments& chance, const Eigen::Matrix<double, 6, 1>& means,
                                 int n);

// The four chance statistics as V-statistic means, in the column order above.
Eigen::Vector4d chance_means(const ChanceMoments& chance, int n);

// Coefficients 1 - Do/De_specific and 1 - Do/De_pooled with their
// delta-method covariance. disagreements: (Do, De_specific, De_pooled);
// inner: Jacobian of the disagreements with respect to the six moments.
// A chance disagreement at or below 1e-9 gives NaN with zero variance and
// zero influence.
Estimation finish_two_coefficients(const Eigen::MatrixXd& influence,
                                   const Eigen::Matrix<double, 3, 6>& inner,
                                   const Eigen::Vector3d& disagreements);

}  // namespace zentroval::detail
