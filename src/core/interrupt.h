#pragma once

#include <cstdint>

namespace zentroval {

// Long loops report the work they have done; about every kInterruptPollWork
// units (a unit is roughly one step of an innermost loop, so a few
// milliseconds) the hook that the caller installed is asked whether the user
// wants the call stopped. Without a hook nothing is asked.

// Thrown out of a poll when the hook asks for a stop. It derives from no
// standard exception so that no handler for those can swallow it; every
// object of the interrupted call is destroyed on the way out.
struct Interrupted {};

// Returns true when the call is to stop. It must not throw or jump.
using InterruptHook = bool (*)();

// Installs a hook for the lifetime of the scope, then restores the previous one.
class InterruptHookScope {
public:
    explicit InterruptHookScope(InterruptHook hook);
    ~InterruptHookScope();
    InterruptHookScope(const InterruptHookScope&) = delete;
    InterruptHookScope& operator=(const InterruptHookScope&) = delete;

private:
    InterruptHook previous_;
};

inline constexpr std::uint64_t kInterruptPollWork = std::uint64_t{1} << 22;

namespace detail {
inline std::uint64_t work_since_interrupt_check = 0;
void check_interrupt_hook();
}  // namespace detail

// Counts `work` units; asks the hook once enough have gathered.
inline void poll_interrupt(std::uint64_t work = 1) {
    detail::work_since_interrupt_check += work;
    if (detail::work_since_interrupt_check >= kInterruptPollWork) {
        detail::check_interrupt_hook();
    }
}

}  // namespace zentroval
