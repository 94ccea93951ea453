// Turning a number of days into an expiry date: no overflow, never past the latest writable date.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "memory/store/memory_expiry.hpp"
#include "platform/date.hpp"

namespace orvek::memory {
namespace {

TEST(MemoryExpiryTest, DaysBecomeSecondsWithinTheWritableDates) {
    const double now = 1'700'000'000.5;
    const double latest = static_cast<double>(platform::maxISO8601Seconds);
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const auto lastFitting = static_cast<std::int64_t>((latest - now) / 86400);
    struct Row {
        std::optional<std::int64_t> days;
        std::optional<double> expiry;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {0, std::nullopt},
        {-5, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {1, now + 86400},
        {30, now + 30 * 86400.0},
        // The last day that still fits, and the first that does not.
        {lastFitting, now + static_cast<double>(lastFitting) * 86400},
        {lastFitting + 1, latest},
        {most / 86400 + 1, latest},  // days × 86400 would overflow 64 bits
        {most, latest},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.days ? std::to_string(*row.days) : "none");
        EXPECT_EQ(expiryAfterDays(now, row.days), row.expiry);
    }
}

}  // namespace
}  // namespace orvek::memory
