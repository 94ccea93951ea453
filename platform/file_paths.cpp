#include "platform/file_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace orvek::platform {

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

PathKind pathKind(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return PathKind::missing;
    if (S_ISREG(status.st_mode)) return PathKind::regular;
    if (S_ISDIR(status.st_mode)) return PathKind::directory;
    return PathKind::other;
}

}  // namespace orvek::platform
