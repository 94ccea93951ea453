#include "project/gate/gate_output.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/log.hpp"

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
    // The line and its newline leave in one writev where the pipe takes them, without copying the line.
    static const char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&newline), 1}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        ssize_t written = ::writev(STDOUT_FILENO, next, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            // Standard output shared with a process that made it non-blocking: the agent is still there,
            // only its pipe is full.
            pollfd entry{STDOUT_FILENO, POLLOUT, 0};
            while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
            }
            continue;
        }
        if (written <= 0) _exit(0);
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

void log(std::string_view text) { platform::logLine(text); }

void terminate(int status) {
    outputLock().lock();
    _exit(status);
}

}  // namespace orvek::project::GateOutput
