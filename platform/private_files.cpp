#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "platform/uuid.hpp"

namespace orvek::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(std::size_t(wrote));
    }
    return 0;
}

}  // namespace

void makePrivateFolder(const fs::path& folder) {
    if (folder.empty()) fail("cannot create folder", folder, ENOENT);
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", current, errno);
    }
    // A link in the folder's place is refused: the permissions set below would land on whatever it names.
    int raw;
    do {
        raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int error = errno;
        struct stat status {};
        if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            fail("the folder is a symbolic link", folder, ELOOP);
        }
        fail("cannot open folder", folder, error);
    }
    const UniqueFd opened(raw);
    // New or old, the folder is ours: say exactly what it is (the umask may have narrowed a new one, an old
    // one may have been left open to others).
    if (::fchmod(opened.get(), 0700) != 0) fail("cannot set folder permissions", folder, errno);
}

void replaceFileAtomically(const fs::path& folder, const std::string& name, std::string_view bytes) {
    const fs::path temporary = folder / ("." + makeUUID() + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) fail("cannot create the temporary file", temporary, errno);

    auto abandon = [&](const char* what, int error) {
        fd.reset();
        ::unlink(temporary.c_str());
        fail(what, temporary, error);
    };
    if (::fchmod(fd.get(), 0600) != 0) abandon("cannot set the temporary file's permissions", errno);
    if (int error = writeAll(fd.get(), bytes)) abandon("cannot write the temporary file", error);
    // Closed by hand, so that a failure the file system reports only now is seen.
    const int closing = fd.release();
    if (::close(closing) != 0 && errno != EINTR) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot close the temporary file", temporary, error);
    }
    const fs::path target = folder / name;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot move the file into place", target, error);
    }
}

bool removeFile(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

int currentProcessID() { return ::getpid(); }

int currentProcessGroup() { return ::getpgrp(); }

}  // namespace orvek::platform
