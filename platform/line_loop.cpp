#include "platform/line_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/text.hpp"
#include "platform/write_all.hpp"

namespace orvek::platform {

namespace {

// Looks for input without sleeping for a moment; a quiet descriptor costs this once per burst of traffic.
void awaitBriefly(int fd) {
    constexpr auto window = std::chrono::microseconds(300);
    const auto until = std::chrono::steady_clock::now() + window;
    pollfd entry{fd, POLLIN, 0};
    do {
        if (::poll(&entry, 1, 0) != 0) return;
    } while (std::chrono::steady_clock::now() < until);
}

// One read: the byte count, 0 at the end of input, -1 on a read error.
ssize_t readSome(int fd, char* into, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd, into, capacity);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Shared with a process that made it non-blocking: no input yet is not the end of it.
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, -1) < 0) {
            if (errno != EINTR) return -1;
        }
    }
}

}  // namespace

std::string readLines(int fd, const std::function<bool(std::string_view line)>& line, LineReading options) {
    constexpr std::size_t chunkBytes = 256 * 1024;
    auto chunk = std::make_unique<char[]>(chunkBytes);
    std::string partial;  // the start of a line whose newline has not come yet
    bool active = false;
    for (;;) {
        if (active && options.pollBeforeSleeping) awaitBriefly(fd);
        active = true;
        const ssize_t got = readSome(fd, chunk.get(), chunkBytes);
        if (got <= 0) return partial;

        std::string_view data(chunk.get(), static_cast<std::size_t>(got));
        const char* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
        if (newline == nullptr) {
            partial.append(data);
            continue;
        }
        const auto first = static_cast<std::size_t>(newline - data.data());
        bool goOn;
        if (partial.empty()) {
            goOn = line(data.substr(0, first));
        } else {
            partial.append(data.substr(0, first));
            goOn = line(partial);
            partial.clear();
            partial.shrink_to_fit();  // a screenshot-sized line must not pin its memory
        }
        if (!goOn) return {};
        data.remove_prefix(first + 1);
        while (!data.empty()) {
            newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
            if (newline == nullptr) break;
            const auto length = static_cast<std::size_t>(newline - data.data());
            if (!line(data.substr(0, length))) return {};
            data.remove_prefix(length + 1);
        }
        partial.append(data);
    }
}

int runLineLoop(int inputFd, int outputFd, const LineHandler& handle, const LineLog& log) {
    bool outputGone = false;
    auto answer = [&](std::string_view raw) {
        std::string repaired;
        std::string_view text = raw;
        if (!isValidUTF8(raw)) {
            repaired = repairUTF8(raw);
            text = repaired;
        }
        std::optional<std::string> reply = handle(text);
        if (!reply) return true;
        if (const int error = writeAll(outputFd, {*reply, "\n"})) {
            log("stdout closed (errno " + std::to_string(error) + "); exiting");
            outputGone = true;
            return false;
        }
        return true;
    };
    const std::string rest = readLines(inputFd, answer);
    if (!outputGone && !rest.empty()) answer(rest);
    return 0;
}

}  // namespace orvek::platform
