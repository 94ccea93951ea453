/*
 * Finds per-user folders from environment variables first, then from the user database or a fixed
 * path; homeDirectoryOfUser asks the database alone. Nothing is cached, so each call sees the
 * current environment.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvek::platform {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // A relative value counts as unset, so the caller moves on to its next choice.
    if (value == nullptr || *value == '\0' || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest, hence the fallback.
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{}, *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return "/";
}

std::optional<std::filesystem::path> homeDirectoryOfUser(const std::string& user) {
    if (user.empty()) return std::nullopt;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the lookup repeats with twice the room. From
        // 16384 bytes, six doublings reach the 1 MiB cap, where ERANGE ends in nullopt.
        if (error == ERANGE && buffer.size() < (std::size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
        // pw_dir points into buffer, which dies on return, so the path must take its own copy
        // here.
        return std::filesystem::path(found->pw_dir);
    }
}

std::filesystem::path userDataDirectory() {
    if (auto data = absoluteVariable("XDG_DATA_HOME")) return *data;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path userTemporaryDirectory() {
    if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) return *runtime;
    if (auto tmp = absoluteVariable("TMPDIR")) return *tmp;
    return "/tmp";
}

}  // namespace orvek::platform
