#include "platform/directory_listing.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/unique_fd.hpp"

namespace orvek::platform {

void DirectoryListing::Closer::operator()(DIR* dir) const { ::closedir(dir); }

namespace {

DirectoryListing::Failure failureOf(int error) {
    return error == EMFILE || error == ENFILE ? DirectoryListing::Failure::noDescriptors
                                              : DirectoryListing::Failure::unavailable;
}

template <typename T>
std::optional<T> valueOf(std::variant<T, DirectoryListing::Failure>&& result) {
    if (T* value = std::get_if<T>(&result)) return std::move(*value);
    return std::nullopt;
}

}  // namespace

std::variant<DirectoryListing, DirectoryListing::Failure> DirectoryListing::adopt(int fd) {
    if (fd < 0) return failureOf(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return failureOf(error);
    }
    return DirectoryListing(dir);
}

namespace {

// open(2) of a path, repeated while interrupted; -1 with errno set.
int openPath(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::variant<DirectoryListing, DirectoryListing::Failure> DirectoryListing::openFolder(const std::string& path,
                                                                                     bool followLink) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!followLink) flags |= O_NOFOLLOW;
    return adopt(openPath(path, flags));
}

std::optional<DirectoryListing> DirectoryListing::open(const std::string& path, bool followLink) {
    return valueOf(openFolder(path, followLink));
}

namespace {

// One entry's name: "", "." and "..", or a path through other folders, would name no entry of a folder or
// leave it.
bool isEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// How a folder to list, a folder on the way and a regular file at the end of it are opened. A folder on the way
// is only walked through (O_PATH), which needs permission to enter it and none to list it. A file is opened
// without blocking: a FIFO or a device found in its place must not hold up the caller before it is refused.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int walkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int fileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The entry `name` of the folder open as `folder`, opened with `flags`, refused when it is a symbolic link.
// -1 with errno set.
int openEntryAt(int folder, const std::string& name, int flags) {
    int fd;
    do {
        fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The subfolder `name` of the folder open as `folder`, refused when it is a symbolic link. -1 with errno set.
int openFolderAt(int folder, const std::string& name) { return openEntryAt(folder, name, folderFlags); }

}  // namespace

std::optional<DirectoryListing> DirectoryListing::openSubfolder(const std::string& name) const {
    if (!isEntryName(name)) return std::nullopt;
    return valueOf(adopt(openFolderAt(::dirfd(dir_.get()), name)));
}

namespace {

// `path` below `folder`, opened with `flags`, the kernel refusing every symbolic link (the last name's too)
// and every step out of `folder` on the way. -1 with errno set on failure; ENOSYS where the kernel (or a
// filter in front of it) lacks the call.
int openBeneath(int folder, const std::string& path, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    int raced = 0;  // EAGAIN: a rename elsewhere raced the walk; the walk by names settles it after a few
    do {
        fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++raced < 8)));
    // EPERM and EINVAL: a filter or an older kernel that refuses the call or its flags.
    if (fd < 0 && (errno == EPERM || errno == EINVAL || errno == E2BIG || errno == EAGAIN)) errno = ENOSYS;
    return static_cast<int>(fd);
}

// The same, one name at a time, for kernels without openat2: every name but the last opened as a folder to
// walk through (with O_NOFOLLOW, a link there fails as not a folder). `path` holds entry names only (openBelow
// checks).
int openNameByName(int folder, std::string_view path, int flags) {
    UniqueFd current;
    int at = folder;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        const int fd = openEntryAt(at, name, path.empty() ? flags : walkFlags);
        if (fd < 0) return -1;
        current = UniqueFd(fd);
        at = fd;
    }
    if (current.get() < 0) errno = ENOENT;
    return current.release();
}

// `path` below `folder`, as openBeneath opens it, with `flags` for its last name; a path the kernel cannot
// take whole (PATH_MAX) goes in pieces of whole names, each from the last, every piece but the last a folder.
int openBelow(int folder, std::string_view path, int flags) {
    // Names only, as the listing gives them: no "", "." or ".." anywhere, so no leading "/" either.
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (!isEntryName(path.substr(from, slash - from))) {
            errno = ENOENT;
            return -1;
        }
        from = slash + 1;
    }
    UniqueFd last;
    int from = folder;
    for (;;) {
        std::size_t cut = path.size();
        if (cut >= PATH_MAX) {
            cut = path.rfind('/', PATH_MAX - 1);
            if (cut == std::string_view::npos || cut == 0) cut = path.size();  // a name too long fails below
        }
        const std::string piece(path.substr(0, cut));
        path = cut < path.size() ? path.substr(cut + 1) : std::string_view();
        const int pieceFlags = path.empty() ? flags : walkFlags;
        int fd = openBeneath(from, piece, pieceFlags);
        if (fd < 0 && errno == ENOSYS) fd = openNameByName(from, piece, pieceFlags);
        if (fd < 0) return -1;
        last = UniqueFd(fd);
        from = fd;
        if (path.empty()) return last.release();
    }
}

}  // namespace

std::variant<DirectoryListing, DirectoryListing::Failure> DirectoryListing::openDescendant(
    const std::string& relativePath) const {
    return adopt(openBelow(::dirfd(dir_.get()), relativePath, folderFlags));
}

std::variant<OpenedFile, FileReadFailure> DirectoryListing::openDescendantFile(const std::string& folderPath,
                                                                               const std::string& relativePath,
                                                                               std::uint64_t limit) {
    const UniqueFd walked(openPath(folderPath, walkFlags));
    if (!walked) return FileReadFailure::cannotOpen;
    const int folder = walked.get();
    auto opened = adoptRegularFile(openBelow(folder, relativePath, fileFlags), limit);
    if (std::holds_alternative<OpenedFile>(opened) || std::get<FileReadFailure>(opened) != FileReadFailure::cannotOpen) {
        return opened;
    }
    // A file too large to use is named so even when it cannot be opened for reading: its status is read from a
    // descriptor that only names it, found the same way.
    const UniqueFd named(openBelow(folder, relativePath, O_PATH | O_CLOEXEC));
    struct stat status {};
    if (named && ::fstat(named.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > limit) {
        return FileReadFailure::tooLarge;
    }
    return opened;
}

std::optional<std::vector<std::string>> DirectoryListing::names() { return valueOf(readNames()); }

std::variant<std::vector<std::string>, DirectoryListing::Failure> DirectoryListing::readNames() {
    std::vector<std::string> result;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (entry == nullptr) {
            // Some file systems open files of their own to read a folder (overlayfs opens its layers'), which
            // fails when the system is out of them (ENFILE).
            if (errno != 0) return failureOf(errno);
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
