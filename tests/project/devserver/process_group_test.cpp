#include "project/devserver/process_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "project/devserver/process_inspector.hpp"
#include "tests/project/devserver/process_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

using testing::reap;
using testing::ShellGroup;
using testing::waitUntil;

std::set<int> openDescriptors(const std::string& pid) {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    // Our own listing's descriptor is closed by now.
    if (pid == "self") std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
    return fds;
}

// A hex mask line of /proc/<pid>/status ("SigIgn", "SigBlk").
std::uint64_t statusMask(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << name << " missing";
    return ~0ull;
}

// Blocked in its sleep call (the first field of /proc/<pid>/syscall is the call's number).
bool isSleeping(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) return true;
#endif
    return number == SYS_clock_nanosleep;
}

std::string failureText(const std::variant<std::int32_t, DevServerFailure>& result) {
    const auto* failure = std::get_if<DevServerFailure>(&result);
    if (failure == nullptr) return "started";
    const auto* spawnFailed = failure->as<DevServerFailure::SpawnFailed>();
    return spawnFailed ? spawnFailed->message : failure->what();
}

TEST(ProcessGroup, SpawnNeedsAnAbsoluteExecutable) {
    const std::int64_t before = ProcessGroup::spawnCount();
    for (const std::vector<std::string>& argv : {std::vector<std::string>{}, {"node"}, {""}, {"bin/sh", "-c", "true"}}) {
        auto result = ProcessGroup::spawn(argv, "/", {});
        ASSERT_TRUE(std::holds_alternative<DevServerFailure>(result));
        EXPECT_EQ(std::get<DevServerFailure>(result), DevServerFailure(DevServerFailure::SpawnFailed{"No executable"}));
    }
    EXPECT_EQ(ProcessGroup::spawnCount(), before);  // refused before any start was tried
}

