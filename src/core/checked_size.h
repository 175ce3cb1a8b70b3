#pragma once

#include <cstdint>
#include <limits>
#include <new>

#include <unistd.h>

namespace zentroval::detail {

// Tables that grow faster than the input (K^2 weights, rater pairs, cell
// lists) are sized here before they are made. A size that wraps 64 bits, or
// that exceeds the machine's physical memory, throws std::bad_alloc at once:
// the allocation would fail anyway, only later, after smaller ones had been
// made and filled. The R interface reports it as exhausted memory.

inline std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        throw std::bad_alloc();
    }
    return a * b;
}

inline void require_memory(std::uint64_t count, std::uint64_t element_bytes) {
    const std::uint64_t bytes = checked_product(count, element_bytes);
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_bytes = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_bytes > 0 &&
        bytes / static_cast<std::uint64_t>(page_bytes) > static_cast<std::uint64_t>(pages)) {
        throw std::bad_alloc();
    }
#endif
    (void)bytes;
}

}  // namespace zentroval::detail
