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

struct KappaDeleteOneEstimation {
    Eigen::VectorXd estimate;
    Eigen::MatrixXd leave_one_out;
    Eigen::VectorXd item_disagreement;
    Eigen::VectorXd chance;
    Eigen::MatrixXd chance_leave_one_out;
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
