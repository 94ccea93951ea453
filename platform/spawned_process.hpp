#pragma once
// A child process started with posix_spawn from an explicit environment, with pipes on its standard
// input and output and a pidfd for its exit. Every pipe end is made close-on-exec, so a later child never
// inherits an earlier child's pipe; the child gets SIGPIPE back at its default and an empty signal mask.
// The process is reaped exactly once, however many threads wait for it, and every waiter sees the same
// status. Signals go through the pidfd, so they can never reach a process that reused the pid.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

namespace orvek::platform {

struct SpawnOptions {
    std::string executable;                          // a path; no PATH search happens here
    std::vector<std::string> arguments;              // after argv[0], which is `executable`
    std::map<std::string, std::string> environment;  // the child's whole environment
    bool pipeStdin = true;                           // otherwise the child shares ours
    bool pipeStdout = true;
};

struct SpawnError {
    int errorNumber = 0;
    std::string description;  // "<executable>: <system error text>"
};

// How a child ended: its exit code, or the signal that ended it.
struct Termination {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int value = 0;  // the exit code or the signal number
    bool operator==(const Termination&) const = default;
};

class SpawnedProcess {
   public:
    static std::variant<std::unique_ptr<SpawnedProcess>, SpawnError> spawn(const SpawnOptions& options);

    // Kills the child if it still runs and reaps it.
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Our ends of the child's standard input (write) and output (read); each can be taken once.
    UniqueFd takeStdin() { return std::move(stdin_); }
    UniqueFd takeStdout() { return std::move(stdout_); }

    // Waits until the child has ended or the deadline passes; the status once it has ended.
    std::optional<Termination> waitForExit(const Deadline& deadline);
    bool isRunning() { return !waitForExit(Deadline(Deadline::Clock::now())).has_value(); }

    // Sends a signal unless the child is already reaped; false when it could not be sent.
    bool sendSignal(int signal);

   private:
    SpawnedProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out);
    std::optional<Termination> reap();

    pid_t pid_;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    std::mutex reapLock_;
    std::optional<Termination> termination_;  // guarded by reapLock_
};

}  // namespace orvek::platform
