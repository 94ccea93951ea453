/*
 * Reads a 64-bit integer or a double from text, accepting it only when the whole text was consumed
 * and giving none otherwise.
 */
#include "platform/numbers.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <limits>
#include <string>

namespace orvek::platform {

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Checked after the sign is taken off, so a bare "+" or "-" is rejected as well.
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // The magnitude is read unsigned so that -9223372036854775808 fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // 18446744073709551616 is too big even for the unsigned type and stops here;
    // 9223372036854775808 passes and is judged by its sign below.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > maxMagnitude + 1) return std::nullopt;
        // The lowest value has no positive counterpart in the signed type, so it is returned
        // directly instead of being negated.
        return magnitude == maxMagnitude + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDecimalNumber(std::string_view text) {
    // strtod would skip leading white space, which is not part of a number here.
    if (text.empty()) return std::nullopt;
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
            return std::nullopt;
        default:
            break;
    }
    // Created on the first call that gets here and never freed; if that fails, later calls give
    // none too.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    const std::string copy(text);  // NUL-terminated; an embedded NUL ends the number early and fails below
    char* end = nullptr;
    const double value = ::strtod_l(copy.c_str(), &end, cLocale);
    // "1.5x" stops at the x, one byte short of the end, and is rejected.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace orvek::platform
