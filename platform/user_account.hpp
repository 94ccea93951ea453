#pragma once
// What the user database records for the user this process runs as.

#include <optional>
#include <string>

namespace orvek::platform {

// The login shell recorded for the real user id, as written there (it may be empty or relative); none when
// the user has no entry or the lookup fails.
std::optional<std::string> recordedLoginShell();

}  // namespace orvek::platform
