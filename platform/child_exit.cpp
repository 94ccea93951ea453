/*
 * Collects the wait status of ended children and reads from their pipes, turning system call
 * results into small outcome values. reapChild polls without blocking; reapInBackground hands a
 * child over to a detached thread, after which reapChild must not be used for it.
 */
#include "platform/child_exit.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log.hpp"

namespace orvek::platform {

ReapResult reapChild(pid_t pid) {
    // waitpid takes 0 and negative ids as a process group or any child, so it could collect the
    // status of another child.
    if (pid < 1) return {ReapResult::Kind::notChild, 0};
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid) return {ReapResult::Kind::reaped, status};
    if (result < 0 && errno == ECHILD) return {ReapResult::Kind::notChild, 0};
    return {ReapResult::Kind::running, 0};
}

void reapInBackground(pid_t pid) {
    if (pid < 1) return;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        logCaughtFailure("could not start a thread to collect process " + std::to_string(pid));
    }
}

// `size` has to be above 0, as a read of no bytes returns 0 and would count as the end of file.
PipeRead readAvailable(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t count = ::read(fd, buffer, size);
        if (count > 0) return {PipeRead::Kind::data, static_cast<std::size_t>(count), 0};
        if (count == 0) return {PipeRead::Kind::endOfFile, 0, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {PipeRead::Kind::wouldBlock, 0, 0};
        return {PipeRead::Kind::failed, 0, errno};
    }
}

std::optional<std::size_t> bytesHeld(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0 || count < 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

}  // namespace orvek::platform
