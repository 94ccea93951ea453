#pragma once
// Cleans a tab address before it is stored: user name, password, query and fragment go; scheme, host,
// port and path stay as they are.

#include <optional>
#include <string>
#include <string_view>

namespace orvek::memory::TabURLSanitizer {

// None for an empty or blank text, one that is not an RFC 3986 reference, or one that cleans to nothing.
std::optional<std::string> sanitize(std::string_view text);

}  // namespace orvek::memory::TabURLSanitizer
