#include "platform/process_info.hpp"

#include <unistd.h>

#include <string>

namespace orvek::platform {

std::optional<std::string> executablePath(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            return target;
        }
        target.resize(target.size() * 2);  // may have been cut: read again with room to spare
    }
}

}  // namespace orvek::platform
