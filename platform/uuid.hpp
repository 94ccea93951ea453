#pragma once
// Identifiers the system makes: random (version 4) UUIDs in lower case, 8-4-4-4-12.

#include <optional>
#include <string>
#include <string_view>

namespace orvek::platform {

std::string makeUUID();

// True for the canonical 36-character form in either case.
bool isUUID(std::string_view text);

}  // namespace orvek::platform
