/*
 * Judges ports by using loopback sockets: isAccepting connects to look for a listener, while
 * freePort pairs a trial bind with a connect.
 */
#include "project/devserver/port_probe.hpp"

#include <algorithm>

#include "platform/tcp_probe.hpp"

namespace orvek::project {

using platform::LoopbackFamily;

namespace {
bool isPort(int port) { return port >= 1 && port <= 65535; }
}  // namespace

bool PortProbe::isAccepting(int port, double timeout) const {
    if (!isPort(port)) return false;
    // IPv6 is tried only after IPv4 fails, so a silent port can cost twice the time out.
    return platform::connectsToLoopback(LoopbackFamily::ipv4, port, timeout) ||
           platform::connectsToLoopback(LoopbackFamily::ipv6, port, timeout);
}

std::optional<int> PortProbe::freePort(int preferring) const {
    if (!isPort(preferring)) return platform::bindLoopbackIPv4(0);
    // Capping before adding keeps the range valid: 5173 ends at 5193, but 65530 ends at 65535,
    // giving six tries.
    const int last = std::min(preferring, 65515) + 20;
    for (int port = preferring; port <= last; ++port) {
        // The bind sees IPv4 listeners; a server that listens on ::1 alone is only seen by connecting.
        if (platform::bindLoopbackIPv4(port) &&
            !platform::connectsToLoopback(LoopbackFamily::ipv6, port, ipv6CheckTimeout)) {
            return port;
        }
    }
    return platform::bindLoopbackIPv4(0);
}

}  // namespace orvek::project
