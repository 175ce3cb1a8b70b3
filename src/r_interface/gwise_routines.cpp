/*
 * Selects a g-wise distance and an estimator by name from fixed tables and runs one on the other.
 * The categorical routine first copies the codes, maps missing ratings to -1 and derives the
 * number of categories K, which its distance builders need. The continuous routine works on R's
 * matrix in place and its builders take no argument. Errors from a builder and from an estimator
 * both end in a stop with the error's message.
 */
#include <Eigen/Dense>
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "likelihood/gwise_fiml.h"
#include "loss/gwise_distance.h"
#include "moment/gwise_continuous.h"
#include "moment/gwise_moments.h"
#include "r_interface/em_options.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

namespace {

using zentroval::Estimation;
using zentroval::GwiseOptions;
using zentroval::Result;
using zentroval::loss::GwiseCategoricalDistance;
using zentroval::loss::GwiseContinuousDistance;

struct CategoricalDistanceName {
    const char* name;
    // May fail for a given K, hence a Result that has to be unwrapped before use.
    Result<GwiseCategoricalDistance> (*build)(int K);
};

constexpr CategoricalDistanceName kCategoricalDistances[] = {
    {"nominal", zentroval::loss::frechet_nominal_distance},
    {"hubert", zentroval::loss::hubert_categorical_distance},
};

struct CategoricalMethod {
    const char* name;
    // One signature for all methods, so that the table can hold them; the lambdas adapt estimators
    // whose parameters differ.
    Result<Estimation> (*run)(const Eigen::MatrixXi& codes, GwiseCategoricalDistance distance,
                              GwiseOptions options, const Rcpp::List& control);
};

// Only the likelihood method reads the control list.
constexpr CategoricalMethod kCategoricalMethods[] = {
    {"complete",
     [](const Eigen::MatrixXi& codes, GwiseCategoricalDistance distance, GwiseOptions options,
        const Rcpp::List&) { return zentroval::research::estimate_gwise(codes, distance, options); }},
    {"ipw",
     [](const Eigen::MatrixXi& codes, GwiseCategoricalDistance distance, GwiseOptions options,
        const Rcpp::List&) { return zentroval::estimate_ipw_gwise(codes, distance, options); }},
    {"fiml",
     [](const Eigen::MatrixXi& codes, GwiseCategoricalDistance distance, GwiseOptions options,
        const Rcpp::List& control) {
         // The options are parsed only when this method runs, so a bad control list goes unnoticed
         // with "complete" and "ipw".
         return zentroval::estimate_fiml_gwise(
             codes, distance, zentroval::r_interface::parse_em_options(control), options);
     }},
};

struct ContinuousDistanceName {
    const char* name;
    Result<GwiseContinuousDistance> (*build)();
};

constexpr ContinuousDistanceName kContinuousDistances[] = {
    {"absolute", zentroval::loss::frechet_absolute_distance},
    {"quadratic", zentroval::loss::frechet_quadratic_distance},
    {"hubert", zentroval::loss::hubert_continuous_distance},
};

struct ContinuousMethod {
    const char* name;
    Result<Estimation> (*run)(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                              GwiseContinuousDistance distance, GwiseOptions options);
};

constexpr ContinuousMethod kContinuousMethods[] = {
    {"complete", zentroval::research::estimate_gwise_continuous},
    {"ipw", zentroval::estimate_ipw_gwise_continuous},
};

GwiseOptions make_gwise_options(int g, int max_tuples) {
    // The first field is the group size argument g as passed; the limit is widened to 64 bits.
    return GwiseOptions{g, static_cast<std::int64_t>(max_tuples)};
}

}  // namespace

Rcpp::List rcpp_kappa_gwise_categorical(const Rcpp::IntegerMatrix& codes, std::string distance,
                                        std::string method, int g, int max_tuples,
                                        Rcpp::List control) {
    namespace ri = zentroval::r_interface;
    // These words must agree with kCategoricalMethods: another method that handles missing ratings
    // has to be added here too. The word itself is looked up only later, so an unknown one counts
    // as not accepting them.
    const bool accepts_missing = method == "ipw" || method == "fiml";
    const int n = codes.nrow();
    const int R = codes.ncol();
    Eigen::MatrixXi copied(n, R);
    // The largest code may be INT_MAX, so K is formed in 64 bits.
    std::int64_t K = 0;
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            const int code = codes(i, r);
            // Has to come before the test for negative codes, because NA_INTEGER is the smallest
            // int and -1 is negative as well.
            if (code == NA_INTEGER || code == -1) {
                if (!accepts_missing) {
                    Rcpp::stop(ri::message::gwise_complete_required);
                }
                copied(i, r) = -1;
            } else if (code < 0) {
                Rcpp::stop(ri::message::gwise_negative_code);
            } else {
                copied(i, r) = code;
                // Codes start at 0, so K is the largest code plus one: codes 0, 2 and 5 give 6,
                // and the unused 1, 3 and 4 still count.
                K = std::max(K, static_cast<std::int64_t>(code) + 1);
            }
        }
    }
    // K stays 0 when no rating was observed, which also covers a matrix without columns.
    if (n == 0 || K == 0) {
        Rcpp::stop(ri::message::all_missing);
    }
    // Guards the narrowing to int below. A code of 2147483647 gives K = 2147483648 and stops;
    // 2147483646 is the largest code that passes.
    if (K > std::numeric_limits<int>::max()) {
        ri::stop_with_error(zentroval::Error::not_supported);
    }
    const auto& chosen = ri::find_named_or_stop(kCategoricalDistances, distance,
                                                ri::message::unknown_gwise_categorical_distance);
    Result<GwiseCategoricalDistance> built = chosen.build(static_cast<int>(K));
    const GwiseCategoricalDistance gwise_distance = ri::unwrap_or_stop(built);
    const GwiseOptions options = make_gwise_options(g, max_tuples);
    const auto& run =
        ri::find_named_or_stop(kCategoricalMethods, method, ri::message::unknown_gwise_categorical_method);
    return ri::finish(run.run(copied, gwise_distance, options, control), ri::make_estimation_list);
}

Rcpp::List rcpp_kappa_gwise_continuous(const Rcpp::NumericMatrix& ratings, std::string distance,
                                       std::string method, int g, int max_tuples) {
    namespace ri = zentroval::r_interface;
    // A view of R's column-major storage without a copy, valid as long as ratings is. Missing
    // values are not checked here and reach the chosen estimator as they are.
    const Eigen::Map<const Eigen::MatrixXd> x(ratings.begin(), ratings.nrow(), ratings.ncol());
    const auto& chosen =
        ri::find_named_or_stop(kContinuousDistances, distance, ri::message::unknown_gwise_continuous_distance);
    Result<GwiseContinuousDistance> built = chosen.build();
    const GwiseContinuousDistance gwise_distance = ri::unwrap_or_stop(built);
    const GwiseOptions options = make_gwise_options(g, max_tuples);
    const auto& run =
        ri::find_named_or_stop(kContinuousMethods, method, ri::message::unknown_gwise_continuous_method);
    return ri::finish(run.run(x, gwise_distance, options), ri::make_estimation_list);
}
