#pragma once
// The line loop of orvek-memory: reads JSON-RPC lines from one descriptor, hands each to the tool server and
// writes each reply, followed by a newline, to another. Single-threaded: a line is read only after the
// previous one has been answered, so a slow request holds back the lines after it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::memory {

using MemoryLineHandler = std::function<std::optional<std::string>(std::string_view line)>;
using MemoryLineLog = std::function<void(std::string_view message)>;

// Runs until the input ends (a last line without a newline is still handled) or a reply cannot be written
// ("stdout closed (errno N); exiting" is logged; the rest of the input is not read). Each line has its
// terminator removed and its ill-formed UTF-8 replaced by U+FFFD before it is handled. Returns the exit
// status, which is always 0.
int runMemoryLineLoop(int inputFd, int outputFd, const MemoryLineHandler& handle, const MemoryLineLog& log);

}  // namespace orvek::memory
