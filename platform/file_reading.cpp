#include "platform/file_reading.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace orvek::platform {

std::variant<std::string, FileReadFailure> readRegularFile(const std::string& path, std::size_t limit) {
    // The size as reported first, so that a file too large to use is named as such even when it cannot be
    // opened.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
        static_cast<unsigned long long>(before.st_size) > limit) {
        return FileReadFailure::tooLarge;
    }

    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return FileReadFailure::cannotOpen;
    UniqueFd fd(raw);

    // What was opened decides, not what the path named a moment earlier.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return FileReadFailure::cannotOpen;
    if (static_cast<unsigned long long>(opened.st_size) > limit) return FileReadFailure::tooLarge;

    std::string bytes;
    const std::size_t wanted = limit + 1;
    bytes.resize(std::min<std::size_t>(wanted, static_cast<std::size_t>(opened.st_size) + 1));
    std::size_t filled = 0;
    while (filled < wanted) {
        if (filled == bytes.size()) bytes.resize(std::min(wanted, bytes.size() * 2 + 4096));
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::string();
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    if (filled > limit) return FileReadFailure::tooLarge;
    return bytes;
}

}  // namespace orvek::platform
