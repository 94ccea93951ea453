#include "platform/spawned_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvek::platform {
namespace {

// Called through syscall(2): this C library's <sys/pidfd.h> does not declare them with C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// A pipe whose ends are both close-on-exec and above the standard descriptors, so that dup2 onto 0 or 1
// in the child always makes a fresh descriptor without the close-on-exec flag.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int& errorNumber) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        errorNumber = errno;
        return false;
    }
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (end.get() > STDERR_FILENO) continue;
        int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            errorNumber = errno;
            return false;
        }
        end.reset(moved);
    }
    readEnd = std::move(ends[0]);
    writeEnd = std::move(ends[1]);
    return true;
}

SpawnError spawnError(const std::string& executable, int errorNumber) {
    return SpawnError{errorNumber, executable + ": " + std::strerror(errorNumber)};
}

}  // namespace

SpawnedProcess::SpawnedProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out)
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)) {}

std::variant<std::unique_ptr<SpawnedProcess>, SpawnError> SpawnedProcess::spawn(const SpawnOptions& options) {
    UniqueFd childIn, parentIn, parentOut, childOut;
    int errorNumber = 0;
    if (options.pipeStdin && !makePipe(childIn, parentIn, errorNumber)) {
        return spawnError(options.executable, errorNumber);
    }
    if (options.pipeStdout && !makePipe(parentOut, childOut, errorNumber)) {
        return spawnError(options.executable, errorNumber);
    }

    std::vector<std::string> argvStore;
    argvStore.reserve(options.arguments.size() + 1);
    argvStore.push_back(options.executable);
    argvStore.insert(argvStore.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argvStore) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    envStore.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (childIn) posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    if (childOut) posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);

    // We ignore SIGPIPE and may block signals in threads; the child starts from the defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int result = posix_spawn(&pid, options.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) return spawnError(options.executable, result);

    UniqueFd pidfd(openPidfd(pid));
    if (!pidfd) {
        // Without a pidfd we cannot watch the child safely; end it rather than leave it unwatched.
        int openError = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return spawnError(options.executable, openError);
    }
    return std::unique_ptr<SpawnedProcess>(
        new SpawnedProcess(pid, std::move(pidfd), std::move(parentIn), std::move(parentOut)));
}

SpawnedProcess::~SpawnedProcess() {
    if (!waitForExit(Deadline(Deadline::Clock::now()))) {
        sendSignal(SIGKILL);
        waitForExit(Deadline::never());
    }
}

std::optional<Termination> SpawnedProcess::reap() {
    std::scoped_lock lock(reapLock_);
    if (termination_) return termination_;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int result;
    do {
        result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                        WEXITED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // ECHILD: someone else reaped it behind our back; there is no status to keep.
        if (errno == ECHILD) termination_ = Termination{Termination::Kind::signaled, 0};
        return termination_;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    if (info.si_code == CLD_EXITED) {
        termination_ = Termination{Termination::Kind::exited, info.si_status};
    } else {
        termination_ = Termination{Termination::Kind::signaled, info.si_status};
    }
    return termination_;
}

std::optional<Termination> SpawnedProcess::waitForExit(const Deadline& deadline) {
    {
        std::scoped_lock lock(reapLock_);
        if (termination_) return termination_;
    }
    for (;;) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, deadline.pollTimeoutMillis());
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            if (auto termination = reap()) return termination;
        }
        if (ready < 0 || deadline.expired()) return reap();
    }
}

bool SpawnedProcess::sendSignal(int signal) {
    {
        std::scoped_lock lock(reapLock_);
        if (termination_) return false;
    }
    return signalPidfd(pidfd_.get(), signal) == 0;
}

}  // namespace orvek::platform
