#include "memory/store/memory_expiry.hpp"

#include <algorithm>
#include <cmath>

#include "platform/date.hpp"

namespace orvek::memory {

std::optional<double> expiryAfterDays(double now, std::optional<std::int64_t> days) {
    if (!days || *days < 1) return std::nullopt;
    constexpr double secondsPerDay = 86400.0;
    const double latest = static_cast<double>(platform::maxISO8601Seconds);
    const double expiry = now + static_cast<double>(*days) * secondsPerDay;
    // A NaN clock gives NaN here; it is held at the latest date too rather than stored as no expiry.
    if (!(expiry <= latest)) return latest;
    return expiry;
}

}  // namespace orvek::memory
