#pragma once
// TCP connects and binds on the loopback interface, for telling whether a local port is in use. Every
// socket made here is close-on-exec and is closed before the call returns.

#include <optional>

namespace orvek::platform {

enum class LoopbackFamily { ipv4, ipv6 };  // 127.0.0.1 or ::1

// Whether a TCP connection to the family's loopback address on `port` is made within `timeoutSeconds`.
// False for a port outside 1-65535, a socket that cannot be made, a refused or timed-out connect, a machine
// without that loopback address, and a connect that landed on its own socket (the kernel's simultaneous
// open, when the chosen source port equals the port asked about): nothing listens there.
bool connectsToLoopback(LoopbackFamily family, int port, double timeoutSeconds);

// Whether a connected TCP socket's own address and port are also its peer's: a connect that met itself.
bool isConnectedToItself(int fd);

// Binds a fresh IPv4 TCP socket to 127.0.0.1 on `port` (0: the system chooses), reads the bound address back
// and closes the socket again; the port it was bound to, or none when any step fails. No address reuse.
std::optional<int> bindLoopbackIPv4(int port);

}  // namespace orvek::platform
