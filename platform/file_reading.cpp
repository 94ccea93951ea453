#include "platform/file_reading.hpp"

#include <algorithm>
#include <span>

#include "platform/file_paths.hpp"

namespace orvek::platform {

namespace {

std::variant<std::string, FileReadFailure> readOpened(std::variant<OpenedFile, FileReadFailure> opened, std::size_t limit) {
    if (auto* failure = std::get_if<FileReadFailure>(&opened)) return *failure;
    const OpenedFile& file = std::get<OpenedFile>(opened);

    // One byte past the limit tells a file that grew beyond it since its size was read.
    std::string bytes;
    const std::size_t wanted = limit + 1;
    bytes.resize(std::min<std::size_t>(wanted, static_cast<std::size_t>(file.size) + 1));
    std::size_t filled = 0;
    for (;;) {
        auto got = readInto(file.fd.get(), std::span(bytes).subspan(filled));
        if (!got) return FileReadFailure::cannotRead;
        filled += *got;
        if (filled < bytes.size() || bytes.size() == wanted) break;  // the end of the file, or the limit
        bytes.resize(std::min(wanted, bytes.size() * 2 + 4096));
    }
    bytes.resize(filled);
    if (filled > limit) return FileReadFailure::tooLarge;
    return bytes;
}

}  // namespace

std::variant<std::string, FileReadFailure> readRegularFile(const std::string& path, std::size_t limit) {
    return readOpened(openRegularFile(path, limit), limit);
}

std::variant<std::string, FileReadFailure> readRegularFileIn(const std::string& folder, const std::string& name,
                                                             std::size_t limit) {
    return readOpened(openRegularFileIn(folder, name, limit), limit);
}

std::variant<std::string, FileReadFailure> readRegularFileAt(int folderFd, const std::string& name, std::size_t limit) {
    return readOpened(openRegularFileAt(folderFd, name, limit), limit);
}

}  // namespace orvek::platform
