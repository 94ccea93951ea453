#pragma once
// The gate's standard output and how the process ends. Every line to the agent goes out whole under one
// lock; ending the process takes that lock first, so no half line ever reaches the agent, and skips
// static destructors, which must not run while the relay threads are still live.

#include <string_view>

namespace orvek::project::GateOutput {

// Writes the line and a newline to standard output. Any failure but EINTR ends the process with status 0:
// the agent has gone, so there is nobody left to serve.
void emit(std::string_view line);

// "orvek-gate: " + text on standard error, in one write.
void log(std::string_view text);

// Ends the process with this status from any thread, after any line being written has gone out whole.
[[noreturn]] void terminate(int status);

}  // namespace orvek::project::GateOutput
