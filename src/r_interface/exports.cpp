// The .Call wrappers and their registration, in the form Rcpp's attribute
// compiler writes them.

#include <Rcpp.h>

#include "r_interface/messages.h"
#include "r_interface/numeric_arguments.h"
#include "r_interface/string_arguments.h"

using namespace Rcpp;

#ifdef RCPP_USE_GLOBAL_ROSTREAM
// With this macro set, Rcpp's stream references are bound to package-wide streams, so that all
// source files write through the same Rcout and Rcerr instead of each having its own.
Rcpp::Rostream<true>& Rcpp::Rcout = Rcpp::Rcpp_cout_get();
Rcpp::Rostream<false>& Rcpp::Rcerr = Rcpp::Rcpp_cerr_get();
#endif

// rcpp_kappa_raw
Rcpp::List rcpp_kappa_raw(const Rcpp::IntegerMatrix& ratings, std::string method, std::string weight_type, Rcpp::Nullable<Rcpp::NumericVector> values, Rcpp::List control, Rcpp::Nullable<Rcpp::IntegerVector> categories);
// .Call passes its arguments by position, so the order of the SEXP parameters here has to match
// the R caller. RcppExport gives the wrapper C linkage, which keeps its symbol name unmangled. The
// six parameters must agree with the 6 in this wrapper's CallEntries row. The notes inside this
// wrapper hold for the others too, which differ in their arguments and in the routine they call.
RcppExport SEXP _zentroval_rcpp_kappa_raw(SEXP ratingsSEXP, SEXP methodSEXP, SEXP weight_typeSEXP, SEXP valuesSEXP, SEXP controlSEXP, SEXP categoriesSEXP) {
// Opens the try block that END_RCPP closes. Argument conversion and the call both sit inside it,
// because a C++ exception must not unwind through R's own C code.
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // Loads R's random-number state and writes it back on destruction. It is declared after
    // rcpp_result_gen and therefore destroyed before it, so the result is still protected from
    // garbage collection while the write-back, which can allocate in R, is running.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Rcpp matrices are handles on R memory, not deep copies, so code that wrote through this one
    // could change the caller's object.
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< std::string >::type method(methodSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    // Nullable lets NULL travel on to the routine, which can then tell an absent argument from a
    // supplied vector.
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type values(valuesSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type control(controlSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::IntegerVector> >::type categories(categoriesSEXP);
    // The lambda captures the arguments by reference, which works because within_memory calls it
    // before returning and does not store it. The interrupt hook is thus in place for the whole
    // routine, including its final conversion to an R list. Exhausted memory and interrupts are
    // translated there; other exceptions pass through to END_RCPP.
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_raw(ratings, method, weight_type, values, control, categories); }));
    // The conversion to a plain SEXP happens before the locals are destroyed.
    return rcpp_result_gen;
// Turns whatever left the try block into its R counterpart: an error from Rcpp::stop into an R
// error, InterruptedException into R's interrupt, and an R jump held by unwindProtect into the
// continued jump. By then the objects inside the block have been destroyed.
END_RCPP
}

