#include "r_interface/messages.h"

#include <array>

namespace zentroval::r_interface {

namespace {

const std::array<const char*, 8> kErrorMessages = {
    "Invalid argument.",
    "Dimension mismatch.",
    "Rater has zero observations; IPW/Gwet weight is singular.",
    "Numerical error.",
    "Coefficient is not identified for this missing-data pattern.",
    "Operation not supported.",
    "EM did not converge within max_iter iterations.",
    "The fitted covariance of the ratings is singular (for example, two raters agree perfectly on "
    "the subjects they share), so normal-theory FIML is undefined for these data. The moment "
    "estimator \"pairwise\" or \"cat_fiml\" still applies.",
};

}  // namespace

const char* error_message(Error code) {
    const auto index = static_cast<std::size_t>(static_cast<std::int32_t>(code));
    if (static_cast<std::int32_t>(code) < 0 || index >= kErrorMessages.size()) {
        return "Unknown error.";
    }
    return kErrorMessages[index];
}

void stop_with_error(const Error& code) {
    Rcpp::stop(error_message(code));
}

void stop_with_name(const char* prefix, const std::string& name) {
    Rcpp::stop("%s", std::string(prefix) + name);
}

}  // namespace zentroval::r_interface
