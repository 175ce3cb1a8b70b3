// Entry point that R calls right after loading the shared library. R requires
// compiled sources at the top of src/; the routines themselves live in the
// subsystem folders.

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

void register_zentroval_routines(DllInfo* dll);

extern "C" void R_init_zentroval(DllInfo* dll) {
    register_zentroval_routines(dll);
}
