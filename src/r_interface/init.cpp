/*
 * Runs when R loads the library; R finds the hook by its C name.
 */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

static const R_CallMethodDef CallEntries[] = {
    {NULL, NULL, 0}};

extern "C" void R_init_zentroval(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
