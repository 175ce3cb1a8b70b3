#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>
#include <utility>
#include <variant>

#include "core/result.h"

namespace zentroval::r_interface {

// The interface's own messages for the R arguments it checks itself.
namespace message {
inline constexpr const char* all_missing = "All ratings are missing.";
inline constexpr const char* categories_not_distinct = "'categories' must be distinct and non-missing.";
inline constexpr const char* rating_not_declared = "A rating is not among the declared 'categories'.";
inline constexpr const char* values_length = "Length of 'values' must equal the number of categories.";
inline constexpr const char* weight_types_empty = "'weight_types' must be non-empty.";
// Prefixes of the messages that end with the caller's word.
inline constexpr const char* unknown_weight = "Unknown weight type: ";
inline constexpr const char* unknown_method = "Unknown method: ";
inline constexpr const char* unknown_covariance = "Unknown normal-FIML covariance model: ";
inline constexpr const char* unknown_mean = "Unknown normal-FIML mean model: ";
}  // namespace message

// The fixed text of each error code; "Unknown error." outside 0 to 7.
const char* error_message(Error code);

[[noreturn]] void stop_with_error(const Error& code);

// Stops with a fixed prefix followed by the caller's word, shown verbatim:
// the composed text never reaches a printf-style formatter.
[[noreturn]] void stop_with_name(const char* prefix, const std::string& name);

Eigen::MatrixXd unwrap_or_stop(Result<Eigen::MatrixXd>& result);

// Last step of every interface call: an error stops with its message, a
// value becomes the R list that to_list builds from it.
template <class T, class ToList>
Rcpp::List finish(Result<T>&& result, ToList&& to_list) {
    if (result.valueless_by_exception()) {
        throw std::bad_variant_access();
    }
    if (const Error* code = std::get_if<Error>(&result)) {
        stop_with_error(*code);
    }
    return to_list(std::move(std::get<T>(result)));
}

}  // namespace zentroval::r_interface
