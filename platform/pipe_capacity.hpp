#pragma once
// The size of a pipe's buffer.

namespace orvek::platform {

// Asks the kernel to give the pipe a buffer of at least `bytes` (F_SETPIPE_SZ). Returns 0, or the errno of
// the refusal (EPERM above the system's limit for unprivileged processes, EBUSY below what it holds).
int setPipeCapacity(int fd, int bytes);

}  // namespace orvek::platform
