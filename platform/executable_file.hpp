#pragma once
// The test for an executable file at a path.

#include <string>

namespace orvek::platform {

// True when the path names something that exists, is not a folder (after following links) and that this
// process may execute.
bool isExecutableFile(const std::string& path);

}  // namespace orvek::platform
