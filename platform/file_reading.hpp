#pragma once
// Reads a whole small file, refusing anything that is not a regular file (a FIFO, a device, a socket) without
// ever blocking on it.

#include <cstddef>
#include <string>
#include <variant>

namespace orvek::platform {

enum class FileReadFailure {
    cannotOpen,  // missing, no permission, not a regular file, or its status cannot be read
    tooLarge,    // more than the limit, by its reported size or by what reading it gave
    cannotRead,  // opened, but reading it failed (an I/O error)
};

// The file's bytes, or why not. The path is followed through symbolic links. The file is opened without
// blocking and close-on-exec, and at most limit + 1 bytes are read.
std::variant<std::string, FileReadFailure> readRegularFile(const std::string& path, std::size_t limit);
// The same for the file `name` (one path component) inside `folder`, following no symbolic link: a folder or
// a file that is a link is refused with cannotOpen.
std::variant<std::string, FileReadFailure> readRegularFileIn(const std::string& folder, const std::string& name,
                                                             std::size_t limit);
// The same inside the folder open as `folderFd`: a file `name` that is a symbolic link is refused.
std::variant<std::string, FileReadFailure> readRegularFileAt(int folderFd, const std::string& name, std::size_t limit);

}  // namespace orvek::platform
