#pragma once
// The line loop of orvek-project: reads JSON-RPC lines from one descriptor, hands each to the tool server
// and writes each reply, followed by a newline, to another. Single-threaded: a line is read only after the
// previous one has been answered.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::project {

using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;
using LineLog = std::function<void(std::string_view message)>;

// Runs until the input ends (a last line without a newline is still handled) or a reply cannot be written
// ("stdout closed (errno N); exiting" is logged). Each line has its ill-formed UTF-8 replaced by U+FFFD
// before it is handled. Returns the program's exit status, which is always 0.
int runProjectLineLoop(int inputFd, int outputFd, const LineHandler& handle, const LineLog& log);

}  // namespace orvek::project
