#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace zentroval {

// Codes travel inside results; only the R interface turns them into messages.
enum class Error : std::int32_t {
    invalid_argument = 0,
    dimension_mismatch = 1,
    rater_zero_observations = 2,
    numerical_error = 3,
    not_identified = 4,
    not_supported = 5,
    em_not_converged = 6,
    singular_covariance = 7,
};

// Value-or-error: the value is always the first alternative.
template <class T>
using Result = std::variant<T, Error>;

// Outcome of a shared check: empty when the data pass.
using Check = std::optional<Error>;

template <class T>
bool holds_error(const Result<T>& result) {
    return std::holds_alternative<Error>(result);
}

// Unwraps a result in the form of a shared check: the error, or empty with
// the value moved into `value`. Reads as
//   Table table;
//   if (const Check failed = take_value(build_table(...), table)) return *failed;
template <class T>
Check take_value(Result<T>&& result, T& value) {
    if (const Error* error = std::get_if<Error>(&result)) {
        return *error;
    }
    value = std::move(std::get<T>(result));
    return std::nullopt;
}

}  // namespace zentroval
