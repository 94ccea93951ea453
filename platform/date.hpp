#pragma once
// Dates as seconds since 1970 (UTC), and their ISO 8601 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::platform {

// Seconds since 1970-01-01T00:00:00Z on the system clock, with sub-second precision.
double nowSeconds();

// The earliest and latest instants the ISO 8601 writer can write (years 0001 to 9999).
inline constexpr std::int64_t minISO8601Seconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t maxISO8601Seconds = 253402300799;  // 9999-12-31T23:59:59Z

// "2026-12-31T08:51:40Z": UTC, whole seconds (the fraction is dropped towards the past). std::nullopt
// for a non-finite value or one outside years 0001 to 9999.
std::optional<std::string> formatISO8601(double secondsSince1970);

// Reads "YYYY-MM-DDTHH:MM:SSZ", with an optional fraction (".123") and a "Z" or "+HH:MM"/"-HH:MM"
// offset. std::nullopt for anything else.
std::optional<double> parseISO8601(std::string_view text);

}  // namespace orvek::platform
