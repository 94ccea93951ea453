#pragma once
// Unix-domain stream sockets: addresses, peer credentials, sends that never raise SIGPIPE, and connects
// bounded by a deadline. Every descriptor made here is close-on-exec.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/deadline.hpp"
#include "platform/owned_paths.hpp"
#include "platform/unique_fd.hpp"

namespace orvek::platform {

// Longest path Linux's sockaddr_un holds, without its terminating zero byte.
inline constexpr std::size_t unixPathCapacity = sizeof(sockaddr_un::sun_path) - 1;

// A zeroed address for the path, holding at most min(maxBytes, unixPathCapacity) of its bytes (a longer
// path is cut). Pass sizeof(sockaddr_un) to bind and connect.
sockaddr_un unixAddress(std::string_view path, std::size_t maxBytes = unixPathCapacity);

struct PeerCredentials {
    pid_t pid = 0;  // 0 when the kernel could not tell
    uid_t uid = 0;
    gid_t gid = 0;
};
// SO_PEERCRED of a connected Unix socket; std::nullopt when the call fails.
std::optional<PeerCredentials> peerCredentials(int fd);

// A new AF_UNIX stream socket, close-on-exec, non-blocking when asked.
UniqueFd makeUnixStreamSocket(bool nonBlocking);

enum class ConnectResult { connected, refused, timeout, failed };
// Connects a fresh socket to the path without ever blocking past the deadline (a full listen backlog makes
// a blocking connect wait on Linux). On success the socket is back in blocking mode. `errorNumber`, when
// given, receives errno of a failure.
ConnectResult connectUnix(std::string_view path, const Deadline& deadline, UniqueFd& out,
                          int* errorNumber = nullptr);

// Why binding and listening failed: the step ("bind", "stat", "chmod" or "listen") and its errno.
struct ListenFailure {
    std::string step;
    int errorNumber = 0;
};
// Reads which file a path names, with the error number of a failure; linkIdentity does.
using FileIdentityReader = std::function<std::optional<FileIdentity>(const std::filesystem::path&, int* errorNumber)>;
// Binds the socket to the path, sets the socket file to 0600 and listens. The process's file-creation mask
// is not touched (it is shared by every thread), so the file has the mode the mask gives until the chmod:
// the caller binds in a folder only the current user can enter. The identity of the socket file is read by
// path right after the bind, with `identify` (linkIdentity unless a test stands in for it); `bound`, when
// given, receives it, so that its owner can later remove that file and no other ("stat" fails the call when
// it cannot be read). After a failed step nothing listens, and the file goes only while the path names the
// file identified: one whose identity could not be read stays, since the path may name another's file by
// then (a later start finds nothing listening there and takes it for stale). The address holds at most
// `maxPathBytes` of the path, as unixAddress does.
//
// The identity is that of what the path names when it is read: the bound file, unless the path changed
// after the bind. Two servers that start on one path at the same moment can each take the other's fresh
// file, bound but not yet listening, for stale and remove it; the one whose file went listens on a socket
// no path names. If it read its identity before the other bound, its teardown removes nothing and the
// other's file stays; if after, the identity it holds is the other's file, and its teardown removes that
// file while the other still listens on it, which no helper can reach from then on.
std::optional<ListenFailure> bindAndListenUnix(int fd, std::string_view path, int backlog,
                                               std::size_t maxPathBytes = unixPathCapacity,
                                               FileIdentity* bound = nullptr,
                                               const FileIdentityReader& identify = linkIdentity);

// Whether a server listens on the socket path, asked with one connection attempt that never waits (a full
// backlog counts as a server); none when no probe socket can be made.
std::optional<bool> unixSocketAnswers(std::string_view path, std::size_t maxPathBytes = unixPathCapacity);

// The next pending connection of a listening socket, close-on-exec and non-blocking (EINTR repeats); an
// invalid descriptor when there is none (EAGAIN) or accept fails, with errno in `errorNumber` when given.
UniqueFd acceptConnection(int listener, int* errorNumber = nullptr);

// Shuts both directions of a connected socket (shutdown(2) with SHUT_RDWR): a send, or a wait for room to
// send, under way on another thread fails at once, and nothing more is sent. The descriptor stays open.
void shutdownSocket(int fd);

// send(2) with MSG_NOSIGNAL, repeated on EINTR (one call: may be short).
long sendNoSignal(int fd, const void* data, std::size_t length);

// Sends every byte, waiting with poll for the time left when the socket is full. False on an error, on a
// closed peer or when the deadline passes first.
bool sendAll(int fd, std::string_view bytes, const Deadline& deadline);

// Sets or clears O_NONBLOCK. False when fcntl fails.
bool setNonBlocking(int fd, bool nonBlocking);

}  // namespace orvek::platform
