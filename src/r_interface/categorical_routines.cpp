#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

#include "moment/categorical_moments.h"
#include "r_interface/categorical_input.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

namespace {

using zentroval::Estimation;
using zentroval::Result;
using zentroval::r_interface::CategoricalInput;

struct RawMethod {
    const char* name;
    Result<Estimation> (*run)(const CategoricalInput& input, const Rcpp::List& control);
};

// Only the likelihood methods read the control list.
constexpr RawMethod kRawMethods[] = {
    {"available",
     [](const CategoricalInput& in, const Rcpp::List&) {
         return zentroval::research::estimate_available(in.ratings, in.weights);
     }},
    {"ipw",
     [](const CategoricalInput& in, const Rcpp::List&) {
         return zentroval::estimate_ipw(in.ratings, in.weights);
     }},
    {"gwet",
     [](const CategoricalInput& in, const Rcpp::List&) {
         return zentroval::research::estimate_gwet(in.ratings, in.weights);
     }},
};

}  // namespace

Rcpp::List rcpp_kappa_raw(const Rcpp::IntegerMatrix& ratings, std::string method, std::string weight_type,
                          Rcpp::Nullable<Rcpp::NumericVector> values, Rcpp::List control,
                          Rcpp::Nullable<Rcpp::IntegerVector> categories) {
    namespace ri = zentroval::r_interface;
    const CategoricalInput input = ri::prepare_categorical_input(ratings, weight_type, values, categories);
    for (const auto& entry : kRawMethods) {
        if (method == entry.name) {
            return ri::finish(entry.run(input, control), ri::make_estimation_list);
        }
    }
    ri::stop_with_name(ri::message::unknown_method, method);
}
