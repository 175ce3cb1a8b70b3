#pragma once

#include <Eigen/Dense>

#include "core/result.h"

namespace zentroval::loss {

// K by K agreement weights, ones on the diagonal. A degenerate score range
// gives the identity matrix rather than an error.
using Weights = Result<Eigen::MatrixXd>;
using Scores = Eigen::Ref<const Eigen::VectorXd>;

Weights identity_weights(int K);
Weights linear_weights(int K, const Scores& v);
Weights quadratic_weights(int K, const Scores& v);
Weights radical_weights(int K, const Scores& v);
Weights ratio_weights(int K, const Scores& v);
Weights ordinal_weights(int K);
Weights circular_weights(int K, const Scores& v);
Weights bipolar_weights(int K, const Scores& v);

// Disagreement 1 - W, the form every categorical estimator works with.
Eigen::MatrixXd disagreement_matrix(const Eigen::Ref<const Eigen::MatrixXd>& weights);

}  // namespace zentroval::loss
