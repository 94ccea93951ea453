#pragma once
// Numbers read from text the same way whatever the process locale.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvek::platform {

// A whole number: an optional "+" or "-" and decimal digits only, nothing else (no white space, no
// fraction), within 64 bits.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// A floating-point number as strtod reads it in the C locale (signs, decimals, exponents, hexadecimal
// floats, inf, infinity and nan), and nothing else: no leading white space, no trailing bytes. A number
// beyond the double range reads as the infinity (or zero) it rounds to.
std::optional<double> parseDecimalNumber(std::string_view text);

}  // namespace orvek::platform
