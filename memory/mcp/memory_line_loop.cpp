#include "memory/mcp/memory_line_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text.hpp"

namespace orvek::memory {

namespace {

// Writes every byte, continuing after partial writes and repeating EINTR; the errno of any other failure.
std::optional<int> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

}  // namespace

int runMemoryLineLoop(int inputFd, int outputFd, const MemoryLineHandler& handle, const MemoryLineLog& log) {
    std::string pending;       // bytes read; those before `start` are handled already
    std::size_t start = 0;     // where the next line begins
    std::size_t scanned = 0;   // bytes of `pending` known to hold no newline
    char buffer[65536];
    bool inputEnded = false;

    while (true) {
        const std::size_t newline = pending.find('\n', std::max(start, scanned));
        std::string_view line;
        if (newline != std::string::npos) {
            std::size_t end = newline;
            if (end > start && pending[end - 1] == '\r') --end;
            line = std::string_view(pending).substr(start, end - start);
            start = newline + 1;
        } else if (inputEnded) {
            if (start == pending.size()) return 0;
            line = std::string_view(pending).substr(start);
            start = pending.size();
        } else {
            // Drop what was handled only when more must be read, so that a chunk of many short lines is not
            // moved once per line.
            pending.erase(0, start);
            start = 0;
            scanned = pending.size();
            const ssize_t count = ::read(inputFd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                inputEnded = true;
            } else {
                pending.append(buffer, static_cast<std::size_t>(count));
            }
            continue;
        }

        std::optional<std::string> reply = handle(orvek::platform::repairUTF8(line));
        if (!reply) continue;
        reply->push_back('\n');
        if (auto error = writeAll(outputFd, *reply)) {
            log("stdout closed (errno " + std::to_string(*error) + "); exiting");
            return 0;
        }
    }
}

}  // namespace orvek::memory
