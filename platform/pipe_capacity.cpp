/*
 * Requests a pipe buffer size through fcntl, reporting refusal as errno.
 */
#include "platform/pipe_capacity.hpp"

#include <fcntl.h>

#include <cerrno>

namespace orvek::platform {

int setPipeCapacity(int fd, int bytes) { return ::fcntl(fd, F_SETPIPE_SZ, bytes) < 0 ? errno : 0; }

}  // namespace orvek::platform
