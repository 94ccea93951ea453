#pragma once
// Finding a command on a search path, as a shell does for a bare command name.

#include <string>
#include <string_view>

namespace orvek::platform {

// A command that holds "/" is returned unchanged. Otherwise the search path is split at ":" (empty pieces
// skipped) and the first folder holding an executable regular file of that name (after links) gives
// folder + "/" + command; when none does, the command comes back unchanged.
std::string resolveCommand(const std::string& command, std::string_view searchPath);

}  // namespace orvek::platform
