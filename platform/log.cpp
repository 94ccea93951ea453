#include "platform/log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>

#include "platform/write_all.hpp"

namespace orvek::platform {
namespace {

struct LogState {
    std::mutex mutex;  // one line at a time, and the name and sink
    std::string programName;
    SystemLogSink sink;
};

LogState& state() {
    static LogState* s = new LogState;  // outlives every static destructor that may still log
    return *s;
}

}  // namespace

void setLogProgramName(std::string_view name) {
    LogState& s = state();
    std::scoped_lock lock(s.mutex);
    s.programName = name;
}

void logLine(std::string_view message) {
    LogState& s = state();
    std::scoped_lock lock(s.mutex);
    std::string line;
    line.reserve(s.programName.size() + message.size() + 3);
    if (!s.programName.empty()) line.append(s.programName).append(": ");
    for (const char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    // A log line never holds the program up: a full non-blocking standard error loses the rest of the line,
    // and when it is gone there is nowhere left to say so.
    (void)writeAll(STDERR_FILENO, line, Deadline::after(0));
}

std::string caughtFailureDescription() {
    try {
        if (const std::exception_ptr caught = std::current_exception()) std::rethrow_exception(caught);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "unknown failure";
}

void logCaughtFailure(std::string_view whatFailed) {
    logLine(std::string(whatFailed) + ": " + caughtFailureDescription());
}

void systemLog(std::string_view message) {
    LogState& s = state();
    SystemLogSink sink;
    {
        std::scoped_lock lock(s.mutex);
        sink = s.sink;
    }
    if (sink) {
        sink(message);  // outside the lock: a sink may log in turn
        return;
    }
    syslog(LOG_NOTICE, "%.*s", int(message.size()), message.data());
}

SystemLogSink setSystemLogSink(SystemLogSink sink) {
    LogState& s = state();
    std::scoped_lock lock(s.mutex);
    std::swap(s.sink, sink);
    return sink;
}

}  // namespace orvek::platform
