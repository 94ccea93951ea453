/*
 * Answers questions about processes from two sources: a fresh record of one pid, or one snapshot
 * of the whole process table. The tree questions index a snapshot by pid and by parent, then walk
 * it from a root with an explicit stack. A run's family joins the walk from its leader with a walk
 * from each known process that still passes the start time check, so one that left the leader's
 * tree is still found. Overloads that take a table let several questions share one snapshot.
 */
#include "project/devserver/process_inspector.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "platform/process_group_spawn.hpp"
#include "platform/text.hpp"

namespace orvek::project {
namespace {

using Table = std::span<const platform::ProcessStat>;

// The children of every process in one table, in table order.
struct Tree {
    // The index keeps pointers into `table` and copies no record, so the table must outlive the
    // tree.
    explicit Tree(Table table) {
        byPid.reserve(table.size());
        childrenOf.reserve(table.size());
        for (const platform::ProcessStat& process : table) {
            byPid.emplace(process.pid, &process);
            // Filed under the parent's pid even when the parent has no entry in the table, so
            // children() can answer for a pid that find() does not know.
            childrenOf[process.parent].push_back(process.pid);
        }
    }
    const platform::ProcessStat* find(std::int32_t pid) const {
        auto it = byPid.find(pid);
        return it == byPid.end() ? nullptr : it->second;
    }
    const std::vector<std::int32_t>* children(std::int32_t pid) const {
        auto it = childrenOf.find(pid);
        return it == childrenOf.end() ? nullptr : &it->second;
    }

