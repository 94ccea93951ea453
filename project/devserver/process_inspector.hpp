#pragma once
// Read-only questions about processes by pid: start time, parent, group, liveness, executable,
// working directory, arguments, children, group members, descendants and the family of a run. Every
// answer holds for the moment it is asked and may be stale when it returns: callers re-check an identity
// (ProcessIdentity::isSameProcessAlive) before they signal it. Nothing here fails loudly: a vanished or
// unreadable process gives none, false or an empty list. Safe to call from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process_info.hpp"
#include "project/devserver/process_identity.hpp"

namespace orvek::project {

class ProcessInspector {
   public:
    ProcessInspector() = delete;

    // The kernel's record for one process (state, parent, group, start time); none for a pid below 1 or
    // a process that is gone.
    static std::optional<platform::ProcessStat> bsdInfo(std::int32_t pid);
    static std::optional<double> startTime(std::int32_t pid);
    static std::optional<std::int32_t> parent(std::int32_t pid);
    static std::optional<std::int32_t> processGroup(std::int32_t pid);

    // The pid exists (signal 0 succeeds or fails with EPERM) and is not a zombie.
    static bool isAlive(std::int32_t pid);

    // The executable's path, invalid UTF-8 replaced by U+FFFD.
    static std::optional<std::string> path(std::int32_t pid);
    // The path the executable was started from, even after that file was removed or replaced (path reads
    // the platform's mark of a removed file then), invalid UTF-8 replaced by U+FFFD.
    static std::optional<std::string> launchedPath(std::int32_t pid);
    // The current directory; none when unreadable or empty.
    static std::optional<std::string> currentDirectory(std::int32_t pid);
    // The argument vector, each argument repaired to UTF-8; none when it cannot be read.
    static std::optional<std::vector<std::string>> arguments(std::int32_t pid);
    // realpath of the path, or the path unchanged when that fails.
    static std::string canonicalPath(const std::string& path);

    // From one pass over the process table each.
    static std::vector<std::int32_t> children(std::int32_t pid);
    static std::vector<std::int32_t> groupMembers(std::int32_t pgid);

    // Every living descendant of `root` (not `root` itself), depth first, each process before its own
    // descendants, at most maxDescendants of them.
    static constexpr std::size_t maxDescendants = 4096;
    static std::vector<ProcessIdentity> descendants(std::int32_t root);
    // The same over a given process table (one read of it, for callers that ask several questions).
    static std::vector<ProcessIdentity> descendants(std::int32_t root, std::span<const platform::ProcessStat> table);

    // The processes of a run: the leader's descendants, then each known identity that is still the same
    // living process, followed by its own descendants not listed yet. The leader itself is never part of
    // it; a process seen once stays in the family as long as it lives, even after it left the leader's
    // tree.
    static std::vector<ProcessIdentity> family(std::optional<std::int32_t> leader,
                                               const std::vector<ProcessIdentity>& known);
    // The same over a given process table.
    static std::vector<ProcessIdentity> family(std::optional<std::int32_t> leader,
                                               const std::vector<ProcessIdentity>& known,
                                               std::span<const platform::ProcessStat> table);
};

}  // namespace orvek::project
