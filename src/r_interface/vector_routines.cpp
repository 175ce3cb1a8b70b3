/*
 * Connects R calls on vector ratings to the C++ estimators. Ratings and weights are viewed in
 * place through Eigen maps, while the loss and method names are looked up in constant tables of
 * function pointers. The moment route builds the loss, allocates psi as R memory, lets the chosen
 * estimator fill it and wraps both in a list. The normal-theory route uses no table: it parses the
 * EM options, fits, and warns afterwards if the EM did not converge.
 */
#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

#include "likelihood/vector_normal_fiml.h"
#include "loss/vector_loss.h"
#include "moment/vector_moments.h"
#include "r_interface/em_options.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

namespace {

using zentroval::Estimation;
using zentroval::Result;
using zentroval::VectorRatings;
using zentroval::loss::ComponentSeparableLoss;
using zentroval::loss::ComponentWeights;

// Pairs the name a caller passes with the factory that builds the loss. The shared signature lets
// make_vector_loss treat the rows alike, so a further loss of that signature needs only a row in
// the table below.
struct VectorLossScheme {
    const char* name;
    Result<ComponentSeparableLoss> (*build)(const ComponentWeights& weights);
};

constexpr VectorLossScheme kVectorLosses[] = {
    {"hamming", zentroval::loss::hamming_vector_loss},
    {"absolute", zentroval::loss::absolute_vector_loss},
    {"squared", zentroval::loss::squared_vector_loss},
    {"rms", zentroval::loss::rms_vector_loss},
};

struct VectorMethod {
    const char* name;
    Result<Estimation> (*run)(const VectorRatings& ratings, int components, ComponentSeparableLoss loss,
                              zentroval::PsiStorage psi);
};

// Both estimators write psi into storage supplied by the caller, which is why the signature takes
// a PsiStorage.
constexpr VectorMethod kVectorMethods[] = {
    {"pairwise", zentroval::estimate_pairwise_vector},
    {"ipw", zentroval::estimate_ipw_vector},
};

// The weights are checked by the loss factory, so a bad weight stops before
// the method is looked at.
ComponentSeparableLoss make_vector_loss(const std::string& name, const ComponentWeights& weights) {
    namespace ri = zentroval::r_interface;
    const auto& scheme = ri::find_named_or_stop(kVectorLosses, name, ri::message::unknown_vector_loss);
    Result<ComponentSeparableLoss> built = scheme.build(weights);
    return ri::unwrap_or_stop(built);
}

}  // namespace

Rcpp::List rcpp_kappa_vector(const Rcpp::NumericMatrix& ratings, int components,
                             std::string method, std::string loss, Rcpp::NumericVector weights) {
    namespace ri = zentroval::r_interface;
    const Eigen::Map<const Eigen::MatrixXd> x(ratings.begin(), ratings.nrow(), ratings.ncol());
    const ComponentSeparableLoss built =
        make_vector_loss(loss, Eigen::Map<const Eigen::VectorXd>(weights.begin(), weights.size()));
    const auto& run = ri::find_named_or_stop(kVectorMethods, method, ri::message::unknown_vector_method);
    // Allocated only after the loss and the method name have been accepted, so a refused argument
    // costs no large matrix. It has one row per row of ratings and two columns.
    Rcpp::NumericMatrix psi = ri::new_r_matrix(ratings.nrow(), 2);
    // The estimator runs first and fills psi; finish() then builds the list around that same
    // matrix. with_psi holds it by reference, so psi must outlive this call.
    return ri::finish(run.run(x, components, built, ri::psi_storage(psi)), ri::with_psi(psi));
}

// Empty ranges ask for the observed ones. As for continuous ratings, the
// estimation runs in its own scope before any warning.
Rcpp::List rcpp_kappa_vector_quadratic_fiml(const Rcpp::NumericMatrix& ratings, int components,
                                            const Rcpp::NumericMatrix& weight_matrix,
                                            Rcpp::List control, Rcpp::NumericVector ranges) {
    namespace ri = zentroval::r_interface;
    // Declared outside the lambda because the warning names the limit after the parsed options are
    // gone.
    int max_iter = 0;
    const ri::NormalFimlList fitted = [&] {
        const Eigen::Map<const Eigen::MatrixXd> x(ratings.begin(), ratings.nrow(), ratings.ncol());
        const Eigen::Map<const Eigen::MatrixXd> W(weight_matrix.begin(), weight_matrix.nrow(),
                                                  weight_matrix.ncol());
        const Eigen::Map<const Eigen::VectorXd> component_ranges(ranges.begin(), ranges.size());
        const zentroval::EmOptions options = ri::parse_em_options(control);
        max_iter = options.max_iter;
        return ri::finish_normal_fiml(zentroval::estimate_vector_quadratic_normal_fiml(
            x, components, W, options, component_ranges));
    }();
    return ri::warn_unless_converged(fitted, max_iter);
}
