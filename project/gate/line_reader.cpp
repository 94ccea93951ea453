#include "project/gate/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvek::project {

namespace {

// Right after a line, the next one often follows within a round trip of the peer. Waking a thread that
// sleeps in read costs tens of microseconds on virtual machines, so for a moment the reader looks for
// input without sleeping; a quiet descriptor costs this once per burst of traffic, then plain blocking.
void awaitBriefly(int fd) {
    constexpr auto window = std::chrono::microseconds(300);
    auto until = std::chrono::steady_clock::now() + window;
    pollfd entry{fd, POLLIN, 0};
    do {
        int ready = ::poll(&entry, 1, 0);
        if (ready != 0) return;
    } while (std::chrono::steady_clock::now() < until);
}

}  // namespace

std::string readLines(int fd, const std::function<void(std::string_view line)>& line) {
    constexpr std::size_t chunkBytes = 256 * 1024;
    auto chunk = std::make_unique<char[]>(chunkBytes);
    std::string partial;  // the start of a line whose newline has not come yet
    bool active = false;
    for (;;) {
        if (active) awaitBriefly(fd);
        active = true;
        ssize_t got;
        for (;;) {
            got = ::read(fd, chunk.get(), chunkBytes);
            if (got >= 0) break;
            if (errno == EINTR) continue;
            // A descriptor shared with a process that made it non-blocking has no input yet; that is not
            // the end of it.
            if (errno != EAGAIN) break;
            pollfd entry{fd, POLLIN, 0};
            while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
            }
        }
        if (got <= 0) return partial;

        std::string_view data(chunk.get(), static_cast<std::size_t>(got));
        const char* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
        if (newline == nullptr) {
            partial.append(data);
            continue;
        }
        std::size_t first = static_cast<std::size_t>(newline - data.data());
        if (partial.empty()) {
            line(data.substr(0, first));
        } else {
            partial.append(data.substr(0, first));
            line(partial);
            partial.clear();
            partial.shrink_to_fit();  // a screenshot-sized line must not pin its memory
        }
        data.remove_prefix(first + 1);
        while (!data.empty()) {
            newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
            if (newline == nullptr) break;
            std::size_t length = static_cast<std::size_t>(newline - data.data());
            line(data.substr(0, length));
            data.remove_prefix(length + 1);
        }
        partial.append(data);
    }
}

}  // namespace orvek::project
