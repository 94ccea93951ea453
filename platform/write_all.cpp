/*
 * Writes byte ranges to a descriptor, either completely or as far as it goes without waiting. The
 * complete form keeps a window of unwritten pieces that shrinks after each partial write, and
 * consults the deadline only once the descriptor reports EAGAIN. The other form stops at EAGAIN
 * and reports its progress.
 */
#include "platform/write_all.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvek::platform {

int writeAll(int fd, std::initializer_list<std::string_view> parts, const Deadline& deadline, WriteTarget target) {
    constexpr std::size_t inlineParts = 4;
    iovec inlineVector[inlineParts];
    std::vector<iovec> heapVector;
    iovec* next = inlineVector;
    if (parts.size() > inlineParts) {
        heapVector.resize(parts.size());
        next = heapVector.data();
    }
    int count = 0;
    for (std::string_view part : parts) {
        // Empty parts are dropped so that a result of zero can be treated as an error below; if
        // nothing remains, the function returns 0 without a system call.
        if (part.empty()) continue;
        next[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }

    while (count > 0) {
        ssize_t written;
        if (target == WriteTarget::socket) {
            msghdr message{};
            message.msg_iov = next;
            message.msg_iovlen = static_cast<std::size_t>(count);
            written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (count == 1) {
            written = ::write(fd, next->iov_base, next->iov_len);
        } else {
            written = ::writev(fd, next, count);
        }
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                switch (waitWritable(fd, deadline)) {
                    case WaitResult::ready:
                        continue;
                    case WaitResult::timeout:
                        return ETIMEDOUT;
                    case WaitResult::error:
                        // Zero would mean success to the caller, so EIO stands in when errno is
                        // not set.
                        return errno != 0 ? errno : EIO;
                }
            }
            return error;
        }
        if (written == 0) return EIO;
        auto left = static_cast<std::size_t>(written);
        // Drops the finished pieces, then trims the one cut short. With pieces of 5 and 1 bytes, a
        // write of 3 leaves 2 and 1; a write of 5 leaves just the second, untouched.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return 0;
}

long writeAvailable(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return -1;
        }
        if (written == 0) return -1;
        done += static_cast<std::size_t>(written);
    }
    return static_cast<long>(done);
}

}  // namespace orvek::platform
