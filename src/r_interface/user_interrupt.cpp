/*
 * Runs R's interrupt check under R_ToplevelExec, which returns FALSE when the callback jumped, and
 * reports that as true.
 */
#include "r_interface/user_interrupt.h"

#include <Rinternals.h>
#include <R_ext/Utils.h>

namespace zentroval::r_interface {

namespace {

void check_user_interrupt(void*) {
    R_CheckUserInterrupt();
}

}  // namespace

bool user_interrupt_pending() {
    return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE;
}

}  // namespace zentroval::r_interface
