#pragma once

#include <cstdint>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/checked_size.h"

namespace zentroval::testing {

// Runs body() in a child whose address space may grow by `headroom` bytes
// beyond what it has mapped, whatever the machine's memory would allow, and
// returns the child's exit status: body's value, 3 when no limit could be
// set, -1 when the child did not exit normally.
template <class Body>
int run_with_memory_headroom(std::uint64_t headroom, Body body) {
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        std::uint64_t mapped_pages = 0;
        rlimit limit{};
        if (!detail::read_proc_number("/proc/self/statm", "%llu", mapped_pages) ||
            getrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        limit.rlim_cur = mapped_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace zentroval::testing
