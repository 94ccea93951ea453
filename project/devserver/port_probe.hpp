#pragma once
// Whether something accepts TCP connections on a local port, and which port near a preferred one is free.
// The two questions are interfaces so that the runner, launch planning and the static site server can be
// handed another answer in tests; PortProbe answers both with real sockets on the loopback interface.

#include <optional>

namespace orvek::project {

class PortProbing {
   public:
    virtual ~PortProbing() = default;
    // Blocks the caller for at most about `timeout` seconds per address family tried.
    virtual bool isAccepting(int port, double timeout) const = 0;
};

class PortFinding {
   public:
    virtual ~PortFinding() = default;
    // A free local port, `preferring` itself when it is free; none only when no port can be bound at all.
    virtual std::optional<int> freePort(int preferring) const = 0;
};

// No state: one value may be shared by any number of threads.
class PortProbe final : public PortProbing, public PortFinding {
   public:
    PortProbe() = default;

    // False at once for a port outside 1-65535. Otherwise tries 127.0.0.1, then ::1, each with the whole
    // time out; true when either accepts.
    bool isAccepting(int port, double timeout) const override;

    // Tries `preferring` and up to 20 ports above it (never beyond 65535): the first that binds on
    // 127.0.0.1 and has nothing listening on ::1. When none is, or `preferring` is no port, a port that the
    // system chooses.
    std::optional<int> freePort(int preferring) const override;

    // How long freePort waits for an IPv6 listener to answer on each port.
    static constexpr double ipv6CheckTimeout = 0.1;
};

}  // namespace orvek::project
