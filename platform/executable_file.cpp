/*
 * Both tests follow links with stat, rule out the wrong kinds of file, then ask access(2), which
 * judges by the real user ID, not the effective one.
 */
#include "platform/executable_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace orvek::platform {

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

bool isExecutableRegularFile(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace orvek::platform
