/*
 * Hands back a vector that already has the requested type, or one of a kind it does not coerce,
 * untouched, so only a real conversion enters R's unwind protection.
 */
#include "r_interface/numeric_arguments.h"

namespace zentroval::r_interface {

SEXP coerced_argument(SEXP x, SEXPTYPE type) {
    switch (TYPEOF(x)) {
        case LGLSXP:
        case INTSXP:
        case REALSXP:
        case CPLXSXP:
        case RAWSXP:
            break;
        default:
            return x;
    }
    if (TYPEOF(x) == type) {
        return x;
    }
    return Rcpp::unwindProtect([x, type] { return Rf_coerceVector(x, type); });
}

}  // namespace zentroval::r_interface
