#pragma once
// The `arguments` object of one `tools/call`, with typed accessors. A member that is missing or JSON null is
// absent for every accessor; whether an argument is required is the tool's rule. A value of the wrong kind
// throws ToolInputError with the message the agent sees.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "memory/mcp/tool_outcome.hpp"

namespace orvek::memory {

class ToolArguments {
   public:
    // Anything but an object reads as an empty object.
    explicit ToolArguments(Json arguments);

    // A JSON text, unchanged (not trimmed). Otherwise "<name> must be a string".
    std::optional<std::string> string(std::string_view name) const;
    // A number (not a Boolean) holding a whole value within the signed 64-bit range (2 and 2.0, not 2.5), or
    // a text of an optional sign and decimal digits only, within the range. Otherwise "<name> must be an
    // integer".
    std::optional<std::int64_t> int_(std::string_view name) const;
    // A number (not a Boolean), or a text that is wholly a floating-point number in the C locale with no
    // leading white space. Otherwise "<name> must be a number".
    std::optional<double> double_(std::string_view name) const;

    // A text equal to the raw text of one of `cases` (exact letter case). A non-text fails as string() does;
    // another text gives `<name> must be one of "a", "b", "c"` with every case in order.
    template <typename E, typename RawValue>
    std::optional<E> enumValue(std::string_view name, std::span<const E> cases, RawValue rawValue) const {
        auto text = string(name);
        if (!text) return std::nullopt;
        for (E value : cases) {
            if (rawValue(value) == *text) return value;
        }
        std::string message = std::string(name) + " must be one of ";
        bool first = true;
        for (E value : cases) {
            if (!first) message += ", ";
            first = false;
            message += '"';
            message += rawValue(value);
            message += '"';
        }
        throw ToolInputError(std::move(message));
    }

    const Json& json() const { return arguments_; }

   private:
    // The member, or nullptr when it is missing or null.
    const Json* member(std::string_view name) const;

    Json arguments_;
};

// The text rules of the accessors, on their own for reuse and tests.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);
std::optional<double> parseCLocaleDouble(std::string_view text);

}  // namespace orvek::memory
