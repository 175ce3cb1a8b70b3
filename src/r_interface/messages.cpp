/*
 * Supplies the text for errors that reach R: a fixed message for each error code, or a prefix
 * joined to the caller's word. Words are first brought into printable UTF-8, with "bytes" strings
 * escaped by hand.
 */
#include "r_interface/messages.h"

#include <array>
#include <cstdio>

namespace zentroval::r_interface {

namespace {

// The position is the numeric value of the error code, so the order must follow the codes. The
// last three literals join into one entry, the eighth.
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

// Every byte above ASCII written as \xNN, as R prints raw bytes.
std::string escape_bytes(const char* text) {
    std::string out;
    for (; *text != '\0'; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        if (byte < 0x80) {
            out += *text;
        } else {
            // Room for a backslash, x, two hex digits and the terminator: byte 0xE9 becomes \xe9.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

std::string utf8_word(SEXP string_element) {
    // Checked first because R refuses to translate strings marked as bytes.
    if (Rf_getCharCE(string_element) == CE_BYTES) {
        return escape_bytes(CHAR(string_element));
    }
    // R's translation writes bytes that are not valid text as <xx>; it
    // allocates through R, which may jump on failure.
    const char* translated = nullptr;
    // Turns an R jump into a C++ exception, so that destructors still run.
    Rcpp::unwindProtect([&] {
        translated = Rf_translateCharUTF8(string_element);
        return R_NilValue;
    });
    return translated;
}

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
