#include "platform/directory_listing.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvek::platform {

void DirectoryListing::Closer::operator()(DIR* dir) const { ::closedir(dir); }

std::optional<DirectoryListing> DirectoryListing::adopt(int fd) {
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    return DirectoryListing(dir);
}

std::optional<DirectoryListing> DirectoryListing::open(const std::string& path, bool followLink) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!followLink) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return adopt(fd);
}

std::optional<DirectoryListing> DirectoryListing::openSubfolder(const std::string& name) const {
    // One entry of this folder only: "..", or a path through other folders, would leave it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    int fd;
    do {
        fd = ::openat(::dirfd(dir_.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return adopt(fd);
}

std::optional<std::vector<std::string>> DirectoryListing::names() {
    std::vector<std::string> result;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            return result;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        result.emplace_back(name);
    }
}

std::optional<EntryStatus> DirectoryListing::status(const std::string& name) const {
    struct stat st {};
    if (::fstatat(::dirfd(dir_.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    EntryKind kind = S_ISREG(st.st_mode)   ? EntryKind::regularFile
                     : S_ISDIR(st.st_mode) ? EntryKind::directory
                     : S_ISLNK(st.st_mode) ? EntryKind::symbolicLink
                                           : EntryKind::other;
    // Times far outside the years 1678 to 2262 do not fit in nanoseconds; they stay at the nearest end.
    std::int64_t mtime;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000000000}, &mtime) ||
        __builtin_add_overflow(mtime, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &mtime)) {
        mtime = st.st_mtim.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    }
    return EntryStatus{kind, static_cast<std::int64_t>(st.st_size), mtime};
}

std::variant<std::string, FileReadFailure> DirectoryListing::readFile(const std::string& name, std::size_t limit) const {
    return readRegularFileAt(::dirfd(dir_.get()), name, limit);
}

}  // namespace orvek::platform
