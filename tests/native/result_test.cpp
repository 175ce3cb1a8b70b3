/*
 * Tests how take_value unpacks a result into a target: an error is returned and the target kept, a
 * value is moved in and the return is empty.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/result.h"

namespace zentroval {
namespace {

TEST(TakeValue, AnErrorComesBackAndLeavesTheTargetAlone) {
    // Starts non-empty so that clearing or overwriting it on failure would show.
    std::vector<double> value{7.0};
    const Check failed = take_value(Result<std::vector<double>>(Error::not_identified), value);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, Error::not_identified);
    EXPECT_EQ(value, std::vector<double>{7.0});
}

TEST(TakeValue, AValueIsMovedOutWithoutACopy) {
    // A move-only value proves that nothing is copied on the way out.
    auto owned = std::make_unique<int>(42);
    // The same address afterwards shows that the original allocation was handed over.
    const int* address = owned.get();
    Result<std::unique_ptr<int>> result(std::move(owned));
    std::unique_ptr<int> value;
    const Check failed = take_value(std::move(result), value);
    EXPECT_FALSE(failed.has_value());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value.get(), address);
    EXPECT_EQ(*value, 42);
}

}  // namespace
}  // namespace zentroval
