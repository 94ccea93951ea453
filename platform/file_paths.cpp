/*
 * Opens regular files under a size limit and reads descriptors in full. The openers differ in how
 * they find the file and which links they refuse, but all hand the raw descriptor to
 * adoptRegularFile, which checks the opened file itself and takes ownership. Reading is separate:
 * readToEnd grows a string and fills it through readInto, which deals with short and interrupted
 * reads.
 */
#include "platform/file_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvek::platform {

// What was opened decides, not what the path named a moment earlier.
std::variant<OpenedFile, FileReadFailure> adoptRegularFile(int raw, std::uint64_t limit) {
    if (raw < 0) return FileReadFailure::cannotOpen;
    // Owned from here on, so the failure returns below close the descriptor.
    OpenedFile file{UniqueFd(raw), 0};
    struct stat opened {};
    if (::fstat(file.fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) {
        return FileReadFailure::cannotOpen;
    }
    file.size = static_cast<std::uint64_t>(opened.st_size);
    if (file.size > limit) return FileReadFailure::tooLarge;
    return file;
}

PathKind pathKind(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return PathKind::missing;
    if (S_ISREG(status.st_mode)) return PathKind::regular;
    if (S_ISDIR(status.st_mode)) return PathKind::directory;
    return PathKind::other;
}

std::variant<OpenedFile, FileReadFailure> openRegularFile(const std::string& path, std::uint64_t limit) {
    // The size as reported first, so that a file too large to use is named as such even when it cannot be
    // opened.
    struct stat before {};
    // A failed stat decides nothing here; the open below then gives the answer.
    if (::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
        static_cast<std::uint64_t>(before.st_size) > limit) {
        return FileReadFailure::tooLarge;
    }

    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    // Size and kind are checked again on the descriptor, since the path may have changed after the
    // stat.
    return adoptRegularFile(raw, limit);
}

std::variant<OpenedFile, FileReadFailure> openRegularFileIn(const std::string& folder, const std::string& name,
                                                            std::uint64_t limit) {
    int rawFolder;
    do {
        // O_NOFOLLOW covers only the last name of `folder`; links earlier in that path are still
        // followed.
        rawFolder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (rawFolder < 0 && errno == EINTR);
    if (rawFolder < 0) return FileReadFailure::cannotOpen;
    const UniqueFd directory(rawFolder);
    // The folder's descriptor closes on return; the opened file does not depend on it.
    return openRegularFileAt(directory.get(), name, limit);
}

std::variant<OpenedFile, FileReadFailure> openRegularFileAt(int folderFd, const std::string& name, std::uint64_t limit) {
    int raw;
    do {
        raw = ::openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    } while (raw < 0 && errno == EINTR);
    return adoptRegularFile(raw, limit);
}

std::optional<std::size_t> readInto(int fd, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of file: the count returned is then less than the buffer's size, which readToEnd
        // relies on.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

bool readToEnd(int fd, std::string& bytes, std::size_t limit, std::size_t expected) {
    // At the largest size_t, limit + 1 would wrap to 0, so the limit itself is used.
    const std::size_t wanted = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
    std::size_t filled = bytes.size();
    if (filled >= wanted) return true;
    // One byte more than expected lets a single pass see the end: with empty `bytes`, expected 10
    // and limit 100, size is 11, and 10 bytes read leave it short.
    std::size_t size = std::min(wanted, std::max(std::min(expected, limit) + 1, filled + 1));
    for (;;) {
        bytes.resize(size);
        std::optional<std::size_t> got = readInto(fd, std::span(bytes).subspan(filled));
        if (!got) {
            bytes.resize(filled);
            return false;
        }
        filled += *got;
        if (filled < size || size == wanted) break;  // the end of the file, or one past the limit
        // At least doubles, by 4096 or more, but never past `wanted`: with expected 0 and a large
        // limit, size goes 1, 4097, 8194.
        size += std::min(wanted - size, std::max<std::size_t>(size, 4096));
    }
    bytes.resize(filled);
    return true;
}

}  // namespace orvek::platform
