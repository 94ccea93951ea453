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

// A pipe whose ends are both close-on-exec and above the standard descriptors, so that a dup2 onto 0, 1
// or 2 in a child always makes a fresh descriptor without the flag, and no other child inherits an end.
struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};
// The pipe, or the error number of the call that failed.
std::variant<Pipe, int> makePipe();
// Adds O_NONBLOCK to a descriptor's status flags; 0, or the error number.
int setNonBlocking(int fd);

// What one of a child's descriptors 0, 1 and 2 is.
struct ChildStdio {
    enum class Kind { inherit, devNull, descriptor };
    Kind kind = Kind::inherit;
    int fd = -1;  // for `descriptor`
    static ChildStdio inherited() { return {}; }
    static ChildStdio devNull() { return {Kind::devNull, -1}; }
    static ChildStdio descriptor(int fd) { return {Kind::descriptor, fd}; }
};

// Everything one start needs. This is the one place in the tree that calls posix_spawn.
struct ChildStart {
    std::string path;                      // the executable; never searched for on a PATH
    std::vector<std::string> argv;         // the whole vector, argv[0] included
    std::vector<std::string> environment;  // "NAME=value" entries: the child's whole environment
    ChildStdio in, out, err;
    std::optional<std::string> directory;  // the child's working directory; ours when none
    bool newProcessGroup = false;          // the child leads a new group whose id is its pid
    // The child leads a new session, and so a new group whose id is its pid, with no controlling terminal:
    // nothing it does can be stopped by the terminal's job control. Takes the place of newProcessGroup.
    bool newSession = false;
    bool onlyStandardDescriptors = false;  // descriptors above 2 are closed in the child, whatever their flags
    bool defaultAllSignals = false;        // every signal at its default; otherwise SIGPIPE alone is reset
};

// The new pid, or the error number of the step that failed: a file action or attribute that could not
// be set (the child is then never started), or posix_spawn itself (a missing file, a folder that cannot
// be entered, ...). The child always starts with an empty signal mask.
struct ChildStartResult {
    pid_t pid = -1;
    int errorNumber = 0;
    bool started() const { return errorNumber == 0; }
};
ChildStartResult startChild(const ChildStart& start);

// A pidfd for the process that has this pid now (invalid when there is none, with errno set), and a
// signal sent through one: the signal can then only reach that very process, never a later one that
// reused its pid. 0, or the error number.
UniqueFd openProcessFd(pid_t pid);
int signalProcessFd(int pidfd, int signal);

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
