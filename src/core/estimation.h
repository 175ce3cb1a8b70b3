#pragma once

#include <Eigen/Dense>

namespace zentroval {

// Common record of the moment, g-wise and multinomial likelihood estimators.
// null_frac and se_cutoff_ratio stay empty outside the tuple likelihood.
struct Estimation {
    Eigen::VectorXd estimates;
    Eigen::MatrixXd vcov;
    Eigen::MatrixXd psi;
    Eigen::VectorXd null_frac;
    Eigen::VectorXd se_cutoff_ratio;
};

// Storage the caller already holds for psi (n rows, a column per estimate).
// An estimator handed one writes psi there, once, and leaves Estimation::psi
// empty: the R interface passes R's own memory, so a large psi is never
// written twice.
using PsiStorage = Eigen::Map<Eigen::MatrixXd>;

// The subject-sized fields (leave_one_out, item_disagreement,
// chance_leave_one_out) stay empty when the estimator wrote them into
// caller-held storage; has_items says whether item disagreements are reported.
struct KappaDeleteOneEstimation {
    Eigen::VectorXd estimate;
    Eigen::MatrixXd leave_one_out;
    Eigen::VectorXd item_disagreement;
    Eigen::VectorXd chance;
    Eigen::MatrixXd chance_leave_one_out;
    bool has_items = false;
};

// Storage the caller already holds for a delete-one estimator's subject-sized
// outputs: a row per subject, a column per coefficient in the two matrices.
// The estimator writes each cell there once (item_disagreement may serve it
// as scratch when no items are reported), so R's own memory is written once.
struct DeleteOneStorage {
    Eigen::Map<Eigen::MatrixXd> leave_one_out;
    Eigen::Map<Eigen::VectorXd> item_disagreement;
    Eigen::Map<Eigen::MatrixXd> chance_leave_one_out;
};

// Non-convergence is data here (converged == false), never an error.
struct NormalFimlEstimation {
    Eigen::VectorXd estimates;
    Eigen::MatrixXd vcov;
    Eigen::MatrixXd psi;
    Eigen::VectorXd null_frac;
    Eigen::VectorXd se_cutoff_ratio;
    Eigen::VectorXd mu;
    Eigen::MatrixXd Sigma;
    int iterations = 0;
    bool converged = false;
};

}  // namespace zentroval
