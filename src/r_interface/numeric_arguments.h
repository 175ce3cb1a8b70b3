#pragma once

#include <Rcpp.h>

namespace zentroval::r_interface {

// An argument of a vector type that R coerces to `type` (logical, integer,
// double, complex or raw), coerced by R under unwind protection. The binding
// library would coerce it the same way, but a coercion warning that
// options(warn = 2) turns into an error would then jump over the call's C++
// frames. Any other argument comes back as it is, for the converter to refuse
// with its own message. The caller protects the result at once.
SEXP coerced_argument(SEXP x, SEXPTYPE type);

// The wrappers' conversion of their numeric arguments: coerced first, as
// above, then converted by the binding library, which then coerces nothing.
template <class T, SEXPTYPE Type>
class CoercedArgument {
public:
    explicit CoercedArgument(SEXP x) : coerced_(coerced_argument(x, Type)), value_(Rcpp::as<T>(coerced_)) {}

    operator const T&() const { return value_; }

private:
    Rcpp::RObject coerced_;
    T value_;
};

// A nullable argument, which the wrappers pass on as it came, converted by
// the same rule where the interface reads it.
template <int Type>
Rcpp::Vector<Type> coerced_vector(SEXP x) {
    return CoercedArgument<Rcpp::Vector<Type>, Type>(x);
}

}  // namespace zentroval::r_interface

namespace Rcpp::traits {

template <>
struct input_parameter<const Rcpp::IntegerMatrix&> {
    typedef zentroval::r_interface::CoercedArgument<Rcpp::IntegerMatrix, INTSXP> type;
};

template <>
struct input_parameter<const Rcpp::NumericMatrix&> {
    typedef zentroval::r_interface::CoercedArgument<Rcpp::NumericMatrix, REALSXP> type;
};

template <>
struct input_parameter<Rcpp::NumericVector> {
    typedef zentroval::r_interface::CoercedArgument<Rcpp::NumericVector, REALSXP> type;
};

template <>
struct input_parameter<int> {
    typedef zentroval::r_interface::CoercedArgument<int, INTSXP> type;
};

}  // namespace Rcpp::traits
