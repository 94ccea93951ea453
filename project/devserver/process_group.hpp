#pragma once
// Starting commands as leaders of new process groups, running a short command to its end with its output
// captured under a deadline, signalling and probing whole groups, and decoding wait statuses. Every start
// reads its executable from an absolute argv[0] (never a PATH search), gives the child /dev/null as
// standard input, every signal at its default, an empty signal mask and no descriptor beyond 0, 1 and 2.
// Safe to call from any thread; the one shared state is the start counter.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"
#include "project/devserver/dev_server_failure.hpp"

namespace orvek::project {

class ProcessGroup {
   public:
    ProcessGroup() = delete;

    using Environment = std::map<std::string, std::string>;

    // A started group leader with its output on pipes. The read ends are non-blocking and close-on-exec;
    // they end with end of file once the child and everything it started have closed their output.
    struct Spawned {
        std::int32_t pid = 0;  // also the id of its new process group
        platform::UniqueFd stdout;
        platform::UniqueFd stderr;
        std::optional<double> startTime;  // as ProcessInspector::startTime read it right after the start
    };

    // Fails with SpawnFailed{"No executable"} for an empty vector or an argv[0] that does not begin with
    // "/", otherwise with the system's text for the error of the failing step. Nothing is left open
    // after a failure.
    static std::variant<Spawned, DevServerFailure> spawn(const std::vector<std::string>& argv,
                                                         const std::filesystem::path& directory,
                                                         const Environment& environment);

    // The bare start step: standard output and error go to the given descriptors, or to /dev/null when
    // none. Counts the attempt, then starts; the pid, or SpawnFailed with the system's text.
    static std::variant<std::int32_t, DevServerFailure> spawnRaw(const std::vector<std::string>& argv,
                                                                 const std::filesystem::path& directory,
                                                                 const Environment& environment,
                                                                 std::optional<std::int32_t> stdout,
                                                                 std::optional<std::int32_t> stderr);

    struct Captured {
        std::int32_t exitCode = 0;  // -1 when killed at the deadline or ended by a signal
        std::string output;         // standard output; standard error goes to /dev/null
        bool operator==(const Captured&) const = default;
    };
    // Runs the command to its end and returns its output; none only when the pipe or the start failed.
    // The command leads a new session (and so its own group) without a controlling terminal; the start
    // counts in spawnCount like one of spawnRaw.
    // Reading stops at end of output, `readGrace` seconds after the exit was seen or after `isComplete`
    // first answered true, or at `timeout`; the child then has until `timeout` to exit before its group
    // and itself are killed. `output` keeps whole chunks while it holds fewer than `maxOutput` bytes.
    static std::optional<Captured> runCapturing(const std::vector<std::string>& argv,
                                                const std::filesystem::path& directory,
                                                const Environment& environment, double timeout,
                                                std::size_t maxOutput, double readGrace,
                                                const std::function<bool(std::string_view)>& isComplete = {});

    // Sends the signal to the whole group when pgid is above 1; otherwise does nothing.
    static void signalGroup(std::int32_t pgid, int signal);
    // False below 2; otherwise true while the group has a member that is not a zombie.
    static bool isGroupAlive(std::int32_t pgid);

    // The exit code of a normal exit (bits 8 to 15 when the low seven bits are 0), else none.
    static std::optional<std::int32_t> exitCode(std::int32_t status);
    // The signal that ended the process (the low seven bits, 1 to 126), else none.
    static std::optional<std::int32_t> terminatingSignal(std::int32_t status);

    // Start attempts this process has made through spawnRaw, failed ones included.
    static std::int64_t spawnCount();
};

}  // namespace orvek::project
