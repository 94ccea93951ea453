#include "project/devserver/process_family.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "platform/process_info.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"

namespace orvek::project {
namespace {

using platform::ProcessStat;

// While a read finds nothing new but some process has not stopped yet, the next read waits this long
// for the stops to land.
constexpr std::chrono::milliseconds stopLanding{1};

// The same-process check's tolerance, against a start time read from the table.
bool sameStart(double a, double b) { return std::fabs(a - b) < 0.001; }

// The run's processes in one read of the table, zombies left out; see the header for who counts. A zombie
// of the run still counts while the walk goes on: its pid keeps the ids of its group and session.
std::vector<const ProcessStat*> runIn(const std::vector<ProcessStat>& table, std::optional<std::int32_t> group,
                                      const std::optional<ProcessIdentity>& leader,
                                      const std::vector<ProcessIdentity>& known) {
    std::unordered_map<pid_t, std::size_t> byPid;
    std::unordered_multimap<pid_t, std::size_t> byParent, byGroup, bySession;
    byPid.reserve(table.size());
    byParent.reserve(table.size());
    byGroup.reserve(table.size());
    bySession.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        byPid.emplace(table[i].pid, i);
        byParent.emplace(table[i].parent, i);
        byGroup.emplace(table[i].group, i);
        bySession.emplace(table[i].session, i);
    }

    std::vector<char> taken(table.size(), 0);
    std::vector<std::size_t> walk;
    auto take = [&](std::size_t i) {
        if (taken[i]) return;
        // A process at the leader's pid that is not the leader is nobody the run knows.
        if (leader && table[i].pid == leader->pid && !sameStart(table[i].startTime, leader->startTime)) return;
        taken[i] = 1;
        walk.push_back(i);
    };
    auto takeIdentity = [&](const ProcessIdentity& identity) {
        auto found = byPid.find(identity.pid);
        if (found == byPid.end()) return;
        const ProcessStat& process = table[found->second];
        if (!process.isZombie() && sameStart(process.startTime, identity.startTime)) take(found->second);
    };
    auto takeAll = [&](const std::unordered_multimap<pid_t, std::size_t>& index, pid_t key) {
        for (auto [at, end] = index.equal_range(key); at != end; ++at) take(at->second);
    };

    if (leader) takeIdentity(*leader);
    if (group) takeAll(byGroup, *group);
    for (const ProcessIdentity& identity : known) takeIdentity(identity);
    for (std::size_t next = 0; next < walk.size(); ++next) {
        const pid_t pid = table[walk[next]].pid;
        if (pid < 2) continue;
        takeAll(byParent, pid);
        takeAll(byGroup, pid);
        takeAll(bySession, pid);
    }

    std::vector<const ProcessStat*> out;
    out.reserve(walk.size());
    for (std::size_t i : walk) {
        if (!table[i].isZombie()) out.push_back(&table[i]);
    }
    return out;
}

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
                                                   std::optional<ProcessIdentity> leader,
                                                   const std::vector<ProcessIdentity>& listed) {
    std::vector<ProcessIdentity> family = listed;
    std::unordered_map<pid_t, double> seen;
    for (const ProcessIdentity& identity : listed) seen.emplace(identity.pid, identity.startTime);
    if (leader) leader->signal(SIGSTOP);
    for (const ProcessIdentity& identity : listed) identity.signal(SIGSTOP);

    // A read is no snapshot: a child forked while it went on may sit where it had already looked. Only a
    // read begun once every process had stopped, so that none could fork any more, sees the family whole.
    bool stoppedBefore = false;
    for (int read = 0; read < maxReads; ++read) {
        const std::vector<ProcessStat> table = platform::readAllProcessStats();
        bool fresh = false;
        std::vector<ProcessIdentity> running;
        for (const ProcessStat* process : runIn(table, group, leader, family)) {
            const ProcessIdentity identity{process->pid, process->startTime};
            const bool isLeader = leader && identity.pid == leader->pid;
            if (!isLeader) {
                auto [known, added] = seen.emplace(identity.pid, identity.startTime);
                if (added || !sameStart(known->second, identity.startTime)) {
                    known->second = identity.startTime;
                    family.push_back(identity);
                    fresh = true;
                }
            }
            if (!process->isStopped()) running.push_back(identity);
        }
        if (stoppedBefore && !fresh && running.empty()) break;
        stoppedBefore = running.empty();
        // New processes, and any that something else let go on meanwhile.
        for (const ProcessIdentity& identity : running) identity.signal(SIGSTOP);
        if (!fresh && !running.empty()) std::this_thread::sleep_for(stopLanding);
    }

    std::vector<ProcessIdentity> held;
    held.reserve(family.size() + 1);
    if (leader) held.push_back(*leader);
    held.insert(held.end(), family.begin(), family.end());
    send(signal, group, held, signal == SIGKILL);
    if (signal != SIGKILL) send(SIGCONT, group, held, true);
    return family;
}

bool ProcessFamily::groupIsTheRuns(std::int32_t group, bool pinned, const std::vector<ProcessIdentity>& members) {
    if (group < 2) return false;
    if (pinned) return true;
    return std::any_of(members.begin(), members.end(), [&](const ProcessIdentity& identity) {
        return ProcessInspector::processGroup(identity.pid) == group && identity.isSameProcessAlive();
    });
}

}  // namespace orvek::project
