#pragma once
// Watching a child of this process end: a pidfd that becomes readable once the child has exited (for an
// Asio descriptor wait or a bounded poll), collecting its wait status without blocking, and reading
// whatever a non-blocking pipe from it holds right now.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/unique_fd.hpp"

namespace orvek::platform {

// A close-on-exec pidfd for `pid`; invalid when the kernel refuses (the process is gone, or no such pid).
// Open it only for a child this process has not reaped yet, so that the pid cannot have been reused.
UniqueFd openExitDescriptor(pid_t pid);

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

// This process's pid.
pid_t currentProcessID();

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

}  // namespace orvek::platform
