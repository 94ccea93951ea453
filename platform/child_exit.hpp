#pragma once
// Watching a child of this process end: collecting its wait status without blocking (its pidfd, from
// openProcessFd, tells when), and reading whatever a non-blocking pipe from it holds right now.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/unique_fd.hpp"

namespace orvek::platform {

struct ReapResult {
    enum class Kind {
        running,   // the child has not ended yet (or the wait was interrupted)
        reaped,    // the child ended; `status` is its raw wait status
        notChild,  // ECHILD: someone else collected it; there is no status
    };
    Kind kind = Kind::running;
    int status = 0;
};

// waitpid(pid, WNOHANG), repeated on EINTR.
ReapResult reapChild(pid_t pid);

// For a child whose status nobody needs any more but that has not ended yet (held up in the kernel):
// a thread of its own waits for it with a blocking waitpid and collects it once it ends, so that it does
// not stay a zombie. Nothing else may wait for the pid afterwards.
void reapInBackground(pid_t pid);

struct PipeRead {
    enum class Kind {
        data,        // `count` bytes were read
        endOfFile,   // every writer has closed its end
        wouldBlock,  // nothing to read right now
        failed,      // any other read error (`errorNumber`)
    };
    Kind kind = Kind::wouldBlock;
    std::size_t count = 0;
    int errorNumber = 0;
};

// One read(2) from a non-blocking descriptor into `buffer`, repeated on EINTR.
PipeRead readAvailable(int fd, char* buffer, std::size_t size);

// How many bytes a pipe holds right now (FIONREAD); none when the descriptor cannot tell.
std::optional<std::size_t> bytesHeld(int fd);

}  // namespace orvek::platform
