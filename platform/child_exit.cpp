#include "platform/child_exit.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orvek::platform {

ReapResult reapChild(pid_t pid) {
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

}  // namespace orvek::platform
