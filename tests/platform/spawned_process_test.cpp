/*
 * Starts real child processes and checks what they inherit, what comes through their pipes and how
 * their end is reported. A spawn yields either a process object or a SpawnError; the pipe ends are
 * then taken from the object, and waitForExit gives the termination, or an empty optional when the
 * deadline passes first.
 */
#include "platform/spawned_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvek::platform {
namespace {

// Returns null after recording a failure when the spawn did not work, so callers assert on the
// pointer before using it.
std::unique_ptr<SpawnedProcess> spawnShell(const std::string& script, std::map<std::string, std::string> env = {}) {
    SpawnOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.environment = std::move(env);
    auto result = SpawnedProcess::spawn(options);
    auto* process = std::get_if<std::unique_ptr<SpawnedProcess>>(&result);
    EXPECT_NE(process, nullptr);
    return process ? std::move(*process) : nullptr;
}

// Reads until end of file, which comes only when the last copy of the write end is closed. A read
// cut short by a signal is retried; another error ends the loop with the text so far.
std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

TEST(SpawnedProcess, RunsWithExactlyTheGivenEnvironmentAndPipes) {
    // "${HOME-unset}" prints "unset" only when HOME is absent, so it shows that the parent's
    // environment did not leak in.
    auto process = spawnShell("read line; echo \"$line|$ONLY|${HOME-unset}\"", {{"ONLY", "here"}});
    ASSERT_TRUE(process);
    UniqueFd in = process->takeStdin();
    UniqueFd out = process->takeStdout();
    ASSERT_EQ(::write(in.get(), "hi\n", 3), 3);
    in.reset();
    EXPECT_EQ(readAll(out.get()), "hi|here|unset\n");
    EXPECT_EQ(process->waitForExit(Deadline::after(30)), (Termination{Termination::Kind::exited, 0}));
}

TEST(SpawnedProcess, ReportsExitCodesAndSignalsToEveryWaiter) {
    auto exited = spawnShell("exit 7");
    ASSERT_TRUE(exited);
    std::vector<std::optional<Termination>> seen(4);
    std::vector<std::thread> waiters;
    // The system hands out a child's exit status once, yet four threads must all see it. Each
    // writes its own slot of a vector sized beforehand, so the slots need no lock.
    for (auto& slot : seen) waiters.emplace_back([&] { slot = exited->waitForExit(Deadline::after(30)); });
    for (auto& waiter : waiters) waiter.join();
    for (const auto& status : seen) EXPECT_EQ(status, (Termination{Termination::Kind::exited, 7}));
    EXPECT_FALSE(exited->sendSignal(SIGTERM));  // reaped: nothing left to signal

    // With exec, sleep takes the place of the shell, so the signal below reaches sleep itself and
    // leaves no orphan behind.
    auto sleeper = spawnShell("exec sleep 30");
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(sleeper->isRunning());
    // Running out of time gives an empty optional and leaves the child running, as the successful
    // signal after it shows.
    EXPECT_FALSE(sleeper->waitForExit(Deadline::after(0.05)));
    EXPECT_TRUE(sleeper->sendSignal(SIGKILL));
    EXPECT_EQ(sleeper->waitForExit(Deadline::after(30)), (Termination{Termination::Kind::signaled, SIGKILL}));
}

TEST(SpawnedProcess, ChildStartsWithDefaultSignalsAndNoInheritedPipes) {
    // We ignore SIGPIPE, as the gate does, and a thread may block signals; the child must inherit neither.
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    // This child stays alive with its pipes open in the parent while the second one starts, which
    // is when those descriptors could leak.
    auto first = spawnShell("exec sleep 30");
    ASSERT_TRUE(first);
    UniqueFd firstIn = first->takeStdin();
    // The second child lists its open descriptors; the third, run directly (a shell may reset its own
    // mask), shows its blocked and ignored signals (bit 13 for SIGPIPE).
    auto second = spawnShell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ASSERT_TRUE(second);
    UniqueFd out = second->takeStdout();
    std::string text = readAll(out.get());
    SpawnOptions grep;
    grep.executable = "/bin/grep";
    grep.arguments = {"-E", "SigBlk|SigIgn", "/proc/self/status"};
    auto third = SpawnedProcess::spawn(grep);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SpawnedProcess>>(third));
    UniqueFd signalsOut = std::get<std::unique_ptr<SpawnedProcess>>(third)->takeStdout();
    text += readAll(signalsOut.get());
    sigaction(SIGPIPE, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    UniqueFd firstOut = first->takeStdout();
    // The added leading space lets each number be searched with a space on both sides, so that 5
    // is not found inside 15.
    std::string list = " " + text.substr(0, text.find("SigBlk"));
    EXPECT_EQ(list.find(" " + std::to_string(firstIn.get()) + " "), std::string::npos) << text;
    EXPECT_EQ(list.find(" " + std::to_string(firstOut.get()) + " "), std::string::npos) << text;
    // Reads the hexadecimal mask after the colon that follows the name. An ignored SIGPIPE, signal
    // 13, would show as 1000 in hexadecimal, which is 4096.
    auto field = [&](std::string_view name) {
        return std::stoull(text.substr(text.find(':', text.find(name)) + 1), nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk"), 0u) << text;
    EXPECT_EQ(field("SigIgn"), 0u) << text;  // SIGPIPE and the C library's own signals included
    first->sendSignal(SIGKILL);
}

TEST(SpawnedProcess, MissingProgramIsALaunchError) {
    SpawnOptions options;
    options.executable = "/nonexistent/tool";
    // A program that cannot be started is reported by spawn itself, not as a child that exits with
    // some code.
    auto result = SpawnedProcess::spawn(options);
    auto* error = std::get_if<SpawnError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorNumber, ENOENT);
    EXPECT_NE(error->description.find("/nonexistent/tool"), std::string::npos);
}

}  // namespace
}  // namespace orvek::platform
