/*
 * Opens, connects, binds and probes Unix-domain stream sockets on Linux, and accepts, sends and
 * shuts down on them. Client and server paths build their address and socket through the same two
 * helpers, and descriptors travel in UniqueFd, so an early return closes a half-prepared one. A
 * server passes its own descriptor to the bind step, then accepts from it; a client gets a
 * connected descriptor only once its timeout and blocking mode are back to normal. Failures come
 * back as values plus errno, and interrupted calls are repeated.
 */
#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/write_all.hpp"

namespace orvek::platform {

sockaddr_un unixAddress(std::string_view path, std::size_t maxBytes) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Capping at unixPathCapacity, one less than sun_path, leaves the last zeroed byte as
    // terminator: with Linux's 108-byte sun_path, a 200-byte path keeps 107 bytes.
    const std::size_t kept = std::min({path.size(), maxBytes, unixPathCapacity});
    std::memcpy(address.sun_path, path.data(), kept);
    return address;
}

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel writes back the size it filled in, so a different length means the struct can't
    // be relied on.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

UniqueFd makeUnixStreamSocket(bool nonBlocking) {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
}

bool setNonBlocking(int fd, bool nonBlocking) {
    // The current flags are read first because F_SETFL replaces the whole set; the second call is
    // skipped when nothing would change.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

namespace {

bool setSendTimeout(int fd, int millis) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 gives tv_sec 1 and tv_usec 500000.
    // Zero means no limit.
    tv.tv_sec = millis / 1000;
    tv.tv_usec = (millis % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Takes the error by value, so errno is captured before the caller's UniqueFd closes its socket on
// return, which could overwrite it.
ConnectResult fail(ConnectResult result, int error, int* errorNumber) {
    if (errorNumber != nullptr) *errorNumber = error;
    return result;
}

}  // namespace

ConnectResult connectUnix(std::string_view path, const Deadline& deadline, UniqueFd& out, int* errorNumber) {
    // Closes whatever the caller held, so after a failure `out` is empty rather than stale.
    out.reset();
    if (errorNumber != nullptr) *errorNumber = 0;
    // A path that does not fit is refused outright: a cut path could name some other socket.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        // A leading zero byte would select Linux's abstract namespace, and an inner one would end
        // the path early and name another file.
        return fail(ConnectResult::failed, EINVAL, errorNumber);
    }
    if (path.size() > unixPathCapacity) return fail(ConnectResult::failed, ENAMETOOLONG, errorNumber);

    UniqueFd fd = makeUnixStreamSocket(false);
    if (!fd) return fail(ConnectResult::failed, errno, errorNumber);
    const sockaddr_un address = unixAddress(path);
    for (;;) {
        // Linux waits for room in a full backlog for as long as the send timeout allows (0: forever), so the
        // timeout carries the time left; once the deadline has passed, one non-blocking attempt is made.
        const int millis = deadline.pollTimeoutMillis();
        const bool lastTry = millis == 0;
        if (lastTry) {
            // With no time left, a send timeout of 0 would mean waiting forever, so the socket is
            // made non-blocking instead.
            if (!setNonBlocking(fd.get(), true)) return fail(ConnectResult::failed, errno, errorNumber);
        } else if (!setSendTimeout(fd.get(), millis < 0 ? 0 : millis)) {
            return fail(ConnectResult::failed, errno, errorNumber);
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        const int error = errno;
        switch (error) {
            case EINTR:
                // The next round recomputes the time left, so repeated signals don't stretch the
                // deadline.
                continue;
            case EAGAIN:
            case ETIMEDOUT:
            case EINPROGRESS:
                // A wait that ended early goes round again with the remaining time; only the
                // non-blocking try or an expired deadline makes it a timeout.
                if (lastTry || deadline.expired()) return fail(ConnectResult::timeout, ETIMEDOUT, errorNumber);
                continue;
            case ENOENT:
            case ECONNREFUSED:
            case ENOTSOCK:
                return fail(ConnectResult::refused, error, errorNumber);
            default:
                return fail(ConnectResult::failed, error, errorNumber);
        }
    }
    // Undoes both settings used for the connect, or later sends would inherit its timeout or
    // non-blocking mode.
    if (!setSendTimeout(fd.get(), 0) || !setNonBlocking(fd.get(), false)) {
        return fail(ConnectResult::failed, errno, errorNumber);
    }
    out = std::move(fd);
    return ConnectResult::connected;
}

std::optional<ListenFailure> bindAndListenUnix(int fd, std::string_view path, int backlog, std::size_t maxPathBytes,
                                               FileIdentity* bound, const FileIdentityReader& identify) {
    const std::string file(path);
    const sockaddr_un address = unixAddress(path, maxPathBytes);
    // The file-creation mask is the whole process's, so it is left alone: bind makes the file with the
    // caller's mask, and the mode is narrowed right after, before anything listens.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Returns before any cleanup: after EADDRINUSE, for example, the file at the path is not
        // this call's.
        return ListenFailure{"bind", errno};
    }
    std::optional<ListenFailure> failure;
    int statError = 0;
    // Read before chmod and listen, so that a failure in either can still remove the right file. A
    // missing identity is an error only when the caller asked for it.
    const std::optional<FileIdentity> identity = identify(file, &statError);
    if (bound != nullptr && !identity) {
        failure = ListenFailure{"stat", statError};
    } else if (::chmod(file.c_str(), 0600) != 0) {
        failure = ListenFailure{"chmod", errno};
    } else if (::listen(fd, backlog) != 0) {
        failure = ListenFailure{"listen", errno};
    }
    if (failure) {
        // Another server may have taken the file for stale since the bind and put its own there.
        if (identity) removeFileIfSame(file, *identity);
    } else if (bound != nullptr) {
        *bound = *identity;
    }
    return failure;
}

std::optional<bool> unixSocketAnswers(std::string_view path, std::size_t maxPathBytes) {
    const UniqueFd probe = makeUnixStreamSocket(true);
    if (!probe) return std::nullopt;
    const sockaddr_un address = unixAddress(path, maxPathBytes);
    int result;
    do {
        result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // The socket is non-blocking, so a full backlog shows up as EAGAIN. Other errors, such as
    // ENOENT or ECONNREFUSED, give false.
    return result == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

UniqueFd acceptConnection(int listener, int* errorNumber) {
    for (;;) {
        // accept4 sets both flags as the descriptor is made, leaving no gap in which another
        // thread's fork and exec could inherit it.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == EINTR) continue;
        if (errorNumber != nullptr) *errorNumber = errno;
        return UniqueFd();
    }
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

long sendNoSignal(int fd, const void* data, std::size_t length) {
    for (;;) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // On failure this is -1 with errno still set for the caller.
        return long(n);
    }
}

bool sendAll(int fd, std::string_view bytes, const Deadline& deadline) {
    return writeAll(fd, bytes, deadline, WriteTarget::socket) == 0;
}

}  // namespace orvek::platform
