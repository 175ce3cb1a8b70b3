/*
 * Estimates agreement for continuous ratings by chaining range scan, loss and method lookup, then
 * running the chosen estimator with psi written into an R matrix. The order fixes which error is
 * seen first: missing ratings, then the weight name, then the method name.
 */
#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

#include "moment/continuous_moments.h"
#include "r_interface/continuous_input.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

namespace {

using zentroval::ContinuousRatings;
using zentroval::Estimation;
using zentroval::Result;
using zentroval::loss::ContinuousLoss;

// All rows share one signature, so unlike a table with optional pointers no null test is needed
// before the call.
struct ContinuousMethod {
    const char* name;
    Result<Estimation> (*run)(const ContinuousRatings& ratings, ContinuousLoss loss, zentroval::PsiStorage psi);
};

constexpr ContinuousMethod kContinuousMethods[] = {
    {"available", zentroval::estimate_available_continuous},
    {"ipw", zentroval::research::estimate_ipw_continuous},
    {"gwet", zentroval::research::estimate_gwet_continuous},
};

}  // namespace

Rcpp::List rcpp_kappa_continuous(const Rcpp::NumericMatrix& ratings, std::string method,
                                 std::string weight_type) {
    namespace ri = zentroval::r_interface;
    const ri::ContinuousInput input = ri::prepare_continuous_input(ratings);
    const ContinuousLoss loss = ri::make_continuous_loss(weight_type, input.lower, input.upper,
                                                         ri::message::unknown_continuous_weight);
    const auto& entry =
        ri::find_named_or_stop(kContinuousMethods, method, ri::message::unknown_continuous_method);
    // Made only after both names are accepted, with one row per subject for the estimator to fill.
    Rcpp::NumericMatrix psi = ri::new_r_matrix(ratings.nrow(), 2);
    return ri::finish(entry.run(input.ratings, loss, ri::psi_storage(psi)), ri::with_psi(psi));
}
