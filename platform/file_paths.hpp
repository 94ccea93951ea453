#pragma once
// What kind of thing a path names. (A path's real path is realPath in process_info.hpp.)

#include <string>

namespace orvek::platform {

enum class PathKind { missing, regular, directory, other };
// What the path names after following symbolic links (stat(2)); `missing` when stat fails.
PathKind pathKind(const std::string& path);

}  // namespace orvek::platform
