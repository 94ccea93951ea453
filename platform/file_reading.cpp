/*
 * Each of the three readers opens the file its own way and passes the outcome, an open file or a
 * failure, to readOpened, so the limit and the failure values work alike for all of them.
 */
#include "platform/file_reading.hpp"

#include "platform/file_paths.hpp"

namespace orvek::platform {

namespace {

std::variant<std::string, FileReadFailure> readOpened(std::variant<OpenedFile, FileReadFailure> opened, std::size_t limit) {
    if (auto* failure = std::get_if<FileReadFailure>(&opened)) return *failure;
    const OpenedFile& file = std::get<OpenedFile>(opened);

    std::string bytes;
    if (!readToEnd(file.fd.get(), bytes, limit, static_cast<std::size_t>(file.size))) return FileReadFailure::cannotRead;
    // Checked on the bytes read, because a file can grow after its size was taken. With a limit of
    // 10, 10 bytes pass and 11 give tooLarge.
    if (bytes.size() > limit) return FileReadFailure::tooLarge;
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
