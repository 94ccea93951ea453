/*
 * Launches a command as leader of its own process group, drains its output under a deadline, and
 * signals or probes processes by pid. The start step only fills in a ChildStart and hands it to
 * startChild. Because a leader's pid is also its group id, captureOutput can reach the command's
 * descendants through -pid, so it must be given the pid of a group leader. It also reaps that
 * child, and the pid must not be signalled after it returns. No state is kept between calls.
 */
#include "platform/process_group_spawn.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace orvek::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point after(SteadyClock::time_point from, double seconds) {
    // A negative or NaN span is already over; an enormous one is capped at about a year.
    if (!(seconds > 0)) return from;
    // The cap keeps the cast below from overflowing the clock's integer ticks: 3.0e7 s is 3e16 ns,
    // well within 64 bits.
    seconds = std::min(seconds, 3.0e7);
    return from + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

double secondsLeft(SteadyClock::time_point until) {
    return std::chrono::duration<double>(until - SteadyClock::now()).count();
}

}  // namespace

ChildStartResult startGroupLeader(const std::vector<std::string>& argv, const std::string& directory,
                                  const std::map<std::string, std::string>& environment,
                                  std::optional<int> standardOutput, std::optional<int> standardError,
                                  bool newSession) {
    ChildStart start;
    start.path = argv.empty() ? std::string() : argv.front();
    start.argv = argv;
    start.environment.reserve(environment.size());
    for (const auto& [name, value] : environment) start.environment.push_back(name + "=" + value);
    start.in = ChildStdio::devNull();
    start.out = standardOutput ? ChildStdio::descriptor(*standardOutput) : ChildStdio::devNull();
    start.err = standardError ? ChildStdio::descriptor(*standardError) : ChildStdio::devNull();
    start.directory = directory;
    start.newProcessGroup = true;
    start.newSession = newSession;
    start.onlyStandardDescriptors = true;
    start.defaultAllSignals = true;
    if (argv.empty()) return {-1, ENOENT};
    return startChild(start);
}

CapturedRun captureOutput(pid_t pid, UniqueFd readEnd, double timeout, std::size_t maxOutput, double readGrace,
                          const std::function<bool(std::string_view)>& isComplete) {
    CapturedRun run;
    const SteadyClock::time_point deadline = after(SteadyClock::now(), timeout);
    std::optional<SteadyClock::time_point> readDeadline;
    bool exited = false;
    char buffer[16384];

    for (;;) {
        if (!exited) {
            const pid_t reaped = ::waitpid(pid, &run.status, WNOHANG);
            // ECHILD means the child can no longer be collected here, so it counts as exited;
            // otherwise the loops would wait for it until the deadline.
            if (reaped == pid || (reaped < 0 && errno == ECHILD)) exited = true;
        }
        // A descendant may hold the write end open after the child is gone, so the end of the
        // output may never come; the grace period bounds that wait.
        if (exited && !readDeadline) readDeadline = after(SteadyClock::now(), readGrace);
        const SteadyClock::time_point limit = readDeadline ? std::min(*readDeadline, deadline) : deadline;
        const double left = secondsLeft(limit);
        if (left <= 0) break;
        // Polling at most 50 ms at a time lets the loop notice an exit that brings no pipe event.
        // Rounding up avoids a zero wait that would spin: 0.0123 s left gives 13 ms.
        const int wait = left > 0.05 ? 50 : std::max(int(std::ceil(left * 1000)), 1);
        pollfd entry{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0) {
            // The size is checked before the append, so the result can pass the limit: with
            // maxOutput 20000, two full 16384-byte chunks give 32768 bytes.
            if (run.output.size() < maxOutput) run.output.append(buffer, std::size_t(got));
            // The callback sees all output kept so far, not just the new chunk, and is not asked
            // again once the grace period runs.
            if (!readDeadline && isComplete && isComplete(run.output)) {
                readDeadline = after(SteadyClock::now(), readGrace);
            }
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
    }
    readEnd.reset();  // a child still writing now gets EPIPE instead of blocking on a full pipe

    // Output may end before the child does. This wait uses the overall deadline, not the shorter
    // read grace.
    while (!exited) {
        if (secondsLeft(deadline) <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait collects the child and its status;
            // only an interrupted call is repeated.
            while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
            }
            run.killed = true;
            return run;
        }
        const pid_t reaped = ::waitpid(pid, &run.status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return run;
}

// The pgid must be above 1: kill treats 0 as the caller's own group and -1 as every process it may
// signal.
void signalGroup(pid_t pgid, int signal) { ::kill(-pgid, signal); }

void signalProcess(pid_t pid, int signal) { ::kill(pid, signal); }

bool groupExists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool signalIfSameProcess(pid_t pid, int signal, const std::function<bool()>& isSameProcess) {
    // Opened before the check, the pidfd stays tied to one process: if that ends and its pid is
    // reused, the send fails instead of reaching the newcomer.
    UniqueFd pidfd = openProcessFd(pid);
    if (!pidfd) return false;
    if (!isSameProcess()) return false;
    return signalProcessFd(pidfd.get(), signal) == 0;
}

}  // namespace orvek::platform
