/*
 * Tests whether something accepts TCP connections on a loopback port, and whether an IPv4 loopback
 * port can be bound. The probe makes a non-blocking connect under one deadline, then discounts a
 * socket that has met itself. Both entry points fill their address through the same helper, and
 * every socket is closed on return, so no state outlives a call.
 */
#include "platform/tcp_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

namespace orvek::platform {
namespace {

bool isPort(int port) { return port >= 1 && port <= 65535; }

// One buffer for either family: the socket calls take the `any` view, and sa_family tells which of
// v4 and v6 to read.
union LoopbackAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_storage storage;
};

// Returns the length of the chosen family's structure, not of the union, for connect and bind.
socklen_t loopbackAddress(LoopbackFamily family, int port, LoopbackAddress& out) {
    std::memset(&out, 0, sizeof out);
    if (family == LoopbackFamily::ipv4) {
        out.v4.sin_family = AF_INET;
        out.v4.sin_port = htons(static_cast<std::uint16_t>(port));
        out.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof out.v4;
    }
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    out.v6.sin6_addr = in6addr_loopback;  // flow information and scope stay 0
    return sizeof out.v6;
}

// Ports and addresses are compared in network order as stored; a family other than AF_INET is read
// as IPv6.
bool sameEndpoint(const LoopbackAddress& a, const LoopbackAddress& b) {
    if (a.any.sa_family != b.any.sa_family) return false;
    if (a.any.sa_family == AF_INET) {
        return a.v4.sin_port == b.v4.sin_port && a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
    }
    return a.v6.sin6_port == b.v6.sin6_port &&
           std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
}

}  // namespace

// With no listener on port 40000, the kernel may pick 40000 as the connecting socket's own port,
// and TCP then joins the socket to itself. False also when either name cannot be read, as on an
// unconnected socket.
bool isConnectedToItself(int fd) {
    LoopbackAddress local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, &local.any, &localLength) != 0) return false;
    if (::getpeername(fd, &peer.any, &peerLength) != 0) return false;
    return sameEndpoint(local, peer);
}

bool connectsToLoopback(LoopbackFamily family, int port, double timeoutSeconds) {
    if (!isPort(port)) return false;
    const int domain = family == LoopbackFamily::ipv4 ? AF_INET : AF_INET6;
    UniqueFd socket(::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return false;

    // Deadline from before the connect, so that the whole attempt keeps to the time out.
    const Deadline deadline = Deadline::after(timeoutSeconds);
    LoopbackAddress address{};
    const socklen_t length = loopbackAddress(family, port, address);
    if (::connect(socket.get(), &address.any, length) == 0) return !isConnectedToItself(socket.get());
    // An interrupted connect goes on in the background, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) return false;

    if (deadline.expired()) return false;
    if (waitWritable(socket.get(), deadline) != WaitResult::ready) return false;
    // Writable means only that the attempt has ended; SO_ERROR holds its outcome, such as
    // ECONNREFUSED, or 0 once connected.
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0) return false;
    // A connection whose own end is also its peer reached no listener.
    return pending == 0 && !isConnectedToItself(socket.get());
}

// Port 0 lets the kernel choose a free port, so the result is read back from the socket. The
// number is not a reservation: the port is released on return.
std::optional<int> bindLoopbackIPv4(int port) {
    if (port < 0 || port > 65535) return std::nullopt;
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::nullopt;
    LoopbackAddress address{};
    const socklen_t length = loopbackAddress(LoopbackFamily::ipv4, port, address);
    if (::bind(socket.get(), &address.any, length) != 0) return std::nullopt;
    LoopbackAddress bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(socket.get(), &bound.any, &boundLength) != 0 || bound.any.sa_family != AF_INET) {
        return std::nullopt;
    }
    return int(ntohs(bound.v4.sin_port));
}

}  // namespace orvek::platform
