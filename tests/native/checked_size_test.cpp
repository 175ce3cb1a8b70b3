#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/checked_size.h"
#include "core/pairwise_observation.h"

namespace zentroval::detail {
namespace {

TEST(CheckedSize, ProductsThatWrapSixtyFourBitsThrowBadAlloc) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(checked_product(0, top), 0u);
    EXPECT_EQ(checked_product(top, 1), top);
    EXPECT_EQ(checked_product(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1),
              top - ((std::uint64_t{1} << 32) - 1));
    EXPECT_THROW(checked_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::bad_alloc);
    EXPECT_THROW(checked_product(3, top / 2), std::bad_alloc);
}

TEST(CheckedSize, TablesBeyondAnyMemoryThrowBeforeTheyAreMade) {
    EXPECT_NO_THROW(require_memory(1000, sizeof(double)));
    // 2^60 bytes: more than any machine this runs on.
    EXPECT_THROW(require_memory(std::uint64_t{1} << 57, sizeof(double)), std::bad_alloc);
    EXPECT_THROW(require_memory(std::uint64_t{1} << 62, sizeof(double)), std::bad_alloc);
}

TEST(CheckedSize, TablesBeyondTheAddressSpaceLimitThrowBeforeTheyAreMade) {
    // A child lowers its own limit to 256 MB beyond what it has mapped; the
    // machine's memory would allow far more.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint64_t mapped_pages = 0;
        rlimit limit{};
        if (!read_proc_number("/proc/self/statm", "%llu", mapped_pages) ||
            getrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        limit.rlim_cur = mapped_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) +
                         (std::uint64_t{256} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        int status = 0;
        try {
            require_memory(std::uint64_t{1} << 27, sizeof(double));
            status = 1;
        } catch (const std::bad_alloc&) {
        }
        try {
            require_memory(std::uint64_t{1} << 22, sizeof(double));
        } catch (const std::bad_alloc&) {
            status = 2;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: 1 GB passed the limit; 2: 32 MB was refused; 3: no limit could be set.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CheckedSize, RaterPairsOfTheWidestMatrixAreSizedWithoutOverflow) {
    // No subjects and 2^31 - 1 raters: R (R + 1) / 2 pairs are counted in 64
    // bits and refused, not wrapped.
    const auto never = [](std::ptrdiff_t, int) { return false; };
    EXPECT_THROW(require_pairwise_observation(0, std::numeric_limits<int>::max(), never), std::bad_alloc);
    EXPECT_THROW(require_pairwise_observation(0, 1 << 20, never), std::bad_alloc);
    EXPECT_EQ(require_pairwise_observation(0, 3, never), Error::not_identified);
}

}  // namespace
}  // namespace zentroval::detail
