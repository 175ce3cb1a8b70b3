#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "core/checked_size.h"
#include "core/pairwise_observation.h"
#include "limited_memory.h"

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

TEST(CheckedSize, SumsThatWrapSixtyFourBitsThrowBadAlloc) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(checked_sum(top - 1, 1), top);
    EXPECT_EQ(checked_sum(0, top), top);
    EXPECT_THROW(checked_sum(top, 1), std::bad_alloc);
    EXPECT_THROW(checked_sum(top / 2 + 1, top / 2 + 1), std::bad_alloc);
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
    const int status = testing::run_with_memory_headroom(std::uint64_t{256} << 20, [] {
        int outcome = 0;
        try {
            require_memory(std::uint64_t{1} << 27, sizeof(double));
            outcome = 1;
        } catch (const std::bad_alloc&) {
        }
        try {
            require_memory(std::uint64_t{1} << 22, sizeof(double));
        } catch (const std::bad_alloc&) {
            outcome = 2;
        }
        return outcome;
    });
    // 1: 1 GB passed the limit; 2: 32 MB was refused; 3: no limit could be set.
    EXPECT_EQ(status, 0);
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
