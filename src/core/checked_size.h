#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

namespace zentroval::detail {

// Tables that grow faster than the input (K^2 weights, rater pairs, cell
// lists, information matrices) are sized here before they are made. A size
// that wraps 64 bits, or that exceeds what the process can still obtain,
// throws std::bad_alloc at once: the allocation would fail anyway, or wake
// the system's out-of-memory killer, only later, after smaller ones had been
// made and filled. The R interface reports it as exhausted memory.

inline std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        throw std::bad_alloc();
    }
    return a * b;
}

inline std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        throw std::bad_alloc();
    }
    return a + b;
}

// Reads into value the number of the first line of a /proc file that
// matches format; false when none does.
inline bool read_proc_number(const char* path, const char* format, std::uint64_t& value) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    char line[256];
    bool found = false;
    unsigned long long number = 0;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        found = std::sscanf(line, format, &number) == 1;
    }
    std::fclose(file);
    value = number;
    return found;
}

// Bytes this process can still obtain: the smaller of what its address-space
// limit leaves beside what it has mapped, and what the machine has available
// (physical memory where the kernel does not say).
inline std::uint64_t obtainable_bytes() {
    std::uint64_t obtainable = std::numeric_limits<std::uint64_t>::max();
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
    rlimit limit{};
    std::uint64_t mapped_pages = 0;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        read_proc_number("/proc/self/statm", "%llu", mapped_pages)) {
        const std::uint64_t mapped = mapped_pages * page;
        obtainable = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
    }
    std::uint64_t available_kb = 0;
    if (read_proc_number("/proc/meminfo", "MemAvailable: %llu kB", available_kb)) {
        obtainable = std::min(obtainable, available_kb * 1024);
    } else {
#if defined(_SC_PHYS_PAGES)
        const long pages = sysconf(_SC_PHYS_PAGES);
        if (pages > 0) {
            obtainable = std::min(obtainable, static_cast<std::uint64_t>(pages) * page);
        }
#endif
    }
    return obtainable;
}

inline void require_memory(std::uint64_t count, std::uint64_t element_bytes) {
    // Small tables are left to the allocator: reading what is left costs more
    // than making them.
    constexpr std::uint64_t kAlwaysObtainable = std::uint64_t{16} << 20;
    const std::uint64_t bytes = checked_product(count, element_bytes);
    if (bytes > kAlwaysObtainable && bytes > obtainable_bytes()) {
        throw std::bad_alloc();
    }
}

}  // namespace zentroval::detail
