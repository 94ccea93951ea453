/*
 * Wraps single POSIX calls so that a failure comes back as an error number, an empty optional or
 * false. The two lstat readers describe the path itself, and removeFileIfSame relies on one of
 * them before it unlinks. Nothing is remembered between calls.
 */
#include "platform/owned_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace orvek::platform {

std::optional<LinkStatus> linkStatus(const std::filesystem::path& path, int* errorNumber) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errorNumber) *errorNumber = errno;
        return std::nullopt;
    }
    LinkStatus result;
    // Whatever matches no branch keeps the default `other`, including a symbolic link to a regular
    // file.
    if (S_ISREG(status.st_mode)) {
        result.kind = LinkKind::regular;
    } else if (S_ISDIR(status.st_mode)) {
        result.kind = LinkKind::directory;
    } else if (S_ISSOCK(status.st_mode)) {
        result.kind = LinkKind::socket;
    }
    result.owner = static_cast<unsigned>(status.st_uid);
    // The mask drops the file type: 0100644 becomes 0644.
    result.permissions = static_cast<unsigned>(status.st_mode & 07777);
    return result;
}

std::optional<FileIdentity> linkIdentity(const std::filesystem::path& path, int* errorNumber) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errorNumber) *errorNumber = errno;
        return std::nullopt;
    }
    return FileIdentity{static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
}

bool removeFileIfSame(const std::filesystem::path& path, const FileIdentity& identity) {
    // A failed lstat gives none, which equals no identity, so nothing is unlinked then.
    if (linkIdentity(path) != identity) return false;
    return ::unlink(path.c_str()) == 0;
}

unsigned currentUserID() { return static_cast<unsigned>(::getuid()); }

int makeFolder(const std::filesystem::path& folder, unsigned mode) {
    return ::mkdir(folder.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int setPermissions(const std::filesystem::path& path, unsigned mode) {
    // Unlike lstat above, chmod follows a symbolic link and changes its target.
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int createFileExclusively(const std::filesystem::path& path, unsigned mode) {
    // With O_EXCL even a dangling symbolic link at the path counts as existing.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd) return errno;
    return 0;
}

}  // namespace orvek::platform
