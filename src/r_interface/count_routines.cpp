#include <Rcpp.h>

#include <string>

#include "moment/count_moments.h"
#include "r_interface/count_input.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

Rcpp::List rcpp_kappa_counts(const Rcpp::IntegerMatrix& counts, std::string weight_type,
                             Rcpp::Nullable<Rcpp::NumericVector> values) {
    namespace ri = zentroval::r_interface;
    const ri::CountInput input = ri::prepare_count_input(counts, weight_type, values);
    return ri::finish(zentroval::estimate_available_counts(input.counts, input.weights),
                      ri::make_estimation_list);
}
