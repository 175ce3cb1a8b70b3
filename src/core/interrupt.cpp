/*
 * Holds the one installed hook and asks it when a poll falls due; scopes must end in reverse
 * order, as each restores its predecessor.
 */
#include "core/interrupt.h"

namespace zentroval {

namespace {
InterruptHook installed_hook = nullptr;
}  // namespace

InterruptHookScope::InterruptHookScope(InterruptHook hook) : previous_(installed_hook) {
    installed_hook = hook;
    detail::work_since_interrupt_check = 0;
}

InterruptHookScope::~InterruptHookScope() {
    installed_hook = previous_;
}

namespace detail {

void check_interrupt_hook() {
    // Reset before the throw, so counting restarts from zero afterwards.
    work_since_interrupt_check = 0;
    if (installed_hook != nullptr && installed_hook()) {
        throw Interrupted{};
    }
}

}  // namespace detail

}  // namespace zentroval