TEST(ProcessGroup, ChildStartsCleanInAGroupOfItsOwn) {
    // The test process ignores SIGPIPE, blocks SIGUSR1 and holds a descriptor without close-on-exec: the
    // child must inherit none of them.
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);

    const std::set<int> before = openDescriptors("self");
    const std::int64_t count = ProcessGroup::spawnCount();
    auto spawned = ProcessGroup::spawn({"/bin/sleep", "30"}, "/", {});
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(inheritable);
    ASSERT_TRUE(std::holds_alternative<ProcessGroup::Spawned>(spawned));
    auto& child = std::get<ProcessGroup::Spawned>(spawned);
    EXPECT_EQ(ProcessGroup::spawnCount(), count + 1);

    const std::string pid = std::to_string(child.pid);
    // The loader and the C library open files for a moment after the exec: look once sleep is asleep.
    ASSERT_TRUE(waitUntil([&] { return isSleeping(child.pid); }));
    EXPECT_EQ(openDescriptors(pid), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/fd/0"), "/dev/null");
    EXPECT_EQ(statusMask(child.pid, "SigIgn"), 0u);
    EXPECT_EQ(statusMask(child.pid, "SigBlk"), 0u);
    EXPECT_EQ(ProcessInspector::processGroup(child.pid), child.pid);
    EXPECT_EQ(child.startTime, ProcessInspector::startTime(child.pid));
    ASSERT_TRUE(child.startTime);

    // We hold exactly the two read ends, both non-blocking and close-on-exec.
    std::set<int> after = openDescriptors("self");
    std::set<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
    EXPECT_EQ(added, (std::set<int>{child.stdout.get(), child.stderr.get()}));
    for (int fd : {child.stdout.get(), child.stderr.get()}) {
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(ProcessGroup::isGroupAlive(child.pid));
    ProcessGroup::signalGroup(child.pid, SIGKILL);
    EXPECT_EQ(ProcessGroup::terminatingSignal(reap(child.pid).value_or(0)), SIGKILL);
    EXPECT_FALSE(ProcessGroup::isGroupAlive(child.pid));
}

TEST(ProcessGroup, OutputEndsOnlyWhenEverythingStartedHasClosedIt) {
    ShellGroup group("echo first; (sleep 0.2; echo from-background) & echo second >&2");
    EXPECT_EQ(group.readToEnd(), "first\nfrom-background\n");
    EXPECT_EQ(ProcessGroup::exitCode(group.wait().value_or(-1)), 0);
}

TEST(ProcessGroup, StartFailuresCarryTheSystemTextAndLeaveNothingOpen) {
    orvek::testing::TempDir dir;
    const std::filesystem::path missingFolder = dir / "gone";
    const std::set<int> before = openDescriptors("self");
    const std::int64_t count = ProcessGroup::spawnCount();

    auto missing = ProcessGroup::spawn({"/nonexistent/tool"}, "/", {});
    ASSERT_TRUE(std::holds_alternative<DevServerFailure>(missing));
    EXPECT_EQ(std::get<DevServerFailure>(missing), DevServerFailure(DevServerFailure::SpawnFailed{"No such file or directory"}));
    auto badFolder = ProcessGroup::spawn({"/bin/true"}, missingFolder, {});
    ASSERT_TRUE(std::holds_alternative<DevServerFailure>(badFolder));
    EXPECT_EQ(std::get<DevServerFailure>(badFolder), DevServerFailure(DevServerFailure::SpawnFailed{"No such file or directory"}));
    // A descriptor the child could not be given fails the start (the file action is refused), rather
    // than leaving the child on our own standard output.
    EXPECT_EQ(failureText(ProcessGroup::spawnRaw({"/bin/true"}, "/", {}, -1, std::nullopt)), "Bad file descriptor");
    EXPECT_EQ(failureText(ProcessGroup::spawnRaw({"/bin/true"}, "/", {}, std::nullopt, 1 << 30)), "Bad file descriptor");

    EXPECT_EQ(ProcessGroup::spawnCount(), count + 4);  // failed attempts count too
    EXPECT_EQ(openDescriptors("self"), before);
}

TEST(ProcessGroup, RunCapturing) {
    struct Case {
        const char* name;
        std::string script;
        double timeout;
        std::size_t maxOutput;
        double readGrace;
        std::function<bool(std::string_view)> isComplete;
        std::int32_t exitCode;
        std::string output;  // after the first line, which is the shell's pid when printsPid
        bool printsPid = false;
        double minSeconds = 0;
    };
    auto saysReady = [](std::string_view out) { return out.find("ready") != std::string_view::npos; };
    const std::vector<Case> cases = {
        {"ok", "printf ok", 20, 1024, 0.5, {}, 0, "ok"},
        {"exit code", "echo failing; exit 3", 20, 1024, 0.5, {}, 3, "failing\n"},
        {"signal", "echo bye; kill -TERM $$", 20, 1024, 0.5, {}, -1, "bye\n"},
        {"past the deadline", "echo $$; echo started; sleep 30 & sleep 30", 2, 1024, 0.5, {}, -1, "started\n", true, 2},
        // One 100-byte write arrives as one chunk: kept whole though over the cap; what follows is dropped.
        {"output cap", "printf '%0100d' 0; sleep 0.5; echo more", 20, 10, 0.5, {}, 0, std::string(100, '0')},
        // The shell exits while a background child still holds the pipe: reading ends after the grace.
        {"background holds the pipe", "echo $$; sleep 30 & echo done", 20, 1024, 0.5, {}, 0, "done\n", true},
        // Reading stops a grace after the output is complete; the later line meets a closed pipe, and
        // the child still exits on its own before the deadline.
        {"complete early", "trap '' PIPE; echo ready; sleep 1; echo late; exit 4", 20, 1024, 0.1, saysReady, 4, "ready\n"},
        {"complete never", "trap '' PIPE; echo steady; sleep 0.3; echo late; exit 4", 20, 1024, 0.1, saysReady, 4, "steady\nlate\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto result = ProcessGroup::runCapturing({"/bin/sh", "-c", c.script}, "/", {{"PATH", "/usr/bin:/bin"}},
                                                 c.timeout, c.maxOutput, c.readGrace, c.isComplete);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(result);
        std::string output = result->output;
        pid_t pid = 0;
        if (c.printsPid) {
            const std::size_t end = output.find('\n');
            ASSERT_NE(end, std::string::npos) << output;
            pid = std::stoi(output.substr(0, end));
            output.erase(0, end + 1);
        }
        EXPECT_EQ(result->exitCode, c.exitCode);
        EXPECT_EQ(output, c.output);
        EXPECT_GE(seconds, c.minSeconds);
        EXPECT_LT(seconds, 10);
        if (c.exitCode == -1 && c.printsPid) {
            // Killed at the deadline: the whole group is gone, not only the shell (its orphans may stay
            // zombies until their new parent reaps them).
            EXPECT_TRUE(waitUntil([&] { return !ProcessGroup::isGroupAlive(pid); }));
        }
        if (pid > 1) ::kill(-pid, SIGKILL);
    }
}

// The command leads a new session and, with it, its own process group: fields 5 and 6 of its stat line.
TEST(ProcessGroup, RunCapturingLeadsASessionOfItsOwn) {
    auto result = ProcessGroup::runCapturing({"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"}, "/",
                                             {{"PATH", "/usr/bin:/bin"}}, 20, 1024, 0.5);
    ASSERT_TRUE(result);
    const std::string pid = result->output.substr(0, result->output.find(' '));
    EXPECT_EQ(result->output, pid + " " + pid + " " + pid + "\n");
    EXPECT_NE(pid, std::to_string(::getsid(0)));
}

TEST(ProcessGroup, RunCapturingOfACommandThatCannotStart) {
    EXPECT_EQ(ProcessGroup::runCapturing({"/nonexistent/tool"}, "/", {}, 5, 1024, 0.5), std::nullopt);
}

TEST(ProcessGroup, WaitStatusDecoding) {
    struct Case {
        std::int32_t status;
        std::optional<std::int32_t> exitCode, signal;
    };
    for (const Case& c : {Case{0, 0, std::nullopt}, Case{256, 1, std::nullopt}, Case{9, std::nullopt, 9},
                          Case{0x8f, std::nullopt, 15} /* core dumped */, Case{0x137f, std::nullopt, std::nullopt} /* stopped */}) {
        EXPECT_EQ(ProcessGroup::exitCode(c.status), c.exitCode) << c.status;
        EXPECT_EQ(ProcessGroup::terminatingSignal(c.status), c.signal) << c.status;
    }
    EXPECT_EQ(ProcessGroup::terminatingSignal(127), std::nullopt);
}

TEST(ProcessGroup, GroupsBelowTwoAreNeverAddressed) {
    EXPECT_FALSE(ProcessGroup::isGroupAlive(1));
    EXPECT_FALSE(ProcessGroup::isGroupAlive(0));
    EXPECT_FALSE(ProcessGroup::isGroupAlive(-5));
    ProcessGroup::signalGroup(1, 0);
    ProcessGroup::signalGroup(0, 0);
}

// The leader's main thread ended, another thread runs on: the kernel shows the leader as a zombie, and it
// is the only member, but the group lives.
TEST(ProcessGroup, AGroupWhoseLeaderRunsOnInAnotherThreadIsAlive) {
    auto started = ProcessGroup::spawnRaw({std::string(ORVEK_HELPER_DIR) + "/leaderless_process"}, "/", {},
                                          std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(started));
    const std::int32_t pid = std::get<std::int32_t>(started);
    ASSERT_TRUE(waitUntil([&] {
        auto info = ProcessInspector::bsdInfo(pid);
        return info && info->state == 'Z' && info->threads > 1;
    }));
    EXPECT_TRUE(ProcessGroup::isGroupAlive(pid));
    ProcessGroup::signalGroup(pid, SIGTERM);
    EXPECT_EQ(ProcessGroup::terminatingSignal(reap(pid).value_or(0)), SIGTERM);
    EXPECT_FALSE(ProcessGroup::isGroupAlive(pid));
}

TEST(ProcessGroup, AGroupOfZombiesIsNotAlive) {
    auto started = ProcessGroup::spawnRaw({"/bin/true"}, "/", {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(started));
    const std::int32_t pid = std::get<std::int32_t>(started);
    // Not reaped yet: it answers signal 0 and keeps its /proc entry, but it has ended.
    ASSERT_TRUE(waitUntil([&] {
        auto info = ProcessInspector::bsdInfo(pid);
        return info && info->isZombie();
    }));
    const double start = ProcessInspector::startTime(pid).value_or(0);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(ProcessGroup::isGroupAlive(pid));
    EXPECT_FALSE(ProcessInspector::isAlive(pid));
    EXPECT_FALSE((ProcessIdentity{pid, start}.isSameProcessAlive()));
    EXPECT_EQ(ProcessGroup::exitCode(reap(pid).value_or(-1)), 0);
}

}  // namespace
}  // namespace orvek::project
