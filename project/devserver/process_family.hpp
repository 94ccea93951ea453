#pragma once
// Signalling every process of a run at once. A read of the family is stale the moment it returns: a
// process of the run may fork while it goes on, and a child that moves to a session of its own before the
// signal is in neither the group nor the read, so the signal that ends its parent would set it free. The
// family is therefore held still first (a stopped process cannot fork), read again until a read finds it
// whole, and only then signalled. Safe to call from any thread; keeps no state.

#include <cstdint>
#include <optional>
#include <vector>

#include "project/devserver/process_identity.hpp"

namespace orvek::project {

class ProcessFamily {
   public:
    ProcessFamily() = delete;

    // Signals a run: `group` is its process group, when that may be signalled as a whole (none once its id
    // may belong to strangers); `leader` its leader while that is not reaped (none afterwards); `listed`
    // what was read of its family before.
    // 1. SIGSTOP to the group and to each listed process.
    // 2. A read of the process table: the leader's descendants, the group's living members, and each
    //    process found so far that is still the same living process, each with its descendants. SIGSTOP to
    //    every one of them (and the leader) that has not stopped yet. Again, until a read that follows one
    //    which saw every process stopped finds nothing new and all still stopped; at most maxReads reads.
    // 3. `signal` to the group, then to each process found: SIGKILL to every one, any other signal only to
    //    those outside the group, which the group's signal reached.
    // 4. Unless `signal` is SIGKILL, SIGCONT in the same way, so the family takes the signal and has its
    //    grace (a stopped process acts on no signal but SIGKILL).
    // Every signal to one process goes through the same-process check. Returns `listed`, followed by what
    // the reads found besides.
    static std::vector<ProcessIdentity> signal(int signal, std::optional<std::int32_t> group,
                                               std::optional<std::int32_t> leader,
                                               const std::vector<ProcessIdentity>& listed);

    static constexpr int maxReads = 16;
};

}  // namespace orvek::project
