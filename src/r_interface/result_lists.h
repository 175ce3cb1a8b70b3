#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include "core/estimation.h"
#include "core/result.h"

namespace zentroval::r_interface {

Rcpp::NumericVector to_r_vector(const Eigen::VectorXd& values);
Rcpp::NumericMatrix to_r_matrix(const Eigen::MatrixXd& values);

// An R matrix whose cells are written by the caller before R sees it.
Rcpp::NumericMatrix new_r_matrix(Eigen::Index rows, Eigen::Index cols);
PsiStorage psi_storage(Rcpp::NumericMatrix& matrix);

Rcpp::List make_estimation_list(const Estimation& estimation);
// The same, with psi already written into `psi`.
Rcpp::List make_estimation_list_with_psi(const Estimation& estimation, const Rcpp::NumericMatrix& psi);
// The list maker for finish() of an estimator that wrote psi into `psi`.
inline auto with_psi(const Rcpp::NumericMatrix& psi) {
    return [&psi](Estimation&& estimation) { return make_estimation_list_with_psi(estimation, psi); };
}
// The R vectors a delete-one estimator writes its subject-sized outputs into.
struct DeleteOneOutputs {
    Rcpp::NumericMatrix leave_one_out;
    Rcpp::NumericVector item_disagreement;
    Rcpp::NumericMatrix chance_leave_one_out;

    DeleteOneOutputs(Eigen::Index subjects, Eigen::Index coefficients);
    DeleteOneStorage storage();
};
Rcpp::List make_delete_one_list(const KappaDeleteOneEstimation& estimation, const DeleteOneOutputs& outputs);
// The list maker for finish() of a delete-one estimator that wrote into `outputs`.
inline auto with_outputs(const DeleteOneOutputs& outputs) {
    return [&outputs](KappaDeleteOneEstimation&& estimation) { return make_delete_one_list(estimation, outputs); };
}
Rcpp::List make_normal_fiml_list(const NormalFimlEstimation& estimation);

// The finished list of a normal-theory estimator and whether its EM converged.
struct NormalFimlList {
    Rcpp::List list;
    bool converged = true;
};

// Stops with the message of an error code; otherwise builds the list and lets
// the record go.
NormalFimlList finish_normal_fiml(Result<NormalFimlEstimation>&& result);

// Warns through R's own warning() when the EM ran out of iterations, then
// returns the list. Call it once every C++ object of the call is gone: the
// warning runs under unwind protection, so when options(warn = 2) turns it
// into an error, the error unwinds C++ as an exception and R resumes it.
Rcpp::List warn_unless_converged(const NormalFimlList& fitted, int max_iter);

}  // namespace zentroval::r_interface
