#include "project/gate/gate_output.hpp"

#include <unistd.h>

#include <mutex>

#include "platform/log.hpp"
#include "platform/write_all.hpp"

namespace orvek::project::GateOutput {
namespace {

std::mutex& outputLock() {
    // Never destroyed: threads may still be writing while the process ends.
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

void emit(std::string_view line) {
    std::unique_lock lock(outputLock());
    // A non-blocking output whose reader is slow is waited for; any other failure means the agent is gone.
    if (platform::writeAll(STDOUT_FILENO, {line, "\n"}) != 0) _exit(0);
}

void log(std::string_view text) { platform::logLine(text); }

void terminate(int status) {
    outputLock().lock();
    _exit(status);
}

}  // namespace orvek::project::GateOutput