    std::unordered_map<std::int32_t, const platform::ProcessStat*> byPid;
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> childrenOf;
};

// Depth first from `root`, appending each living process not in `seen` before its own descendants.
// `seen` holds pids; `limit` bounds the whole result.
void appendDescendants(const Tree& tree, std::int32_t root, std::unordered_set<std::int32_t>& seen,
                       std::vector<ProcessIdentity>& result, std::size_t limit) {
    // Marking the root first keeps it out of the result, even if the table's parent links lead
    // back to it.
    seen.insert(root);
    std::vector<std::int32_t> stack;
    auto push = [&](std::int32_t pid) {
        if (const auto* children = tree.children(pid)) stack.insert(stack.end(), children->begin(), children->end());
    };
    push(root);
    while (!stack.empty()) {
        // Taken from the end, so the last child in table order comes first, and its whole subtree
        // is listed before its siblings. With 10 the parent of 11 and 12, and 12 the parent of 13,
        // the walk from 10 gives 12, 13, 11.
        const std::int32_t pid = stack.back();
        stack.pop_back();
        // Tested before each append, so the result stops at exactly `limit` entries and whatever
        // is still on the stack is dropped.
        if (result.size() >= limit) break;
        // A table read while processes come and go need not form a proper tree; `seen` makes the
        // walk end even if its links form a loop.
        if (pid <= 0 || !seen.insert(pid).second) continue;
        const platform::ProcessStat* process = tree.find(pid);
        // An ended process has no children left: the kernel handed them to a reaper when it exited.
        if (process == nullptr || process->isZombie()) continue;
        result.push_back(ProcessIdentity{pid, process->startTime});
        push(pid);
    }
}

// The same test as ProcessIdentity::isSameProcessAlive, but against the snapshot, so it costs no
// further read. A null `process`, for a pid not in the table, gives false.
bool sameLivingProcess(const platform::ProcessStat* process, const ProcessIdentity& identity) {
    return process != nullptr && !process->isZombie() && std::fabs(process->startTime - identity.startTime) < 0.001;
}

}  // namespace

std::optional<platform::ProcessStat> ProcessInspector::bsdInfo(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    return platform::readProcessStat(pid);
}

// This and the next two each read the record anew. Answers taken one after another may describe
// different moments, or different processes if the pid was reused between them; take one bsdInfo
// when the values must belong together.
std::optional<double> ProcessInspector::startTime(std::int32_t pid) {
    auto info = bsdInfo(pid);
    if (!info) return std::nullopt;
    return info->startTime;
}

std::optional<std::int32_t> ProcessInspector::parent(std::int32_t pid) {
    auto info = bsdInfo(pid);
    if (!info) return std::nullopt;
    return info->parent;
}

std::optional<std::int32_t> ProcessInspector::processGroup(std::int32_t pid) {
    auto info = bsdInfo(pid);
    if (!info) return std::nullopt;
    return info->group;
}

bool ProcessInspector::isAlive(std::int32_t pid) {
    // The existence probe comes first because it needs no readable record; the record then only
    // serves to rule out a zombie, which still answers the probe.
    if (pid < 1 || !platform::processExists(pid)) return false;
    const auto info = bsdInfo(pid);
    // Gone since the probe, or unreadable: the probe's answer stands unless it is gone now.
    if (!info) return platform::processExists(pid);
    return !info->isZombie();
}

std::optional<std::string> ProcessInspector::path(std::int32_t pid) {
    auto path = platform::executablePath(pid);
    if (!path) return std::nullopt;
    return platform::repairUTF8(*path);
}

std::optional<std::string> ProcessInspector::launchedPath(std::int32_t pid) {
    auto path = platform::launchedExecutablePath(pid);
    if (!path) return std::nullopt;
    return platform::repairUTF8(*path);
}

std::optional<std::string> ProcessInspector::currentDirectory(std::int32_t pid) {
    return platform::currentDirectory(pid);
}

std::optional<std::vector<std::string>> ProcessInspector::arguments(std::int32_t pid) {
    auto arguments = platform::commandLine(pid);
    if (!arguments) return std::nullopt;
    for (std::string& argument : *arguments) argument = platform::repairUTF8(argument);
    return arguments;
}

std::string ProcessInspector::canonicalPath(const std::string& path) {
    return platform::realPath(path).value_or(path);
}

// Direct children only. Unlike descendants, this keeps zombies, as does groupMembers below, so a
// listed pid may already have ended.
std::vector<std::int32_t> ProcessInspector::children(std::int32_t pid) {
    std::vector<std::int32_t> result;
    for (const platform::ProcessStat& process : platform::readAllProcessStats()) {
        if (process.parent == pid && process.pid > 0) result.push_back(process.pid);
    }
    return result;
}

std::vector<std::int32_t> ProcessInspector::groupMembers(std::int32_t pgid) {
    std::vector<std::int32_t> result;
    for (const platform::ProcessStat& process : platform::readAllProcessStats()) {
        if (process.group == pgid && process.pid > 0) result.push_back(process.pid);
    }
    return result;
}

std::vector<ProcessIdentity> ProcessInspector::descendants(std::int32_t root) {
    const std::vector<platform::ProcessStat> table = platform::readAllProcessStats();
    return descendants(root, table);
}

// `root` needs no entry in the table: a root that is gone gives an empty list unless some process
// still names it as parent.
std::vector<ProcessIdentity> ProcessInspector::descendants(std::int32_t root, Table table) {
    const Tree tree(table);
    std::unordered_set<std::int32_t> seen;
    std::vector<ProcessIdentity> result;
    appendDescendants(tree, root, seen, result, maxDescendants);
    return result;
}

std::vector<ProcessIdentity> ProcessInspector::family(std::optional<std::int32_t> leader,
                                                      const std::vector<ProcessIdentity>& known) {
    const std::vector<platform::ProcessStat> table = platform::readAllProcessStats();
    return family(leader, known, table);
}

std::vector<ProcessIdentity> ProcessInspector::family(std::optional<std::int32_t> leader,
                                                      const std::vector<ProcessIdentity>& known, Table table) {
    const Tree tree(table);
    std::vector<ProcessIdentity> result;
    // Without a leader the family rests on the known identities alone.
    if (leader) {
        std::unordered_set<std::int32_t> visited;
        appendDescendants(tree, *leader, visited, result, maxDescendants);
    }
    std::unordered_set<ProcessIdentity> seen(result.begin(), result.end());
    // A known pid that has been reused fails the start time check and is skipped together with its
    // children, so strangers do not enter the family through it.
    for (const ProcessIdentity& identity : known) {
        if (identity.pid < 1 || seen.contains(identity) || !sameLivingProcess(tree.find(identity.pid), identity)) {
            continue;
        }
        result.push_back(identity);
        seen.insert(identity);
        // Each walk gets its own visited set, so it also passes through processes listed earlier
        // and can reach new ones below them; `seen` then drops the repeats. The limit therefore
        // holds for each walk, and the joined list may be longer than maxDescendants.
        std::unordered_set<std::int32_t> visited;
        std::vector<ProcessIdentity> more;
        appendDescendants(tree, identity.pid, visited, more, maxDescendants);
        for (const ProcessIdentity& descendant : more) {
            if (seen.insert(descendant).second) result.push_back(descendant);
        }
    }
    return result;
}

}  // namespace orvek::project
