#pragma once
// What a path names: its real path with every link resolved, and the kind of thing at the end of it.

#include <optional>
#include <string>

namespace orvek::platform {

// The path with every symbolic link, "." and ".." resolved (realpath(3)); none when that fails, for
// example because something on the way does not exist.
std::optional<std::string> realPath(const std::string& path);

enum class PathKind { missing, regular, directory, other };
// What the path names after following symbolic links (stat(2)); `missing` when stat fails.
PathKind pathKind(const std::string& path);

}  // namespace orvek::platform
