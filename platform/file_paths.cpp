#include "platform/file_paths.hpp"

#include <sys/stat.h>

namespace orvek::platform {

PathKind pathKind(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return PathKind::missing;
    if (S_ISREG(status.st_mode)) return PathKind::regular;
    if (S_ISDIR(status.st_mode)) return PathKind::directory;
    return PathKind::other;
}

}  // namespace orvek::platform
