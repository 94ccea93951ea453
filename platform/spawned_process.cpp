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
#include <tuple>

namespace orvek::platform {
namespace {

SpawnError spawnError(const std::string& executable, int errorNumber) {
    return SpawnError{errorNumber, executable + ": " + std::strerror(errorNumber)};
}

// Owns a file-actions object and an attributes object for one start.
class SpawnSetup {
   public:
    SpawnSetup() {
        actionsError_ = posix_spawn_file_actions_init(&actions_);
        attributesError_ = posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        if (actionsError_ == 0) posix_spawn_file_actions_destroy(&actions_);
        if (attributesError_ == 0) posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int initError() const { return actionsError_ != 0 ? actionsError_ : attributesError_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

   private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    int actionsError_ = 0;
    int attributesError_ = 0;
};

int addStdio(posix_spawn_file_actions_t* actions, const ChildStdio& stdio, int target, int openFlags) {
    switch (stdio.kind) {
        case ChildStdio::Kind::inherit:
            return 0;
        case ChildStdio::Kind::devNull:
            return posix_spawn_file_actions_addopen(actions, target, "/dev/null", openFlags, 0);
        case ChildStdio::Kind::descriptor:
            return posix_spawn_file_actions_adddup2(actions, stdio.fd, target);
    }
    return EINVAL;
}

}  // namespace

// Called through syscall(2): this C library's <sys/pidfd.h> does not declare them with C linkage.
UniqueFd openProcessFd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

int signalProcessFd(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

std::variant<Pipe, int> makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (end.get() > STDERR_FILENO) continue;
        int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        end.reset(moved);
    }
    return Pipe{std::move(ends[0]), std::move(ends[1])};
}

int setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

ChildStartResult startChild(const ChildStart& start) {
    SpawnSetup setup;
    if (int error = setup.initError()) return {-1, error};
    posix_spawn_file_actions_t* actions = setup.actions();
    posix_spawnattr_t* attributes = setup.attributes();

    // Every step is checked: a file action that silently failed to register would leave the child on our
    // own standard input or output.
    int error = addStdio(actions, start.in, STDIN_FILENO, O_RDONLY);
    if (error == 0) error = addStdio(actions, start.out, STDOUT_FILENO, O_WRONLY);
    if (error == 0) error = addStdio(actions, start.err, STDERR_FILENO, O_WRONLY);
    if (error == 0 && start.directory) error = posix_spawn_file_actions_addchdir_np(actions, start.directory->c_str());
    if (error == 0 && start.onlyStandardDescriptors) error = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (error != 0) return {-1, error};

    // We ignore SIGPIPE and may block signals in threads; the child starts from the defaults.
    sigset_t defaults;
    if (start.defaultAllSignals) {
        sigfillset(&defaults);
    } else {
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
    }
    // glibc keeps its two internal signals (the first two real-time ones) out of every set sigaddset and
    // sigfillset make, and its spawn helper sets them to "ignore" in the child when this process has
    // handlers for them; "ignore" then survives the exec. Reset them too: a new program starts with every
    // signal at its default, as the kernel gives a fresh process.
    for (int internal : {__SIGRTMIN, __SIGRTMIN + 1}) {
        constexpr int bitsPerWord = 8 * sizeof(defaults.__val[0]);
        defaults.__val[(internal - 1) / bitsPerWord] |= 1ul << ((internal - 1) % bitsPerWord);
    }
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A session leader already leads its group, and may not be moved into one (setpgid fails for it).
    const bool setGroup = start.newProcessGroup && !start.newSession;
    if (start.newSession) flags |= POSIX_SPAWN_SETSID;
    if (setGroup) flags |= POSIX_SPAWN_SETPGROUP;
    error = posix_spawnattr_setsigdefault(attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setsigmask(attributes, &emptyMask);
    if (error == 0 && setGroup) error = posix_spawnattr_setpgroup(attributes, 0);
    if (error == 0) error = posix_spawnattr_setflags(attributes, flags);
    if (error != 0) return {-1, error};

    std::vector<char*> argv;
    argv.reserve(start.argv.size() + 1);
    for (const std::string& argument : start.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(start.environment.size() + 1);
    for (const std::string& entry : start.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    error = posix_spawn(&pid, start.path.c_str(), actions, attributes, argv.data(), envp.data());
    if (error != 0) return {-1, error};
    return {pid, 0};
}

SpawnedProcess::SpawnedProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out)
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)) {}

std::variant<std::unique_ptr<SpawnedProcess>, SpawnError> SpawnedProcess::spawn(const SpawnOptions& options) {
    UniqueFd childIn, parentIn, parentOut, childOut;
    for (auto [wanted, childEnd, parentEnd, childReads] :
         {std::tuple{options.pipeStdin, &childIn, &parentIn, true},
          std::tuple{options.pipeStdout, &childOut, &parentOut, false}}) {
        if (!wanted) continue;
        auto made = makePipe();
        if (const int* error = std::get_if<int>(&made)) return spawnError(options.executable, *error);
        Pipe& pipe = std::get<Pipe>(made);
        *childEnd = std::move(childReads ? pipe.readEnd : pipe.writeEnd);
        *parentEnd = std::move(childReads ? pipe.writeEnd : pipe.readEnd);
    }

    ChildStart start;
    start.path = options.executable;
    start.argv.reserve(options.arguments.size() + 1);
    start.argv.push_back(options.executable);
    start.argv.insert(start.argv.end(), options.arguments.begin(), options.arguments.end());
    start.environment.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) start.environment.push_back(name + "=" + value);
    if (childIn) start.in = ChildStdio::descriptor(childIn.get());
    if (childOut) start.out = ChildStdio::descriptor(childOut.get());
    const ChildStartResult started = startChild(start);
    if (!started.started()) return spawnError(options.executable, started.errorNumber);
    const pid_t pid = started.pid;

    UniqueFd pidfd = openProcessFd(pid);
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
    return signalProcessFd(pidfd_.get(), signal) == 0;
}

}  // namespace orvek::platform
