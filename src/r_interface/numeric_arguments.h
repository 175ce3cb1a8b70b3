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

}  // namespace zentroval::r_interface
