/*
 * Starts a program with posix_spawn on three pipes and runs one reader thread that moves its
 * standard output and error into strings. The reading methods touch only those strings: they wait
 * on a condition variable that the reader signals after each change. Requests to the reader go the
 * other way, as a flag set under the mutex followed by a write to an eventfd that ends its poll.
 * The child is reaped at most once, and the stored status then serves later calls. The destructor
 * relies on the order kill, reap, stop the reader, join.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace orvek::testing {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point deadlineAfter(double seconds) {
    // Written as a negation so that NaN, like zero and negative values, gives a deadline that has
    // already come. The cap below keeps huge values from overflowing the clock's integer ticks.
    if (!(seconds > 0)) return Clock::now();
    if (seconds > 1e6) seconds = 1e6;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Rounds up, so 0.2 ms left gives 1 and not 0, which poll would take as "don't wait". With the cap
// in deadlineAfter the result is at most about 1e9, which fits an int.
int millisUntil(Clock::time_point at) {
    const auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return int(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

struct Pipe {
    UniqueFd read, write;
};

// Close-on-exec keeps our ends out of every child. A child that inherited the write end of its own
// standard input would never see end of file there.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    UniqueFd stdinFd;
    UniqueFd pidFd;
    // Empty until the child is reaped. From then on the system may give the pid to another
    // process, so no signal may be sent to it.
    std::optional<int> status;

    // Both output streams are drained by one thread; `wake` stops it or asks it to drop standard output.
    UniqueFd wake;
    std::thread reader;
    // Guards the texts and flags below, which the reader and the callers share. The status and
    // stdinFd are used without it, on the caller's side only.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    UniqueFd stdoutFd, stderrFd;  // owned by the reader thread once it runs
    std::string out, err;
    bool outEnded = false, errEnded = false;
    bool stopping = false, dropStdout = false;
    bool timedOut = false;
    std::chrono::steady_clock::time_point stdoutFrom{};  // standard output is left unread until then

    void readLoop() {
        for (;;) {
            pollfd fds[3] = {{wake.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::scoped_lock lock(mutex);
                if (stopping) return;
                // Closed here, on the reader's own thread, so the descriptor can't vanish or be
                // reused while poll is looking at it.
                if (dropStdout && stdoutFd) {
                    stdoutFd.reset();
                    outEnded = true;
                    changed.notify_all();
                }
            }
            int timeout = -1;
            const auto now = std::chrono::steady_clock::now();
            // While the delay runs, standard error is still drained and only standard output is
            // left out. The timeout ends the poll when the delay is over, so the next round
            // includes it.
            const bool holdingStdout = now < stdoutFrom;
            if (holdingStdout) {
                timeout = int(std::chrono::ceil<std::chrono::milliseconds>(stdoutFrom - now).count());
            }
            // poll skips entries whose descriptor is negative, which is how a held back or
            // finished stream drops out.
            fds[1].fd = stdoutFd && !holdingStdout ? stdoutFd.get() : -1;
            fds[2].fd = stderrFd ? stderrFd.get() : -1;
            if (::poll(fds, 3, timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Reading sets the eventfd's counter back to zero; otherwise each later poll would
            // return at once. The flags themselves are looked at in the next round.
            if (fds[0].revents != 0) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t ignored = ::read(wake.get(), &count, sizeof count);
            }
            drain(fds[1], stdoutFd, out, outEnded);
            drain(fds[2], stderrFd, err, errEnded);
        }
    }

    void drain(const pollfd& entry, UniqueFd& fd, std::string& text, bool& ended) {
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
        // below then returns 0.
        if (entry.fd < 0 || entry.revents == 0) return;
        char buffer[65536];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        std::scoped_lock lock(mutex);
        if (n > 0) {
            text.append(buffer, std::size_t(n));
        } else {
            // Zero means every write end is closed. Other errors end the stream too, so that
            // waiting callers are released.
            fd.reset();
            ended = true;
        }
        changed.notify_all();
    }

    // Set the flag under the mutex before calling this. Several calls before the reader wakes add
    // up in the counter and cost one wake-up.
    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    }

    // True once the status is known. A timeout of 0 only checks, -1 waits without limit. The pidfd
    // turns readable when the child ends, so the waitpid after it returns at once.
    bool reap(int timeoutMillis) {
        if (status) return true;
        if (pidFd) {
            pollfd entry{pidFd.get(), POLLIN, 0};
            int n;
            do {
                n = ::poll(&entry, 1, timeoutMillis);
            } while (n < 0 && errno == EINTR);
            if (n == 0) return false;
        }
        int raw = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &raw, pidFd ? 0 : (timeoutMillis == 0 ? WNOHANG : 0));
        } while (got < 0 && errno == EINTR);
        if (got == pid) {
            status = exitStatus(raw);
            return true;
        }
        return false;
    }
};

ChildProcess::ChildProcess(const Options& options) : state_(std::make_unique<State>()) {
    if (options.argv.empty()) throw std::invalid_argument("ChildProcess needs a program to run");
    // The test process writes to children that may be gone: that must fail, not raise SIGPIPE.
    static const bool ignoringSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringSigpipe;

    // The child's ends stay in these locals and close when the constructor returns. Were our
    // copies of the write ends kept open, the reader would never see end of file.
    Pipe in = makePipe(), out = makePipe(), err = makePipe();

    std::vector<std::string> env;
    if (!options.clearEnvironment) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            // An inherited entry gives way to one of the same name in the options, so no name is
            // listed twice. A name both unset and given ends up set.
            bool drop = options.environment.count(name) > 0;
            for (const auto& unset : options.unsetVariables) drop = drop || unset == name;
            if (!drop) env.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    // The pointers lead into the strings of env, so they are taken only once it is complete: a
    // later push_back could move them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 don't carry close-on-exec, so they survive into the program while
    // the originals close.
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the child would inherit our SIGPIPE setting.
    // The empty mask likewise keeps signals blocked in the calling thread from being blocked in
    // the child.
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    if (options.closeStdout) out.read.reset();
    // The two ends of a pipe share no flags, but the child's descriptor shares ours for the write end.
    if (options.nonBlockingStdout &&
        ::fcntl(out.write.get(), F_SETFL, ::fcntl(out.write.get(), F_GETFL) | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
    }
    pid_t pid = -1;
    // Returns the error number itself and doesn't report through errno. argv[0] is taken as a
    // path, without a search of PATH.
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(error));
    }

    State& s = *state_;
    s.pid = pid;
    s.pidFd.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
    s.stdinFd = std::move(in.write);
    s.stdoutFd = std::move(out.read);
    s.stdoutFrom = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(options.stdoutReadDelay));
    // With closeStdout there is nothing to read, so the stream counts as ended and readLine
    // doesn't wait for it.
    s.outEnded = !s.stdoutFd;
    s.stderrFd = std::move(err.read);
    s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Started last, because the loop uses the descriptors and the delay set above without locking.
    s.reader = std::thread([&s] { s.readLoop(); });
}

ChildProcess::~ChildProcess() {
    State& s = *state_;
    s.stdinFd.reset();
    // The kill comes only if the child is not yet reaped, so the pid is still its own. Closing
    // standard input first gives it no extra time to finish.
    if (!s.reap(0)) {
        ::kill(s.pid, SIGKILL);
        s.reap(-1);
    }
    {
        std::scoped_lock lock(s.mutex);
        s.stopping = true;
    }
    s.poke();
    s.reader.join();
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::write(std::string_view bytes) {
    State& s = *state_;
    while (!bytes.empty()) {
        if (!s.stdinFd) return false;
        const ssize_t n = ::write(s.stdinFd.get(), bytes.data(), bytes.size());
        if (n > 0) {
            // A pipe may take only part of the bytes; the loop goes on with the rest.
            bytes.remove_prefix(std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void ChildProcess::closeStdin() { state_->stdinFd.reset(); }

void ChildProcess::closeStdout() {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        s.dropStdout = true;
    }
    s.poke();
    std::unique_lock lock(s.mutex);
    // Waits for the reader to confirm, so the read end is closed on return. Text already collected
    // can still be read.
    s.changed.wait(lock, [&] { return s.outEnded; });
}

std::optional<std::string> ChildProcess::readLine(double timeoutSeconds) {
    State& s = *state_;
    const auto deadline = deadlineAfter(timeoutSeconds);
    std::unique_lock lock(s.mutex);
    const bool settled = s.changed.wait_until(
        lock, deadline, [&] { return s.out.find('\n') != std::string::npos || s.outEnded; });
    s.timedOut = !settled;
    if (!settled) return std::nullopt;
    const std::size_t end = s.out.find('\n');
    // With "ab\ncd" collected, this returns "ab" and keeps "cd". The next call waits for more, and
    // if output ends there, returns "cd" as the last line. On a timeout the partial line stays.
    if (end != std::string::npos) {
        std::string line = s.out.substr(0, end);
        s.out.erase(0, end + 1);
        return line;
    }
    if (s.out.empty()) return std::nullopt;
    return std::exchange(s.out, std::string());
}

bool ChildProcess::timedOut() const {
    std::scoped_lock lock(state_->mutex);
    return state_->timedOut;
}

std::string ChildProcess::readRemainingStdout(double timeoutSeconds) {
    State& s = *state_;
    const auto deadline = deadlineAfter(timeoutSeconds);
    std::unique_lock lock(s.mutex);
    s.timedOut = !s.changed.wait_until(lock, deadline, [&] { return s.outEnded; });
    // On a timeout this hands over, and removes, what has arrived so far.
    return std::exchange(s.out, std::string());
}

std::string ChildProcess::stderrText() const {
    std::scoped_lock lock(state_->mutex);
    return state_->err;
}

bool ChildProcess::waitForStderr(std::string_view needle, double timeoutSeconds) const {
    const State& s = *state_;
    const auto deadline = deadlineAfter(timeoutSeconds);
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, deadline, [&] { return s.err.find(needle) != std::string::npos || s.errEnded; });
    // Searched again because the wait also ends when the stream does or time runs out. Nothing is
    // removed from the text, so earlier output counts as well.
    return s.err.find(needle) != std::string::npos;
}

std::optional<int> ChildProcess::wait(double timeoutSeconds) {
    State& s = *state_;
    const auto deadline = deadlineAfter(timeoutSeconds);
    if (!s.reap(millisUntil(deadline))) return std::nullopt;
    // What the child wrote before it ended is still in the pipes: let the reader take it, so that
    // stderrText() after wait() holds the child's last words. A grandchild that keeps the pipes open
    // holds this up for a short while only.
    std::unique_lock lock(s.mutex);
    // With a 30 second timeout and a child that ends after 1 second, this gives up at about 3
    // seconds and still returns the status.
    s.changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(2)),
                         [&] { return s.outEnded && s.errEnded; });
    return s.status;
}

void ChildProcess::kill(int signal) {
    if (!state_->status) ::kill(state_->pid, signal);
}

}  // namespace orvek::testing
