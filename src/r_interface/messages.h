#pragma once

#include <Eigen/Dense>
#include <Rcpp.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "core/interrupt.h"
#include "core/result.h"
#include "r_interface/user_interrupt.h"

namespace zentroval::r_interface {

// The interface's own messages for the R arguments it checks itself.
namespace message {
inline constexpr const char* all_missing = "All ratings are missing.";
inline constexpr const char* categories_not_distinct = "'categories' must be distinct and non-missing.";
inline constexpr const char* rating_not_declared = "A rating is not among the declared 'categories'.";
inline constexpr const char* values_length = "Length of 'values' must equal the number of categories.";
inline constexpr const char* no_category_column = "Counts matrix must have at least one category column.";
inline constexpr const char* values_length_columns =
    "Length of 'values' must equal the number of category columns.";
inline constexpr const char* weight_types_empty = "'weight_types' must be non-empty.";
inline constexpr const char* memory_exhausted =
    "Memory ran out: these data need more memory than is available to R.";
inline constexpr const char* gwise_complete_required =
    "Complete-data g-wise estimator requires complete ratings; use estimator = \"ipw\" or "
    "\"cat_fiml\" for missing data.";
inline constexpr const char* gwise_negative_code = "G-wise categorical ratings must be non-negative codes.";
// Prefixes of the messages that end with the caller's word.
inline constexpr const char* unknown_weight = "Unknown weight type: ";
inline constexpr const char* unknown_method = "Unknown method: ";
inline constexpr const char* unknown_covariance = "Unknown normal-FIML covariance model: ";
inline constexpr const char* unknown_mean = "Unknown normal-FIML mean model: ";
inline constexpr const char* unknown_continuous_weight = "Unknown weight type for continuous data: ";
inline constexpr const char* unknown_continuous_method = "Unknown method for continuous data: ";
inline constexpr const char* unknown_continuous_delete_one_weight = "Unknown continuous weight type: ";
inline constexpr const char* unknown_vector_loss = "Unknown vector loss type: ";
inline constexpr const char* unknown_vector_method = "Unknown vector method: ";
inline constexpr const char* unknown_gwise_categorical_distance = "Unknown categorical g-wise distance: ";
inline constexpr const char* unknown_gwise_categorical_method = "Unknown categorical g-wise method: ";
inline constexpr const char* unknown_gwise_continuous_distance = "Unknown continuous g-wise distance: ";
inline constexpr const char* unknown_gwise_continuous_method = "Unknown continuous g-wise method: ";
}  // namespace message

// The fixed text of each error code; "Unknown error." outside 0 to 7.
const char* error_message(Error code);

[[noreturn]] void stop_with_error(const Error& code);

// Stops with a fixed prefix followed by the caller's word, shown verbatim:
// the composed text never reaches a printf-style formatter.
[[noreturn]] void stop_with_name(const char* prefix, const std::string& name);

// The first entry of a name table with exactly this name, or null.
template <class Entry, std::size_t N>
const Entry* find_named(const Entry (&table)[N], const std::string& name) {
    for (const Entry& entry : table) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// The same entry; a name not in the table stops with `unknown` followed by it.
template <class Entry, std::size_t N>
const Entry& find_named_or_stop(const Entry (&table)[N], const std::string& name, const char* unknown) {
    const Entry* entry = find_named(table, name);
    if (entry == nullptr) {
        stop_with_name(unknown, name);
    }
    return *entry;
}

// A caller's word as UTF-8, whatever its declared encoding, so that a message
// echoing it shows the word that was passed. A "bytes" string keeps its ASCII
// and shows every other byte as \xNN, as R prints it.
std::string utf8_word(SEXP string_element);

// Runs one interface call. Exhausted memory ends the R call with the
// library's message rather than with the name of the exception. The core's
// long loops ask R about a user interrupt while the call runs; an interrupt
// unwinds the call's every C++ object and reaches the wrapper's END_RCPP,
// which raises R's interrupt once no C++ frame of the call is left.
template <class Call>
auto within_memory(Call&& call) -> decltype(call()) {
    const InterruptHookScope interrupts(user_interrupt_pending);
    try {
        return call();
    } catch (const std::bad_alloc&) {
        Rcpp::stop(message::memory_exhausted);
    } catch (const std::length_error&) {
        Rcpp::stop(message::memory_exhausted);
    } catch (const Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
}

// The value of a factory's result; an error stops with its message.
template <class T>
T unwrap_or_stop(Result<T>& result) {
    if (const Error* code = std::get_if<Error>(&result)) {
        stop_with_error(*code);
    }
    return std::move(std::get<T>(result));
}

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
