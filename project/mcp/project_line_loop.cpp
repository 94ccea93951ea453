#include "project/mcp/project_line_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.hpp"

namespace orvek::project {

namespace {

// Writes every byte. Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output handed to us in non-blocking mode: wait for the reader instead of giving up.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            return errno;
        }
        return written < 0 ? errno : EIO;
    }
    return 0;
}

}  // namespace

int runProjectLineLoop(int inputFd, int outputFd, const LineHandler& handle, const LineLog& log) {
    std::string pending;      // bytes read; those before `start` are already taken as lines
    std::size_t start = 0;
    std::size_t scanned = 0;  // bytes from `start` on already known to hold no newline
    bool inputEnded = false;
    char chunk[65536];

    while (true) {
        std::size_t newline = pending.find('\n', start + scanned);
        std::string line;
        if (newline != std::string::npos) {
            line = platform::repairUTF8(std::string_view(pending).substr(start, newline - start));
            start = newline + 1;
            scanned = 0;
        } else if (!inputEnded) {
            pending.erase(0, start);  // drop what was consumed before the buffer grows
            start = 0;
            scanned = pending.size();
            ssize_t count = ::read(inputFd, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                inputEnded = true;  // a read error ends the input like its end does
            } else {
                pending.append(chunk, static_cast<std::size_t>(count));
            }
            continue;
        } else if (start < pending.size()) {
            line = platform::repairUTF8(std::string_view(pending).substr(start));
            start = pending.size();
        } else {
            return 0;
        }

        std::optional<std::string> reply = handle(line);
        if (!reply) continue;
        reply->push_back('\n');
        if (int error = writeAll(outputFd, *reply)) {
            log("stdout closed (errno " + std::to_string(error) + "); exiting");
            return 0;
        }
    }
}

}  // namespace orvek::project
