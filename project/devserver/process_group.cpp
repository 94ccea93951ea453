#include "project/devserver/process_group.hpp"

#include <cstring>
#include <mutex>

#include "platform/process_group_spawn.hpp"
#include "platform/process_info.hpp"
#include "platform/spawned_process.hpp"
#include "project/devserver/process_inspector.hpp"

namespace orvek::project {
namespace {

std::mutex& counterLock() {
    static std::mutex lock;
    return lock;
}
std::int64_t counter = 0;  // guarded by counterLock()

DevServerFailure spawnFailed(int errorNumber) {
    return DevServerFailure::SpawnFailed{std::strerror(errorNumber)};
}

// Counts the attempt, then starts the group leader (in a session of its own with `newSession`).
std::variant<std::int32_t, DevServerFailure> startLeader(const std::vector<std::string>& argv,
                                                         const std::filesystem::path& directory,
                                                         const ProcessGroup::Environment& environment,
                                                         std::optional<std::int32_t> stdout,
                                                         std::optional<std::int32_t> stderr, bool newSession) {
    {
        std::scoped_lock lock(counterLock());
        ++counter;
    }
    const platform::ChildStartResult started =
        platform::startGroupLeader(argv, directory.string(), environment, stdout, stderr, newSession);
    if (!started.started()) return spawnFailed(started.errorNumber);
    return std::int32_t(started.pid);
}

}  // namespace

std::variant<ProcessGroup::Spawned, DevServerFailure> ProcessGroup::spawn(const std::vector<std::string>& argv,
                                                                          const std::filesystem::path& directory,
                                                                          const Environment& environment) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        return DevServerFailure::SpawnFailed{"No executable"};
    }
    auto out = platform::makePipe();
    if (const int* error = std::get_if<int>(&out)) return spawnFailed(*error);
    auto err = platform::makePipe();
    if (const int* error = std::get_if<int>(&err)) return spawnFailed(*error);
    platform::Pipe& outPipe = std::get<platform::Pipe>(out);
    platform::Pipe& errPipe = std::get<platform::Pipe>(err);
    for (const platform::UniqueFd* end : {&outPipe.readEnd, &errPipe.readEnd}) {
        if (int error = platform::setNonBlocking(end->get())) return spawnFailed(error);
    }

    auto started = spawnRaw(argv, directory, environment, outPipe.writeEnd.get(), errPipe.writeEnd.get());
    // Our copies of the write ends go at once, so the reads end when the child's side is closed.
    outPipe.writeEnd.reset();
    errPipe.writeEnd.reset();
    if (auto* failure = std::get_if<DevServerFailure>(&started)) return std::move(*failure);

    const std::int32_t pid = std::get<std::int32_t>(started);
    return Spawned{pid, std::move(outPipe.readEnd), std::move(errPipe.readEnd), ProcessInspector::startTime(pid)};
}

std::variant<std::int32_t, DevServerFailure> ProcessGroup::spawnRaw(const std::vector<std::string>& argv,
                                                                    const std::filesystem::path& directory,
                                                                    const Environment& environment,
                                                                    std::optional<std::int32_t> stdout,
                                                                    std::optional<std::int32_t> stderr) {
    return startLeader(argv, directory, environment, stdout, stderr, false);
}

std::optional<ProcessGroup::Captured> ProcessGroup::runCapturing(const std::vector<std::string>& argv,
                                                                 const std::filesystem::path& directory,
                                                                 const Environment& environment, double timeout,
                                                                 std::size_t maxOutput, double readGrace,
                                                                 const std::function<bool(std::string_view)>& isComplete) {
    auto made = platform::makePipe();
    if (std::holds_alternative<int>(made)) return std::nullopt;
    platform::Pipe& pipe = std::get<platform::Pipe>(made);
    // A session of its own: a short command run from a program with a controlling terminal would otherwise
    // be a background job there, stopped by job control the moment it reaches for the terminal (as an
    // interactive shell does), and only the deadline would end the wait.
    auto started = startLeader(argv, directory, environment, pipe.writeEnd.get(), std::nullopt, true);
    pipe.writeEnd.reset();
    if (std::holds_alternative<DevServerFailure>(started)) return std::nullopt;

    const std::int32_t pid = std::get<std::int32_t>(started);
    platform::CapturedRun run =
        platform::captureOutput(pid, std::move(pipe.readEnd), timeout, maxOutput, readGrace, isComplete);
    const std::int32_t code = run.killed ? -1 : exitCode(run.status).value_or(-1);
    return Captured{code, std::move(run.output)};
}

void ProcessGroup::signalGroup(std::int32_t pgid, int signal) {
    if (pgid > 1) platform::signalGroup(pgid, signal);
}

bool ProcessGroup::isGroupAlive(std::int32_t pgid) {
    if (pgid < 2 || !platform::groupExists(pgid)) return false;
    // A group of zombies still answers signal 0: it counts only while a member that has not ended
    // remains. The leader is the usual one, so look at it before the whole table.
    if (auto leader = platform::readProcessStat(pgid); leader && leader->group == pgid && !leader->isZombie()) {
        return true;
    }
    for (const platform::ProcessStat& process : platform::readAllProcessStats()) {
        if (process.group == pgid && !process.isZombie()) return true;
    }
    return false;
}

std::optional<std::int32_t> ProcessGroup::exitCode(std::int32_t status) {
    if ((status & 0x7f) != 0) return std::nullopt;
    return (status >> 8) & 0xff;
}

std::optional<std::int32_t> ProcessGroup::terminatingSignal(std::int32_t status) {
    const std::int32_t low = status & 0x7f;
    if (low < 1 || low > 126) return std::nullopt;
    return low;
}

std::int64_t ProcessGroup::spawnCount() {
    std::scoped_lock lock(counterLock());
    return counter;
}

}  // namespace orvek::project
