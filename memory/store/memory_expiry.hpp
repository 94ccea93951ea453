#pragma once
// When a memory made now should expire, given a number of days of 86,400 seconds. Day counts come from the
// user's settings and the agent's arguments with no upper bound, so the sum is taken in floating point
// (no integer overflow) and held at the latest instant that dates can be written as.

#include <cstdint>
#include <optional>

namespace orvek::memory {

// std::nullopt for no days or fewer than one day.
std::optional<double> expiryAfterDays(double now, std::optional<std::int64_t> days);

}  // namespace orvek::memory
