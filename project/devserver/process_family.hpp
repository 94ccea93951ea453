#pragma once
// Signalling every process of a run at once. A read of the family is stale the moment it returns: a
// process of the run may fork while it goes on, and a child that moves to a session of its own before the
// signal is in neither the group nor the read, so the signal that ends its parent would set it free. The
// family is therefore held still first (a stopped process cannot fork), read again until a read finds it
// whole, and only then signalled. Only processes a read has found and identified are held still, each on
// its own, so that every one of them is let go on again: a stop sent to a group by its id would also
// reach a member leaving it for a session of its own at that moment, which no read finds to let go on.
// No read finds a process that left both the group and its parent before any look, for a session that it
// leads itself: it is neither held still nor signalled, and runs on.
// Safe to call from any thread; keeps no state.

#include <cstdint>
#include <optional>
#include <vector>

#include "project/devserver/process_identity.hpp"

namespace orvek::project {

class ProcessFamily {
   public:
    ProcessFamily() = delete;

    // Signals a run: `group` is its process group, when that may be signalled as a whole (none once its id
    // may belong to strangers, see groupIsTheRuns); `leader` its leader while that is the run's (for a
    // child of this process: not yet reaped); `listed` what was read of its family before.
    // 1. SIGSTOP to the leader and to each listed process.
    // 2. A read of the process table. The run's processes in it: the leader (when it is still the same
    //    process), the group's members, each process found so far that is still the same process; then,
    //    of every one of these, its children, and the members of a group or a session whose id is its pid
    //    (which only it can have made while it lives), and so on. SIGSTOP to every one of them that has not
    //    stopped yet. Again, until a read that follows one which saw every process stopped finds nothing
    //    new and all still stopped; at most maxReads reads.
    // 3. `signal` to the group, then to the leader and each process found: SIGKILL to every one, any other
    //    signal only to those outside the group, which the group's signal reached.
    // 4. Unless `signal` is SIGKILL, SIGCONT to the group and to the leader and each process found, so the
    //    family takes the signal and has its grace (a stopped process acts on no signal but SIGKILL).
    // Every signal to one process goes through the same-process check. Returns `listed`, followed by what
    // the reads found besides (never the leader).
    static std::vector<ProcessIdentity> signal(int signal, std::optional<std::int32_t> group,
                                               std::optional<ProcessIdentity> leader,
                                               const std::vector<ProcessIdentity>& listed);

    // Whether the group `group` may be signalled by its id: never below 2; always while its id is `pinned`
    // (its leader is alive, or a zombie not yet reaped by us); otherwise only while one of `members` is
    // still that same process and in the group, since an emptied group's id may be handed to strangers.
    static bool groupIsTheRuns(std::int32_t group, bool pinned, const std::vector<ProcessIdentity>& members);

    static constexpr int maxReads = 16;
};

}  // namespace orvek::project
