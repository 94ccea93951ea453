#include "memory/mcp/tool_arguments.hpp"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace orvek::memory {

namespace json = orvek::platform;

ToolArguments::ToolArguments(Json arguments)
    : arguments_(arguments.is_object() ? std::move(arguments) : Json::object()) {}

const Json* ToolArguments::member(std::string_view name) const {
    const Json* value = json::jsonMember(arguments_, name);
    if (value == nullptr || value->is_null()) return nullptr;
    return value;
}

std::optional<std::string> ToolArguments::string(std::string_view name) const {
    const Json* value = member(name);
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = json::jsonString(*value)) return *text;
    throw ToolInputError(std::string(name) + " must be a string");
}

std::optional<std::int64_t> ToolArguments::int_(std::string_view name) const {
    const Json* value = member(name);
    if (value == nullptr) return std::nullopt;
    if (auto whole = json::jsonInt64(*value)) return whole;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // 2^63 itself is outside the range; every double below it and at or above -2^63 converts exactly.
        constexpr double limit = 9223372036854775808.0;
        if (std::isfinite(number) && number == std::trunc(number) && number >= -limit && number < limit) {
            return static_cast<std::int64_t>(number);
        }
    } else if (const std::string* text = json::jsonString(*value)) {
        if (auto parsed = parseDecimalInteger(*text)) return parsed;
    }
    throw ToolInputError(std::string(name) + " must be an integer");
}

std::optional<double> ToolArguments::double_(std::string_view name) const {
    const Json* value = member(name);
    if (value == nullptr) return std::nullopt;
    if (auto number = json::jsonNumber(*value)) return number;
    if (const std::string* text = json::jsonString(*value)) {
        if (auto parsed = parseCLocaleDouble(*text)) return parsed;
    }
    throw ToolInputError(std::string(name) + " must be a number");
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read the magnitude as unsigned so that -9223372036854775808 fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > maxMagnitude + 1) return std::nullopt;
        return magnitude == maxMagnitude + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseCLocaleDouble(std::string_view text) {
    // strtod in the C locale, whatever the process locale; it would skip leading white space, which is not
    // part of a number here. A number beyond the double range reads as the infinity (or zero) it rounds to,
    // and the caller's range checks decide what to make of it.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    const std::string copy(text);  // NUL-terminated; an embedded NUL ends the number early and fails below
    char* end = nullptr;
    const double value = ::strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace orvek::memory
