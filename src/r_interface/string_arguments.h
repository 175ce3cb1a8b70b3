#pragma once

#include <Rcpp.h>

#include <string>

#include "r_interface/messages.h"

namespace zentroval::r_interface {

// A string argument checked and refused exactly as the binding library does,
// then handed on as UTF-8, so that names echoed in messages are the words the
// caller passed, whatever their declared encoding.
inline std::string utf8_argument(SEXP x) {
    Rcpp::as<std::string>(x);
    return utf8_word(TYPEOF(x) == CHARSXP ? x : STRING_ELT(x, 0));
}

// The wrappers' conversion of their string arguments.
class Utf8Argument {
public:
    explicit Utf8Argument(SEXP x) : x_(x) {}

    operator std::string() const { return utf8_argument(x_); }

private:
    SEXP x_;
};

}  // namespace zentroval::r_interface

namespace Rcpp::traits {

template <>
struct input_parameter<std::string> {
    typedef zentroval::r_interface::Utf8Argument type;
};

}  // namespace Rcpp::traits
