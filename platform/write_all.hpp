#pragma once
// The one routine that writes every byte to a descriptor: pipes, files and sockets alike. A short write
// goes on from the first unwritten byte, EINTR repeats, and a descriptor that cannot take more for now
// (EAGAIN: a non-blocking pipe or socket whose reader is slow) is waited on with poll, up to a deadline.

#include <initializer_list>
#include <string_view>

#include "platform/deadline.hpp"

namespace orvek::platform {

enum class WriteTarget {
    stream,  // write(2)/writev(2): pipes, terminals, files
    socket,  // sendmsg(2) with MSG_NOSIGNAL and MSG_DONTWAIT: a closed peer never raises SIGPIPE, and even a
             // blocking socket never holds the caller past the deadline
};

// Writes the parts one after the other as if they were one text, gathered in one call where the descriptor
// takes them (a line and its newline leave together without copying the line). Returns 0 once every byte
// is written, otherwise the error number of the write that failed: ETIMEDOUT when the deadline passes
// while waiting, EIO for a write that took no byte without an error.
int writeAll(int fd, std::initializer_list<std::string_view> parts, const Deadline& deadline = Deadline::never(),
             WriteTarget target = WriteTarget::stream);

inline int writeAll(int fd, std::string_view bytes, const Deadline& deadline = Deadline::never(),
                    WriteTarget target = WriteTarget::stream) {
    return writeAll(fd, {bytes}, deadline, target);
}

// Writes what a non-blocking pipe takes now, without waiting for room: the number of bytes written (fewer
// than asked when the pipe is full, EINTR repeats), or -1 when the reader can no longer take input.
long writeAvailable(int fd, std::string_view bytes);

}  // namespace orvek::platform
