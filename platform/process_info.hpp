#pragma once
// Facts about running processes, read from /proc.

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvek::platform {

// The executable's absolute path (/proc/<pid>/exe); std::nullopt when the process is gone or unreadable.
// A path the kernel marks " (deleted)" is given as it reads.
std::optional<std::string> executablePath(pid_t pid);

}  // namespace orvek::platform
