#pragma once
// The process environment as the programs read their configuration from it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::platform {

using Environment = std::map<std::string, std::string>;

// Every NAME=value entry of the process environment (entries without "=" or with an empty name are
// skipped; of repeated names the first counts).
Environment processEnvironment();

// The variable's value trimmed of Unicode white space and line ends; none when it is unset or trims to
// nothing.
std::optional<std::string> trimmedVariable(const Environment& environment, std::string_view name);

}  // namespace orvek::platform
