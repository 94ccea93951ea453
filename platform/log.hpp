#pragma once
// One-line logging. A program's notes go to standard error, one line per event with a single write,
// prefixed by the program's name and a colon ("orvek-gate: ..."). Library code on the host side reports
// through the system log, whose sink tests can replace.

#include <functional>
#include <string>
#include <string_view>

namespace orvek::platform {

// Sets the prefix word (for example "orvek-project"); until then lines carry no prefix.
void setLogProgramName(std::string_view name);

// Writes "<name>: <message>\n" to standard error in one write(2) call, repeating on EINTR and short writes
// but never waiting for a full non-blocking standard error.
// Line ends inside the message are written as spaces so that one event stays one line. Thread-safe.
void logLine(std::string_view message);

// Inside a catch block: logs "<what failed>: <the caught exception's description>" with logLine ("unknown
// failure" for an exception that is not a std::exception). For failures a caller answers for itself but that
// must not pass without a word.
void logCaughtFailure(std::string_view whatFailed);
// The description of the exception being handled (`what()`), or "unknown failure" for anything that is not a
// std::exception; call it only inside a catch block.
std::string caughtFailureDescription();

// The system log: syslog by default.
using SystemLogSink = std::function<void(std::string_view message)>;
void systemLog(std::string_view message);
// Replaces the sink (an empty function restores syslog). Returns the previous sink.
SystemLogSink setSystemLogSink(SystemLogSink sink);

}  // namespace orvek::platform
