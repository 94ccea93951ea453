#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace orvek::platform {

void UniqueFd::reset(int fd) {
    // Linux frees the descriptor even when close is interrupted, so a retry could close someone else's.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace orvek::platform
