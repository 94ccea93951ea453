#pragma once
// What kind of thing a path names, and regular files opened to be read a piece at a time. (A path's real
// path is realPath in process_info.hpp; a whole small file is readRegularFile in file_reading.hpp.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/file_reading.hpp"
#include "platform/unique_fd.hpp"

namespace orvek::platform {

enum class PathKind { missing, regular, directory, other };
// What the path names after following symbolic links (stat(2)); `missing` when stat fails.
PathKind pathKind(const std::string& path);

// A regular file open for reading, and its size when it was opened.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens the path (following symbolic links) for reading, close-on-exec and without blocking, when what it
// opens is a regular file of at most `limit` bytes. Fails with cannotOpen or tooLarge (never cannotRead).
std::variant<OpenedFile, FileReadFailure> openRegularFile(const std::string& path, std::uint64_t limit);
// The same for the file `name` (one path component) inside `folder`, following no symbolic link: a folder or
// a file that is a link is refused with cannotOpen.
std::variant<OpenedFile, FileReadFailure> openRegularFileIn(const std::string& folder, const std::string& name,
                                                            std::uint64_t limit);
// The same inside the folder open as `folderFd`: a file `name` that is a symbolic link is refused.
std::variant<OpenedFile, FileReadFailure> openRegularFileAt(int folderFd, const std::string& name, std::uint64_t limit);

// Takes the descriptor `raw` that an open returned (below 0 when it failed) and keeps it when fstat says it is
// a regular file of at most `limit` bytes; closes it otherwise. Fails with cannotOpen or tooLarge.
std::variant<OpenedFile, FileReadFailure> adoptRegularFile(int raw, std::uint64_t limit);

// Reads from the descriptor's position until the buffer is full or the file ends: the bytes read, or none on
// a read error.
std::optional<std::size_t> readInto(int fd, std::span<char> buffer);

// Appends to `bytes` what the descriptor reads from its position to the end of the file, until the end or
// until `bytes` holds limit + 1 bytes (one past the limit tells a file that is over it). `expected` is the
// whole length the file is thought to have (its reported size), so that a file as large as it says is read
// in one go; one that holds more (a file that grew, or one of /proc, which reports no size) is read on in
// growing steps. False on a read error, with `bytes` holding what was read.
bool readToEnd(int fd, std::string& bytes, std::size_t limit, std::size_t expected = 0);

}  // namespace orvek::platform
