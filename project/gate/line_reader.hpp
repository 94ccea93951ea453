#pragma once
// Splits what a descriptor delivers into lines at each "\n" byte. Each newline is looked for once, so a
// line of many megabytes arriving in small reads costs linear time, and lines are handed over in place.

#include <functional>
#include <string>
#include <string_view>

namespace orvek::project {

// Reads `fd` until its end (or a read error), calling `line` for every complete line without its "\n".
// Returns the bytes after the last newline.
std::string readLines(int fd, const std::function<void(std::string_view line)>& line);

}  // namespace orvek::project
