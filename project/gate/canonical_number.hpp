#pragma once
// The one text of a JSON number's value, so that two peers that write the same number differently (2.50
// and 2.5, 1e2 and 100, a 30-digit integer and its exponent form) are known to mean the same number.
// Worked out with exact decimal arithmetic on the written digits, never through a double.

#include <optional>
#include <string>
#include <string_view>

namespace orvek::project {

// The canonical text of a JSON number text (RFC 8259 grammar, nothing around it); std::nullopt for any
// other text. Equal values give equal texts, and the text is itself a JSON number of that value:
// - an integer with at most 64 trailing zeros is written in full: "7", "-3", "100",
//   "123456789012345678901234567890"; zero is "0" whatever its sign;
// - any other value with at most 64 zeros between the decimal point and its first digit is written as a
//   decimal fraction without trailing zeros: "2.5", "-0.005";
// - every other value in exponent form, one digit before the point: "1e65", "1.5e-70".
std::optional<std::string> canonicalNumberText(std::string_view number);

}  // namespace orvek::project
