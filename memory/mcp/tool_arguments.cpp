/*
 * Reads typed values out of one JSON object of tool arguments. Each accessor first asks member()
 * for the value, returns std::nullopt when there is none, then tries the JSON kinds it accepts in
 * turn and throws ToolInputError when none fits. Numbers given as text go through the two free
 * parsing functions at the end.
 */
#include "memory/mcp/tool_arguments.hpp"
#include "platform/numbers.hpp"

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
    // Tried before the floating-point branch so that a large integer keeps all its digits: as a
    // double, 9007199254740993 would become 9007199254740992.
    if (auto whole = json::jsonInt64(*value)) return whole;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // 2^63 itself is outside the range; every double below it and at or above -2^63 converts exactly.
        constexpr double limit = 9223372036854775808.0;
        // 2.0 equals its truncation and is returned as 2; 2.5 truncates to 2, differs, and reaches
        // the throw below. The range test must come before the cast, because converting an
        // out-of-range double to an integer is undefined behaviour.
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

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) { return orvek::platform::parseWholeNumber(text); }

std::optional<double> parseCLocaleDouble(std::string_view text) { return orvek::platform::parseDecimalNumber(text); }

}  // namespace orvek::memory
