#include "project/devserver/process_family.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/process_info.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"

namespace orvek::project {
namespace {

// While a read finds nothing new but some process has not stopped yet, the next read waits this long
// for the stops to land.
constexpr std::chrono::milliseconds stopLanding{1};

// `signal` to the group, then to each process with a pid of 2 or more; without `everyOne`, a process now
// in the group is left to the group's signal.
void send(int signal, std::optional<std::int32_t> group, const std::vector<ProcessIdentity>& processes,
          bool everyOne) {
    if (group) ProcessGroup::signalGroup(*group, signal);
    for (const ProcessIdentity& identity : processes) {
        if (identity.pid < 2) continue;
        if (group && !everyOne && ProcessInspector::processGroup(identity.pid) == *group) continue;
        identity.signal(signal);
    }
}

}  // namespace

std::vector<ProcessIdentity> ProcessFamily::signal(int signal, std::optional<std::int32_t> group,
                                                   std::optional<std::int32_t> leader,
                                                   const std::vector<ProcessIdentity>& listed) {
    std::vector<ProcessIdentity> family = listed;
    std::unordered_set<ProcessIdentity> seen(listed.begin(), listed.end());
    send(SIGSTOP, group, family, false);

    // A read is no snapshot: a child forked while it went on may sit where it had already looked. Only a
    // read begun once every process had stopped, so that none could fork any more, sees the family whole.
    bool stoppedBefore = false;
    for (int read = 0; read < maxReads; ++read) {
        const std::vector<platform::ProcessStat> table = platform::readAllProcessStats();
        std::unordered_map<std::int32_t, const platform::ProcessStat*> byPid;
        byPid.reserve(table.size());
        std::vector<ProcessIdentity> known = family;
        for (const platform::ProcessStat& process : table) {
            byPid.emplace(process.pid, &process);
            // A member of the group that no read reached (its parent ended) forks like any other.
            if (group && process.group == *group && process.pid != leader && !process.isZombie()) {
                known.push_back(ProcessIdentity{process.pid, process.startTime});
            }
        }
        bool fresh = false;
        std::vector<ProcessIdentity> running;
        for (const ProcessIdentity& identity : ProcessInspector::family(leader, known, table)) {
            if (seen.insert(identity).second) {
                family.push_back(identity);
                fresh = true;
            }
            if (auto found = byPid.find(identity.pid); found != byPid.end() && !found->second->isStopped()) {
                running.push_back(identity);
            }
        }
        if (leader) {
            if (auto found = byPid.find(*leader); found != byPid.end()) {
                const platform::ProcessStat& process = *found->second;
                if (!process.isZombie() && !process.isStopped()) running.push_back({process.pid, process.startTime});
            }
        }
        if (stoppedBefore && !fresh && running.empty()) break;
        stoppedBefore = running.empty();
        // New processes, and any that something else let go on meanwhile.
        for (const ProcessIdentity& identity : running) identity.signal(SIGSTOP);
        if (!fresh && !running.empty()) std::this_thread::sleep_for(stopLanding);
    }

    send(signal, group, family, signal == SIGKILL);
    if (signal != SIGKILL) send(SIGCONT, group, family, false);
    return family;
}

}  // namespace orvek::project
