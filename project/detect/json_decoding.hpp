/*
 * Reads JSON members in two steps: a lookup decides whether a member must exist, then a typed read
 * checks its value and returns a copy. The key is passed to both steps because the typed reads see
 * only the value and need the name for their error text.
 */
#pragma once
// Typed reads of members for decoding profiles and commands; each throws ProfileDecodingError naming the key.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "project/detect/project_command.hpp"

namespace orvek::project::json_decoding {

inline std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The member, or nullptr when it is absent or null (how an optional member says "none").
inline const platform::Json* optionalMember(const platform::Json& object, std::string_view key) {
    const platform::Json* member = platform::jsonMember(object, key);
    return member == nullptr || member->is_null() ? nullptr : member;
}

// Only absence is an error here. A null member is returned as it is, and it is left to the typed
// read that follows to judge it.
inline const platform::Json& requiredMember(const platform::Json& object, std::string_view key) {
    const platform::Json* member = platform::jsonMember(object, key);
    if (member == nullptr) throw ProfileDecodingError("missing key " + quoted(key));
    return *member;
}

inline std::string stringValue(const platform::Json& value, std::string_view key) {
    const std::string* text = platform::jsonString(value);
    if (text == nullptr) throw ProfileDecodingError(quoted(key) + " is not a string");
    return *text;
}

inline std::vector<std::string> stringsValue(const platform::Json& value, std::string_view key) {
    if (!value.is_array()) throw ProfileDecodingError(quoted(key) + " is not an array");
    std::vector<std::string> strings;
    strings.reserve(value.size());
    // One element of the wrong type fails the whole array, and the error names the array's key,
    // not the element's position.
    for (const platform::Json& element : value) strings.push_back(stringValue(element, key));
    return strings;
}

inline bool boolValue(const platform::Json& value, std::string_view key) {
    std::optional<bool> flag = platform::jsonBool(value);
    if (!flag) throw ProfileDecodingError(quoted(key) + " is not a boolean");
    return *flag;
}

}  // namespace orvek::project::json_decoding
