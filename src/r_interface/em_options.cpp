/*
 * Builds the options of the likelihood methods from an R list by walking a table of keys, each
 * with a small reader that converts one element and stores it in one field. Fields start at the
 * defaults of EmOptions, and a conversion failure or an unknown model word ends the call at that
 * key.
 */
#include "r_interface/em_options.h"

#include <cstdint>
#include <string>

#include "r_interface/messages.h"
#include "r_interface/numeric_arguments.h"
#include "r_interface/string_arguments.h"

namespace zentroval::r_interface {

namespace {

struct ModelWord {
    const char* name;
    std::int32_t value;
};

// Several spellings may share one value, so both the underscore and the hyphen form select
// variance components.
constexpr ModelWord kCovarianceWords[] = {
    {"saturated", CovarianceModel::saturated},
    {"variance_components", CovarianceModel::variance_components},
    {"variance-components", CovarianceModel::variance_components},
};

constexpr ModelWord kMeanWords[] = {
    {"free", MeanModel::free},
    {"equal", MeanModel::common},
    {"common", MeanModel::common},
};

template <std::size_t N>
std::int32_t read_model(SEXP element, const ModelWord (&words)[N], const char* unknown) {
    return find_named_or_stop(words, utf8_argument(element), unknown).value;
}

// A number from the control list, coerced as the wrappers coerce their
// arguments (see numeric_arguments.h).
double read_double(SEXP x) {
    // RObject keeps the coerced value protected from R's garbage collector while it is read.
    const Rcpp::RObject value(coerced_argument(x, REALSXP));
    return Rcpp::as<double>(value);
}

int read_int(SEXP x) {
    const Rcpp::RObject value(coerced_argument(x, INTSXP));
    return Rcpp::as<int>(value);
}

struct ControlKey {
    const char* key;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*read)(SEXP element, EmOptions& options);
};

// Looked up in this order; an absent key leaves its field unchanged.
constexpr ControlKey kControlKeys[] = {
    {"tol", [](SEXP x, EmOptions& o) { o.tol = read_double(x); }},
    {"max_iter", [](SEXP x, EmOptions& o) { o.max_iter = read_int(x); }},
    {"prune_tol", [](SEXP x, EmOptions& o) { o.prune_tol = read_double(x); }},
    {"start_alpha", [](SEXP x, EmOptions& o) { o.start_alpha = read_double(x); }},
    {"info_rcond", [](SEXP x, EmOptions& o) { o.info_rcond = read_double(x); }},
    {"flatten", [](SEXP x, EmOptions& o) { o.flatten = read_double(x); }},
    {"covariance",
     [](SEXP x, EmOptions& o) {
         o.covariance = read_model(x, kCovarianceWords, message::unknown_covariance);
     }},
    {"mean", [](SEXP x, EmOptions& o) { o.mean = read_model(x, kMeanWords, message::unknown_mean); }},
};

}  // namespace

EmOptions parse_em_options(const Rcpp::List& control) {
    EmOptions options;
    const SEXP names = Rf_getAttrib(control, R_NamesSymbol);
    // A list without names, including an empty one, has nothing to look up and yields the
    // defaults.
    if (Rf_isNull(names)) {
        return options;
    }
    const R_xlen_t size = Rf_xlength(control);
    // The table drives the outer loop, so names that are not keys are ignored, and with both a bad
    // covariance and a bad mean the covariance is reported.
    for (const auto& entry : kControlKeys) {
        for (R_xlen_t i = 0; i < size; ++i) {
            if (std::string(CHAR(STRING_ELT(names, i))) == entry.key) {
                entry.read(VECTOR_ELT(control, i), options);
                // The first match wins: list(tol = 1e-6, tol = 1e-3) gives 1e-6.
                break;
            }
        }
    }
    return options;
}

}  // namespace zentroval::r_interface