// rcpp_kappa_delete_one
Rcpp::List rcpp_kappa_delete_one(const Rcpp::IntegerMatrix& ratings, std::string weight_type, Rcpp::Nullable<Rcpp::NumericVector> values, Rcpp::Nullable<Rcpp::IntegerVector> categories);
// No method and no control list: the routine behind this wrapper calls one fixed estimator and
// reads no options. Its row in CallEntries therefore says 4.
RcppExport SEXP _zentroval_rcpp_kappa_delete_one(SEXP ratingsSEXP, SEXP weight_typeSEXP, SEXP valuesSEXP, SEXP categoriesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type values(valuesSEXP);
    // Passed on as NULL when the caller declares no categories; the routine leaves that case to
    // prepare_categorical_labels.
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::IntegerVector> >::type categories(categoriesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_delete_one(ratings, weight_type, values, categories); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_fiml_multi
Rcpp::List rcpp_kappa_fiml_multi(const Rcpp::IntegerMatrix& ratings, Rcpp::CharacterVector weight_types, Rcpp::Nullable<Rcpp::NumericVector> values, Rcpp::List control, Rcpp::Nullable<Rcpp::IntegerVector> categories);
// Like the rcpp_kappa_raw wrapper without its method argument, and with a vector of weight words
// in place of one. The order is ratings, weight_types, values, control, categories, so control is
// not last.
RcppExport SEXP _zentroval_rcpp_kappa_fiml_multi(SEXP ratingsSEXP, SEXP weight_typesSEXP, SEXP valuesSEXP, SEXP controlSEXP, SEXP categoriesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type ratings(ratingsSEXP);
    // A CharacterVector can carry several words in one call. Its elements stay R strings here,
    // whereas the std::string parameters of the other wrappers become C++ strings.
    Rcpp::traits::input_parameter< Rcpp::CharacterVector >::type weight_types(weight_typesSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type values(valuesSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type control(controlSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::IntegerVector> >::type categories(categoriesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_fiml_multi(ratings, weight_types, values, control, categories); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_fiml_counts
Rcpp::List rcpp_kappa_fiml_counts(const Rcpp::IntegerMatrix& counts, std::string weight_type, Rcpp::Nullable<Rcpp::NumericVector> values, int m, Rcpp::List control);
// m stands between values and control. R sees only five SEXP values, so a changed order on one
// side alone would not be caught by the argument count.
RcppExport SEXP _zentroval_rcpp_kappa_fiml_counts(SEXP countsSEXP, SEXP weight_typeSEXP, SEXP valuesSEXP, SEXP mSEXP, SEXP controlSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type counts(countsSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type values(valuesSEXP);
    // The routine hands m to the likelihood estimator unchanged, with no range check on the way.
    Rcpp::traits::input_parameter< int >::type m(mSEXP);
    // The list stays an R object until parse_em_options reads it inside the call, so a bad element
    // also stops within this try block.
    Rcpp::traits::input_parameter< Rcpp::List >::type control(controlSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_fiml_counts(counts, weight_type, values, m, control); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_quadratic
Rcpp::List rcpp_kappa_quadratic(const Rcpp::NumericMatrix& ratings, Rcpp::NumericVector scale_values);
// The ratings are a NumericMatrix here, so they arrive as doubles rather than as integer codes,
// and no weight word goes with them.
RcppExport SEXP _zentroval_rcpp_kappa_quadratic(SEXP ratingsSEXP, SEXP scale_valuesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    // Not Nullable, unlike the argument of the same name in rcpp_kappa_quadratic_fiml, so the
    // value has to convert to a numeric vector.
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type scale_values(scale_valuesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_quadratic(ratings, scale_values); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_quadratic_fiml
Rcpp::List rcpp_kappa_quadratic_fiml(const Rcpp::NumericMatrix& ratings, Rcpp::Nullable<Rcpp::NumericVector> scale_values, Rcpp::List control);
// Adds a control list to the arguments of rcpp_kappa_quadratic, which makes three in its
// CallEntries row against two there.
RcppExport SEXP _zentroval_rcpp_kappa_quadratic_fiml(SEXP ratingsSEXP, SEXP scale_valuesSEXP, SEXP controlSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    // NULL is accepted here and reaches the routine as such.
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type scale_values(scale_valuesSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type control(controlSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_quadratic_fiml(ratings, scale_values, control); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_counts
Rcpp::List rcpp_kappa_counts(const Rcpp::IntegerMatrix& counts, std::string weight_type, Rcpp::Nullable<Rcpp::NumericVector> values);
// The first three arguments match those of rcpp_kappa_fiml_counts; m and control are absent
// because the routine has no use for them.
RcppExport SEXP _zentroval_rcpp_kappa_counts(SEXP countsSEXP, SEXP weight_typeSEXP, SEXP valuesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // The row count of this matrix also fixes the number of rows of the psi matrix that the
    // routine allocates.
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type counts(countsSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type values(valuesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_counts(counts, weight_type, values); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_counts_delete_one
Rcpp::List rcpp_kappa_counts_delete_one(const Rcpp::IntegerMatrix& counts, std::string weight_type, Rcpp::Nullable<Rcpp::NumericVector> values);
// Takes exactly the arguments of rcpp_kappa_counts. Since the two wrappers have the same type, the
// compiler would not notice if their pointers were swapped in CallEntries; name and pointer have
// to be matched by eye.
RcppExport SEXP _zentroval_rcpp_kappa_counts_delete_one(SEXP countsSEXP, SEXP weight_typeSEXP, SEXP valuesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type counts(countsSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    Rcpp::traits::input_parameter< Rcpp::Nullable<Rcpp::NumericVector> >::type values(valuesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_counts_delete_one(counts, weight_type, values); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_continuous
Rcpp::List rcpp_kappa_continuous(const Rcpp::NumericMatrix& ratings, std::string method, std::string weight_type);
// method and weight_type are both strings, so exchanging them in the call below would still
// compile. The order must stay the same in the prototype, the wrapper and the R caller.
RcppExport SEXP _zentroval_rcpp_kappa_continuous(SEXP ratingsSEXP, SEXP methodSEXP, SEXP weight_typeSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< std::string >::type method(methodSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_continuous(ratings, method, weight_type); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_continuous_delete_one
Rcpp::List rcpp_kappa_continuous_delete_one(const Rcpp::NumericMatrix& ratings, std::string weight_type);
// Has no method argument, as the routine runs only the delete-one estimator. There is no values
// argument either: the scale comes from the ratings themselves.
RcppExport SEXP _zentroval_rcpp_kappa_continuous_delete_one(SEXP ratingsSEXP, SEXP weight_typeSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< std::string >::type weight_type(weight_typeSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_continuous_delete_one(ratings, weight_type); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_vector
Rcpp::List rcpp_kappa_vector(const Rcpp::NumericMatrix& ratings, int components, std::string method, std::string loss, Rcpp::NumericVector weights);
// Holds two integers' worth of risk fewer than the g-wise wrappers, but method and loss are both
// strings and must keep this order. The loss word takes the place that weight_type has elsewhere,
// and weights is numeric.
RcppExport SEXP _zentroval_rcpp_kappa_vector(SEXP ratingsSEXP, SEXP componentsSEXP, SEXP methodSEXP, SEXP lossSEXP, SEXP weightsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< int >::type components(componentsSEXP);
    Rcpp::traits::input_parameter< std::string >::type method(methodSEXP);
    Rcpp::traits::input_parameter< std::string >::type loss(lossSEXP);
    // A plain NumericVector, so an argument is required; there is no NULL case as with values in
    // the categorical wrappers.
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type weights(weightsSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_vector(ratings, components, method, loss, weights); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_vector_quadratic_fiml
Rcpp::List rcpp_kappa_vector_quadratic_fiml(const Rcpp::NumericMatrix& ratings, int components, const Rcpp::NumericMatrix& weight_matrix, Rcpp::List control, Rcpp::NumericVector ranges);
// Five arguments, with control fourth and ranges last. Both matrices are passed by const
// reference, and ratings comes first.
RcppExport SEXP _zentroval_rcpp_kappa_vector_quadratic_fiml(SEXP ratingsSEXP, SEXP componentsSEXP, SEXP weight_matrixSEXP, SEXP controlSEXP, SEXP rangesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< int >::type components(componentsSEXP);
    // A second matrix beside the ratings, where rcpp_kappa_vector takes a numeric vector of
    // weights.
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type weight_matrix(weight_matrixSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type control(controlSEXP);
    Rcpp::traits::input_parameter< Rcpp::NumericVector >::type ranges(rangesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_vector_quadratic_fiml(ratings, components, weight_matrix, control, ranges); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_gwise_categorical
Rcpp::List rcpp_kappa_gwise_categorical(const Rcpp::IntegerMatrix& codes, std::string distance, std::string method, int g, int max_tuples, Rcpp::List control);
// g and max_tuples are both int, as distance and method are both strings, so a swap within either
// pair would compile unnoticed.
RcppExport SEXP _zentroval_rcpp_kappa_gwise_categorical(SEXP codesSEXP, SEXP distanceSEXP, SEXP methodSEXP, SEXP gSEXP, SEXP max_tuplesSEXP, SEXP controlSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // The routine reads both NA and -1 in this matrix as a missing rating and stops on other
    // negative codes.
    Rcpp::traits::input_parameter< const Rcpp::IntegerMatrix& >::type codes(codesSEXP);
    Rcpp::traits::input_parameter< std::string >::type distance(distanceSEXP);
    Rcpp::traits::input_parameter< std::string >::type method(methodSEXP);
    Rcpp::traits::input_parameter< int >::type g(gSEXP);
    // Arrives as an int and is widened to 64 bits only inside the routine, so a limit passed from
    // R cannot exceed 2147483647.
    Rcpp::traits::input_parameter< int >::type max_tuples(max_tuplesSEXP);
    Rcpp::traits::input_parameter< Rcpp::List >::type control(controlSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_gwise_categorical(codes, distance, method, g, max_tuples, control); }));
    return rcpp_result_gen;
END_RCPP
}

// rcpp_kappa_gwise_continuous
Rcpp::List rcpp_kappa_gwise_continuous(const Rcpp::NumericMatrix& ratings, std::string distance, std::string method, int g, int max_tuples);
// One argument fewer than the categorical wrapper: the continuous methods are "complete" and
// "ipw", and neither reads a control list.
RcppExport SEXP _zentroval_rcpp_kappa_gwise_continuous(SEXP ratingsSEXP, SEXP distanceSEXP, SEXP methodSEXP, SEXP gSEXP, SEXP max_tuplesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type ratings(ratingsSEXP);
    Rcpp::traits::input_parameter< std::string >::type distance(distanceSEXP);
    Rcpp::traits::input_parameter< std::string >::type method(methodSEXP);
    Rcpp::traits::input_parameter< int >::type g(gSEXP);
    Rcpp::traits::input_parameter< int >::type max_tuples(max_tuplesSEXP);
    rcpp_result_gen = Rcpp::wrap(zentroval::r_interface::within_memory(
        [&] { return rcpp_kappa_gwise_continuous(ratings, distance, method, g, max_tuples); }));
    return rcpp_result_gen;
END_RCPP
}

// Each row gives the name R looks up, the wrapper cast to R's generic function pointer, and the
// number of arguments. The cast discards the signature, so the compiler cannot check the count,
// but R compares it with each .Call: rcpp_kappa_raw has six SEXP parameters and a 6. A new routine
// needs a prototype, a wrapper and a row. The null row ends the table, as R is given no length.
static const R_CallMethodDef CallEntries[] = {
    {"_zentroval_rcpp_kappa_raw", (DL_FUNC) &_zentroval_rcpp_kappa_raw, 6},
    {"_zentroval_rcpp_kappa_delete_one", (DL_FUNC) &_zentroval_rcpp_kappa_delete_one, 4},
    {"_zentroval_rcpp_kappa_fiml_multi", (DL_FUNC) &_zentroval_rcpp_kappa_fiml_multi, 5},
    {"_zentroval_rcpp_kappa_fiml_counts", (DL_FUNC) &_zentroval_rcpp_kappa_fiml_counts, 5},
    {"_zentroval_rcpp_kappa_quadratic", (DL_FUNC) &_zentroval_rcpp_kappa_quadratic, 2},
    {"_zentroval_rcpp_kappa_quadratic_fiml", (DL_FUNC) &_zentroval_rcpp_kappa_quadratic_fiml, 3},
    {"_zentroval_rcpp_kappa_counts", (DL_FUNC) &_zentroval_rcpp_kappa_counts, 3},
    {"_zentroval_rcpp_kappa_counts_delete_one", (DL_FUNC) &_zentroval_rcpp_kappa_counts_delete_one, 3},
    {"_zentroval_rcpp_kappa_continuous", (DL_FUNC) &_zentroval_rcpp_kappa_continuous, 3},
    {"_zentroval_rcpp_kappa_continuous_delete_one", (DL_FUNC) &_zentroval_rcpp_kappa_continuous_delete_one, 2},
    {"_zentroval_rcpp_kappa_vector", (DL_FUNC) &_zentroval_rcpp_kappa_vector, 5},
    {"_zentroval_rcpp_kappa_vector_quadratic_fiml", (DL_FUNC) &_zentroval_rcpp_kappa_vector_quadratic_fiml, 5},
    {"_zentroval_rcpp_kappa_gwise_categorical", (DL_FUNC) &_zentroval_rcpp_kappa_gwise_categorical, 6},
    {"_zentroval_rcpp_kappa_gwise_continuous", (DL_FUNC) &_zentroval_rcpp_kappa_gwise_continuous, 5},
    {NULL, NULL, 0}
};

// Called by R_init_zentroval when R loads the library.
void register_zentroval_routines(DllInfo *dll) {
    // The four tables are for .C, .Call, .Fortran and .External, in that order; only .Call has
    // entries.
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    // Turns off the search for unregistered symbols in this library, so a wrapper without a
    // registered row is not found by its name string.
    R_useDynamicSymbols(dll, FALSE);
}
