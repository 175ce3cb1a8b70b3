/*
 * Runs agreement estimators on R's integer ratings for two entry points: one method under one
 * weighting, or the likelihood method under a list of weightings. Both have the labels checked and
 * indexed by the categorical input code first, then pass the estimator's result to `finish` with a
 * function that builds the R list. In the first, a table row found by name decides the path:
 * likelihood rows take a converted index matrix, moment rows take raw label pointers and a psi
 * matrix made beforehand.
 */
#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>
#include <vector>

#include "likelihood/categorical_fiml.h"
#include "moment/categorical_moments.h"
#include "r_interface/categorical_input.h"
#include "r_interface/em_options.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

namespace {

using zentroval::Estimation;
using zentroval::Result;
using zentroval::r_interface::CategoricalInput;

// Each row sets exactly one of the two pointers. The dispatch tests only `run_into`, so a row with
// both null would end in a call through a null pointer.
struct RawMethod {
    const char* name;
    Result<Estimation> (*run)(const CategoricalInput& input, const Rcpp::List& control);
    // The moment methods read the labels in place and write psi straight
    // into R's matrix instead.
    Result<Estimation> (*run_into)(const zentroval::LabelCodes& ratings,
                                   const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                   zentroval::PsiStorage psi);
};

// Only the likelihood methods read the control list.
constexpr RawMethod kRawMethods[] = {
    {"available", nullptr, zentroval::research::estimate_available},
    {"ipw", nullptr, zentroval::estimate_ipw},
    {"gwet", nullptr, zentroval::research::estimate_gwet},
    {"fiml",
     [](const CategoricalInput& in, const Rcpp::List& control) {
         // The control list is parsed only when this runs, after the ratings and weights have been
         // prepared, so their errors come first.
         return zentroval::estimate_fiml(in.ratings, in.weights,
                                         zentroval::r_interface::parse_em_options(control));
     },
     nullptr},
};

}  // namespace

Rcpp::List rcpp_kappa_raw(const Rcpp::IntegerMatrix& ratings, std::string method, std::string weight_type,
                          Rcpp::Nullable<Rcpp::NumericVector> values, Rcpp::List control,
                          Rcpp::Nullable<Rcpp::IntegerVector> categories) {
    namespace ri = zentroval::r_interface;
    // Null for an unknown name, rather than an immediate stop, lets the ratings be checked before
    // the method is reported.
    const RawMethod* entry = ri::find_named(kRawMethods, method);
    if (entry == nullptr) {
        // An unknown method is named only once the ratings have passed.
        ri::prepare_categorical_input(ratings, weight_type, values, categories);
        ri::stop_with_name(ri::message::unknown_method, method);
    }
    if (entry->run_into == nullptr) {
        const CategoricalInput input = ri::prepare_categorical_input(ratings, weight_type, values, categories);
        return ri::finish(entry->run(input, control), ri::make_estimation_list);
    }
    // Must outlive the estimator call, since `codes` hands out raw pointers into its table.
    // Declared categories 3, 5, 9 give lowest 3 and table 0, -1, 1, -1, -1, -1, 2, so a rating of
    // 5 reads entry 5 - 3 = 2 and gets index 1.
    const ri::CategoricalLabels labels = ri::prepare_categorical_labels(ratings, weight_type, values, categories);
    Rcpp::NumericMatrix psi = ri::new_r_matrix(ratings.nrow(), zentroval::kCategoricalCoefficients);
    return ri::finish(entry->run_into(labels.codes(ratings), labels.input.weights, ri::psi_storage(psi)),
                      ri::with_psi(psi));
}

Rcpp::List rcpp_kappa_fiml_multi(const Rcpp::IntegerMatrix& ratings, Rcpp::CharacterVector weight_types,
                                 Rcpp::Nullable<Rcpp::NumericVector> values, Rcpp::List control,
                                 Rcpp::Nullable<Rcpp::IntegerVector> categories) {
    namespace ri = zentroval::r_interface;
    const R_xlen_t count = weight_types.size();
    // Has to precede the preparation below, which reads element 0.
    if (count < 1) {
        Rcpp::stop(ri::message::weight_types_empty);
    }
    // A missing name reads as the two letters NA and so fails the weight table.
    const CategoricalInput input =
        ri::prepare_categorical_input(ratings, ri::utf8_word(weight_types[0]), values, categories);
    // Filled from name 0 onwards, so that matrix i belongs to weight name i.
    std::vector<Eigen::MatrixXd> matrices;
    matrices.reserve(static_cast<std::size_t>(count));
    for (R_xlen_t i = 0; i < count; ++i) {
        matrices.push_back(
            ri::make_weight_matrix(input.category_count, ri::utf8_word(weight_types[i]), input.values));
    }
    const zentroval::EmOptions options = ri::parse_em_options(control);
    return ri::finish(zentroval::research::estimate_fiml_many(input.ratings, matrices, options),
                      [&](std::vector<Estimation>&& records) {
                          // Relies on one record per matrix, in matrix order. Repeated weight
                          // names keep their separate entries.
                          Rcpp::List lists(count);
                          Rcpp::CharacterVector names(count);
                          for (R_xlen_t i = 0; i < count; ++i) {
                              lists[i] = ri::make_estimation_list(records[static_cast<std::size_t>(i)]);
                              names[i] = weight_types[i];
                          }
                          lists.attr("names") = names;
                          return lists;
                      });
}
