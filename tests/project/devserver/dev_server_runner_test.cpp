#include "project/devserver/dev_server_runner.hpp"

#include <gtest/gtest.h>

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_exit.hpp"
#include "platform/deadline.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"
#include "platform/spawned_process.hpp"
#include "tests/project/devserver/process_fixtures.hpp"
#include "tests/project/devserver/runner_fixture.hpp"

namespace orvek::project {
namespace {

using namespace runner_testing;
using testing::processesMarked;

// Every process of the group `pgid` that is still alive (zombies count as gone).
std::vector<ProcessIdentity> livingMembers(std::int32_t pgid) {
    std::vector<ProcessIdentity> out;
    for (std::int32_t pid : ProcessInspector::groupMembers(pgid)) {
        if (auto start = ProcessInspector::startTime(pid)) {
            ProcessIdentity identity{pid, *start};
            if (identity.isSameProcessAlive()) out.push_back(identity);
        }
    }
    return out;
}

bool allGone(const std::vector<ProcessIdentity>& identities) {
    for (const ProcessIdentity& identity : identities) {
        if (identity.isSameProcessAlive()) return false;
    }
    return true;
}

std::string nodeServer(const std::string& banner) {
    return "const s = require('http').createServer((q, r) => r.end('ok'));"
           "s.listen(0, '127.0.0.1', () => console.log(" + banner + "));";
}

TEST(DevServerRunnerTest, ANodeServerPrintingItsLocalAddressRunsThereAndStops) {
    Harness h;
    h.make(makeLaunch({"/usr/bin/node", "-e", nodeServer("'  Local:   http://localhost:' + s.address().port + '/'")},
                      h.path()));
    h.runner->start();
    ASSERT_TRUE(h.waitName("running")) << h.runner->state().name();
    std::optional<std::string> port = wordAfter(*h.log, "http://localhost:");
    ASSERT_TRUE(port);
    std::string expectedPort = port->substr(0, port->find('/'));
    DevServerAddress address = *h.runner->state().address();
    EXPECT_EQ(address.url, "http://localhost:" + expectedPort + "/");
    EXPECT_EQ(address.display, "localhost:" + expectedPort);

    // The starting note, the state before running, and the record naming the leader.
    std::vector<DevServerState> states = h.watch->states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].name(), "starting");
    EXPECT_EQ(notes(*h.log).front(), "Started " + h.runner->launch().displayCommand + " in " + h.path().filename().string());
    std::optional<std::int32_t> group = h.runner->pgid();
    ASSERT_TRUE(group);
    std::optional<RunRecord> record = h.records->read("space-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, *group);
    EXPECT_EQ(record->argv, h.runner->launch().argv);

    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
    EXPECT_EQ(notes(*h.log).back(), "Stopped");
    EXPECT_FALSE(h.runner->pgid());
    EXPECT_FALSE(h.records->read("space-1"));
    EXPECT_TRUE(livingMembers(*group).empty());
}

TEST(DevServerRunnerTest, AnExplicitPortWithNothingPrintedIsFoundByProbing) {
    Harness h;
    std::int64_t port = freeLoopbackPort();
    DevServerLaunch launch = makeLaunch(
        {"/usr/bin/node", "-e", "require('http').createServer((q, r) => r.end('ok')).listen(" + std::to_string(port) + ", '127.0.0.1')"},
        h.path());
    launch.explicitPort = port;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.waitName("running"));
    EXPECT_EQ(h.runner->state().address()->display, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(h.runner->state().address()->url, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(hasLine(*h.log, "orvek: no address printed; found one on port " + std::to_string(port), Stream::orvek));
}

TEST(DevServerRunnerTest, PythonsHttpServerIsFoundByItsBanner) {
    Harness h;
    std::int64_t port = freeLoopbackPort();
    DevServerLaunch launch =
        makeLaunch({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}, h.path());
    launch.environment["PYTHONUNBUFFERED"] = "1";  // its banner goes through a buffered stdout otherwise
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.waitName("running")) << h.runner->state().name();
    EXPECT_EQ(h.runner->state().address()->display, "127.0.0.1:" + std::to_string(port));
    for (const std::string& line : notes(*h.log)) EXPECT_EQ(line.find("no address printed"), std::string::npos);
}

TEST(DevServerRunnerTest, AServerIgnoringSigtermIsKilledAfterTheGraceWithItsWholeFamily) {
    Harness h;
    DevServerLaunch launch = shellLaunch("trap '' TERM; sleep 300 & sleep 300 & echo ready; wait", h.path());
    launch.stopGrace = 0.5;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.waitLine("ready"));
    std::int32_t group = *h.runner->pgid();
    std::vector<ProcessIdentity> family = livingMembers(group);
    EXPECT_EQ(family.size(), 3u);

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.stop());
    double took = Seconds(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 0.5 + 3.0);
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
    EXPECT_TRUE(allGone(family));
    EXPECT_TRUE(livingMembers(group).empty());
}

TEST(DevServerRunnerTest, ALeaderExitingWhileABackgroundChildHoldsItsOutputEndsTheRunAndTheChild) {
    Harness h;
    DevServerLaunch launch = shellLaunch("sleep 300 & echo pid $!; exit 3", h.path());
    launch.exitCleanupGrace = 0.5;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.waitName("crashed"));
    DevServerState ended = h.runner->state();
    const auto* failure = ended.as<DevServerState::Crashed>();
    ASSERT_TRUE(failure);
    const auto* exited = failure->failure.as<DevServerFailure::Exited>();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 3);
    EXPECT_EQ(exited->phase, DevServerPhase::serve);
    EXPECT_EQ(exited->tail.back(), wordAfter(*h.log, "pid ") ? "pid " + *wordAfter(*h.log, "pid ") : "");
    EXPECT_EQ(notes(*h.log).back(), "Exit code 3");
    std::int32_t sleeper = std::stoi(*wordAfter(*h.log, "pid "));
    std::optional<double> sleeperStart = ProcessInspector::startTime(sleeper);
    EXPECT_FALSE(sleeperStart && (ProcessIdentity{sleeper, *sleeperStart}.isSameProcessAlive()));
    EXPECT_FALSE(h.runner->pgid());
}

// The leader ends at once, before any family read could see its child: the child is still found in the
// group while the exited leader holds the group's id, and killed after the clean-up's grace.
TEST(DevServerRunnerTest, ABackgroundChildIgnoringSigtermOutlivesTheLeaderOnlyUntilTheCleanupKillsIt) {
    Harness h;
    DevServerLaunch launch = shellLaunch("trap '' TERM; sleep 300 & echo pid $!; exit 0", h.path());
    launch.exitCleanupGrace = 0.3;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.waitLine("Exit code 0"));
    EXPECT_EQ(h.runner->state().name(), "crashed");
    std::int32_t sleeper = std::stoi(*wordAfter(*h.log, "pid "));
    std::optional<double> start = ProcessInspector::startTime(sleeper);
    EXPECT_FALSE(start && (ProcessIdentity{sleeper, *start}.isSameProcessAlive()));
}

// A quit that lands after a start has checked for one but before it has recorded the new group found
// nothing to signal; the start itself must then stop the run. The runner reads its clock once in between,
// and that reading sends the quit.
TEST(DevServerRunnerTest, AQuitLandingInsideAStartStillStopsThatRun) {
    Harness h;
    auto runner = std::make_shared<std::weak_ptr<DevServerRunner>>();
    auto quitSent = std::make_shared<std::atomic<bool>>(false);
    h.make(shellLaunch("echo $$ > leader; exec sleep 300", h.path()), false, std::make_shared<PortProbe>(),
           [runner, quitSent] {
               if (!quitSent->exchange(true)) {
                   if (auto self = runner->lock()) self->signalStopForQuit();
               }
               return clockNow();
           });
    *runner = h.runner;
    h.runner->start();
    ASSERT_TRUE(h.watch->waitUntil([&] { return std::filesystem::exists(h.path() / "leader"); }));
    ASSERT_TRUE(h.waitName("stopped"));
    EXPECT_TRUE(quitSent->load());
    std::int32_t leader = 0;
    ASSERT_TRUE(std::ifstream(h.path() / "leader") >> leader);
    EXPECT_TRUE(ProcessInspector::groupMembers(leader).empty());
    EXPECT_FALSE(h.runner->pgid());
}

TEST(DevServerRunnerTest, TheFailureCarriesTheLastTwentyOutputLines) {
    Harness h;
    h.make(shellLaunch("i=1; while [ $i -le 70 ]; do echo line $i; i=$((i+1)); done; exit 1", h.path()), false);
    h.runner->start();
    ASSERT_TRUE(h.waitName("crashed"));
    std::vector<std::string> expected;
    for (int i = 51; i <= 70; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(h.runner->state(), DevServerState::crashed(DevServerFailure::Exited{DevServerPhase::serve, 1, expected}));
}

// A crash right after a long burst, written at once into a pipe large enough to hold it, read on a slow
// machine: the exit is seen while most of the burst still waits in the pipe, and all of it reaches the
// log before the run is judged.
TEST(DevServerRunnerTest, TheLastBurstBeforeACrashIsLoggedBeforeTheExitIsJudged) {
    Harness h;
    h.make(makeLaunch({"/usr/bin/python3", "-c",
                       "import fcntl, os\n"
                       "try:\n"
                       "    fcntl.fcntl(1, 1031, 1 << 20)\n"  // F_SETPIPE_SZ: all of it fits at once
                       "except OSError:\n"
                       "    pass\n"
                       "data = ''.join('line %04d %s\\n' % (i, 'x' * 220) for i in range(1500))\n"
                       "os.write(1, (data + 'FATAL: the real error\\n').encode())\n"
                       "os._exit(3)\n"},
                      h.path()),
           false, std::make_shared<PortProbe>(), [] {
               // A slow machine: every reading of the clock (one per chunk read) costs a little time.
               std::this_thread::sleep_for(std::chrono::milliseconds(2));
               return clockNow();
           });
    h.runner->start();
    ASSERT_TRUE(h.waitName("crashed", 20));
    std::vector<DevServerLogLine> lines = h.log->lines(std::nullopt, std::nullopt).lines;
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const DevServerLogLine& line) { return line.text == text; });
    };
    ASSERT_NE(at("FATAL: the real error"), lines.end());
    ASSERT_NE(at("Exit code 3"), lines.end());
    EXPECT_GT(at("Exit code 3"), at("FATAL: the real error"));
    DevServerState ended = h.runner->state();
    ASSERT_TRUE(ended.as<DevServerState::Crashed>());
    const auto* exited = ended.as<DevServerState::Crashed>()->failure.as<DevServerFailure::Exited>();
    ASSERT_TRUE(exited);
    ASSERT_EQ(exited->tail.size(), 20u);
    EXPECT_EQ(exited->tail.back(), "FATAL: the real error");
    EXPECT_EQ(exited->tail.front(), "line 1481 " + std::string(220, 'x'));
}

// A leader that outlives SIGKILL for a while (its exit held up by a tracer, as a leader stuck in the
// kernel would be): the stop reports stopped after its wait, the leader is reaped once it can be, and
// no run record comes back after the run's end.
TEST(DevServerRunnerTest, ALeaderLingeringAfterSigkillIsReapedLaterAndLeavesNoRecord) {
    Harness h;
    DevServerLaunch launch = makeLaunch({std::string(ORVEK_HELPER_DIR) + "/exit_holder", "4"}, h.path());
    launch.stopGrace = 0.3;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.watch->waitUntil([&] { return wordAfter(*h.log, "held ") || wordAfter(*h.log, "untraced:"); }));
    if (wordAfter(*h.log, "untraced:")) GTEST_SKIP() << "tracing is not permitted here";
    std::int32_t leader = *h.runner->pgid();

    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
    EXPECT_TRUE(ProcessInspector::bsdInfo(leader).has_value());  // still held at its exit
    EXPECT_TRUE(h.watch->waitUntil([&] { return !ProcessInspector::bsdInfo(leader); }, 15)) << "never reaped";
    EXPECT_FALSE(std::filesystem::exists(h.path() / "records" / "space-1.json"));
}

TEST(DevServerRunnerTest, AnExternalSigkillIsReportedAsTheSignal) {
    Harness h;
    h.make(shellLaunch("echo up; exec sleep 300", h.path()));
    h.runner->start();
    ASSERT_TRUE(h.waitLine("up"));
    ProcessGroup::signalGroup(*h.runner->pgid(), SIGKILL);
    ASSERT_TRUE(h.waitName("crashed"));
    DevServerState ended = h.runner->state();
    ASSERT_TRUE(ended.as<DevServerState::Crashed>());
    const auto* signalled = ended.as<DevServerState::Crashed>()->failure.as<DevServerFailure::Signalled>();
    ASSERT_TRUE(signalled);
    EXPECT_EQ(signalled->signal, 9);
    EXPECT_EQ(signalled->tail, std::vector<std::string>{"up"});
    EXPECT_EQ(notes(*h.log).back(), "Ended by signal 9");
}

TEST(DevServerRunnerTest, AnInstallStepEndsIdleOrCrashedByItsExitCode) {
    struct Case {
        int code;
        std::string note;
        bool idle;
    };
    for (const Case& c : {Case{0, "Install finished", true}, Case{1, "Exit code 1", false}}) {
        SCOPED_TRACE(c.code);
        Harness h;
        h.make(shellLaunch("echo installing; exit " + std::to_string(c.code), h.path(), DevServerPhase::install));
        h.runner->start();
        ASSERT_TRUE(h.watch->waitUntil([&] { return !notes(*h.log).empty() && notes(*h.log).back() == c.note; }));
        ASSERT_TRUE(h.waitState([](const DevServerState& s) { return !s.isActive(); }));
        EXPECT_EQ(h.watch->states().front().name(), "installing");
        EXPECT_EQ(notes(*h.log).front().rfind("Installing with ", 0), 0u);
        if (c.idle) {
            EXPECT_EQ(h.runner->state(), DevServerState::idle());
        } else {
            EXPECT_EQ(h.runner->state(), DevServerState::crashed(DevServerFailure::Exited{
                                             DevServerPhase::install, 1, {"installing"}}));
        }
        // The resting runner reports its last lines once more.
        EXPECT_TRUE(h.watch->waitUntil([&] { return !h.watch->logCalls().empty(); }));
    }
}

TEST(DevServerRunnerTest, AFloodingCommandStopsWithinTheGraceAndLogCallbacksStayThrottled) {
    Harness h;
    DevServerLaunch launch = makeLaunch({"/usr/bin/yes", "flood line"}, h.path());
    launch.stopGrace = 1.0;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.watch->waitUntil([&] { return h.watch->logCalls().size() >= 8; }));
    std::vector<Time> calls = h.watch->logCalls();

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.stop());
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - began).count(), 1.0 + 1.5);
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());

    for (std::size_t i = 1; i < calls.size(); ++i) {
        // Stamped in the callback, a little after the runner read its clock: a margin for a slow machine.
        EXPECT_GE(Seconds(calls[i] - calls[i - 1]).count(), 0.08) << "call " << i;
    }
}

TEST(DevServerRunnerTest, StartingTwiceStartsOneRun) {
    Harness h;
    h.make(shellLaunch("echo up; exec sleep 300", h.path()));
    h.runner->start();
    h.runner->start();
    ASSERT_TRUE(h.stop());  // queued behind both starts
    int started = 0;
    for (const std::string& line : notes(*h.log)) started += line.rfind("Started ", 0) == 0;
    EXPECT_EQ(started, 1);
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
}

TEST(DevServerRunnerTest, ADeletedExecutableGivesTheNotFoundNoteAndItsCallback) {
    Harness h;
    std::filesystem::path tool = h.path() / "vite";
    std::filesystem::copy_file("/bin/true", tool);
    h.make(makeLaunch({tool.string()}, h.path()));
    std::filesystem::remove(tool);
    h.runner->start();
    ASSERT_TRUE(h.waitName("crashed"));
    EXPECT_EQ(h.runner->state(), DevServerState::crashed(DevServerFailure::ToolMissing{"vite"}));
    EXPECT_EQ(notes(*h.log), std::vector<std::string>{"vite not found"});
    EXPECT_TRUE(h.watch->waitUntil([&] { return !h.watch->logCalls().empty(); }));
    EXPECT_FALSE(h.runner->pgid());
    EXPECT_FALSE(std::filesystem::exists(h.path() / "records" / "space-1.json"));
}

TEST(DevServerRunnerTest, APromptWithoutALineEndReachesTheLogOnceQuiet) {
    Harness h;
    h.make(shellLaunch("printf 'Proceed? '; exec sleep 300", h.path()));
    auto began = clockNow();
    h.runner->start();
    ASSERT_TRUE(h.waitLine("Proceed? "));
    EXPECT_GE(Seconds(clockNow() - began).count(), 0.2);
    EXPECT_TRUE(h.runner->state().isActive());
}

TEST(DevServerRunnerTest, AStopOfARestingRunnerWritesStoppedAndTellsTheHost) {
    Harness h;
    h.make(shellLaunch("exit 0", h.path()));
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
    EXPECT_EQ(notes(*h.log), std::vector<std::string>{"Stopped"});
    EXPECT_TRUE(h.watch->waitUntil([&] { return !h.watch->logCalls().empty(); }));
}

TEST(DevServerRunnerTest, RestartStopsAndStartsAgainAndALaterStopWins) {
    Harness h;
    h.make(shellLaunch("echo up; exec sleep 300", h.path()));
    h.runner->start();
    ASSERT_TRUE(h.waitLine("up"));
    std::int32_t first = *h.runner->pgid();
    ASSERT_TRUE(h.restart());
    EXPECT_EQ(h.runner->state().name(), "starting");
    std::vector<std::string> written = notes(*h.log);
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[written.size() - 2], "Stopped");
    EXPECT_EQ(written.back().rfind("Started ", 0), 0u);
    EXPECT_NE(*h.runner->pgid(), first);

    // A restart followed by a stop before it finishes: both callers resume and the runner ends stopped.
    auto restarted = std::make_shared<std::promise<void>>();
    h.runner->restart([restarted] { restarted->set_value(); });
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(restarted->get_future().wait_for(Seconds(5)), std::future_status::ready);
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
}

TEST(DevServerRunnerTest, AfterAQuitSignalNothingStartsAgain) {
    Harness h;
    h.make(shellLaunch("echo up; exec sleep 300", h.path()));
    h.runner->start();
    ASSERT_TRUE(h.waitLine("up"));
    std::int32_t group = *h.runner->pgid();
    h.runner->signalStopForQuit();
    ASSERT_TRUE(h.waitName("stopped"));
    EXPECT_TRUE(livingMembers(group).empty());

    h.runner->start();
    ASSERT_TRUE(h.restart());
    ASSERT_TRUE(h.stop());
    int started = 0;
    for (const std::string& line : notes(*h.log)) started += line.rfind("Started ", 0) == 0;
    EXPECT_EQ(started, 1);
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
}

TEST(DevServerRunnerTest, KillNowOnARunnerThatNeverStartedOnlyKeepsItFromStarting) {
    Harness h;
    h.make(shellLaunch("echo up; exec sleep 300", h.path()));
    std::filesystem::create_directories(h.path() / "records");
    std::ofstream(h.path() / "records" / "space-1.json") << "{}";
    h.runner->killNow();
    EXPECT_TRUE(std::filesystem::exists(h.path() / "records" / "space-1.json"));
    h.runner->start();
    ASSERT_TRUE(h.stop());
    EXPECT_TRUE(notes(*h.log) == std::vector<std::string>{"Stopped"});
}

TEST(DevServerRunnerTest, AQuitSignalOnARestingRunnerKeepsItsState) {
    Harness h;
    h.make(makeLaunch({(h.path() / "missing").string()}, h.path()));
    h.runner->start();
    ASSERT_TRUE(h.waitName("crashed"));
    h.runner->signalStopForQuit();
    h.runner->start();
    ASSERT_TRUE(h.restart());  // queued behind the start
    EXPECT_EQ(h.runner->state(), DevServerState::crashed(DevServerFailure::ToolMissing{"missing"}));
    EXPECT_EQ(notes(*h.log), std::vector<std::string>{"missing not found"});
}

// Which printed address is confirmed: within half a second a "Local" line's address wins, otherwise the
// first seen; a "Network" line names no local address.
TEST(DevServerRunnerTest, APrintedAddressIsChosenByItsLineAndConfirmedByAProbe) {
    struct Case {
        std::string output;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"echo 'server at http://localhost:4001/'; echo '  Local: http://localhost:4002/'", "localhost:4002"},
        {"echo '  Local: http://localhost:4003/'; echo 'also http://127.0.0.1:4004/'", "localhost:4003"},
        {"echo '  Network: http://localhost:4005/'; echo 'at http://127.0.0.1:4006/'", "127.0.0.1:4006"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Harness h;
        auto probe = std::make_shared<ScriptedProbe>(std::vector<int>{4001, 4002, 4003, 4004, 4005, 4006});
        h.make(shellLaunch(c.output + "; exec sleep 300", h.path()), false, probe);
        h.runner->start();
        ASSERT_TRUE(h.waitName("running"));
        EXPECT_EQ(h.runner->state().address()->display, c.display);
        // Only the chosen address was ever probed.
        EXPECT_EQ(probe->asked(), std::vector<int>{std::stoi(c.display.substr(c.display.find(':') + 1))});
    }
}

TEST(DevServerRunnerTest, WithoutAnAddressInTimeTheStateTurnsNoAddressAndProbingGoesOn) {
    Harness h;
    auto probe = std::make_shared<ScriptedProbe>(std::vector<int>{});
    DevServerLaunch launch = shellLaunch("echo 'at http://localhost:4010/'; exec sleep 300", h.path());
    launch.addressTimeout = 1;
    h.make(launch, false, probe);
    h.runner->start();
    ASSERT_TRUE(h.waitName("noaddress"));
    EXPECT_EQ(notes(*h.log).back(), "No local address after 1 seconds");
    std::size_t asked = probe->asked().size();
    EXPECT_GE(asked, 2u);  // from 0.5 s on (no "Local" on the line), every 0.25 s or so
    EXPECT_TRUE(h.watch->waitUntil([&] { return probe->asked().size() > asked; }));
}

TEST(DevServerRunnerTest, TheExpectedPortIsProbedOnlyAfterItsDelayAndOnlyWhenNothingWasPrinted) {
    Harness h;
    auto probe = std::make_shared<ScriptedProbe>(std::vector<int>{4020});
    DevServerLaunch launch = shellLaunch("exec sleep 300", h.path());
    launch.expectedPort = 4020;
    launch.expectedPortProbeDelay = 0.5;
    h.make(launch, false, probe);
    auto began = clockNow();
    h.runner->start();
    ASSERT_TRUE(h.waitName("running"));
    EXPECT_GE(Seconds(clockNow() - began).count(), 0.5);
    EXPECT_EQ(h.runner->state().address()->display, "localhost:4020");
    EXPECT_TRUE(hasLine(*h.log, "orvek: no address printed; found one on port 4020", Stream::orvek));

    Harness printed;
    auto none = std::make_shared<ScriptedProbe>(std::vector<int>{});
    launch = shellLaunch("echo 'at http://localhost:4021/'; exec sleep 300", printed.path());
    launch.expectedPort = 4020;
    launch.expectedPortProbeDelay = 0.2;
    launch.addressTimeout = 1;
    printed.make(launch, false, none);
    printed.runner->start();
    ASSERT_TRUE(printed.waitName("noaddress"));
    for (int port : none->asked()) EXPECT_EQ(port, 4021);
}

TEST(DevServerRunnerTest, TheRunRecordNamesTheFamilyAsItChanges) {
    Harness h;
    h.make(shellLaunch("echo up; sleep 300 & echo pid $!; wait", h.path()));
    h.runner->start();
    ASSERT_TRUE(h.waitLine("up"));
    ASSERT_TRUE(h.watch->waitUntil([&] {
        std::optional<RunRecord> record = h.records->read("space-1");
        return record && record->members && !record->members->empty();
    }));
    RunRecord record = *h.records->read("space-1");
    std::int32_t sleeper = std::stoi(*wordAfter(*h.log, "pid "));
    ASSERT_EQ(record.members->size(), 1u);
    EXPECT_EQ(record.members->front().pid, sleeper);
    EXPECT_EQ(record.spaceID, "space-1");
    EXPECT_EQ(record.pgid, record.pid);
    EXPECT_EQ(record.cwd, ProcessInspector::canonicalPath(h.path().string()));
    ASSERT_TRUE(h.stop());
    EXPECT_FALSE(h.records->read("space-1"));
}

// The host app replaces a runner whose stop is still under way (its command ignores SIGTERM) with a new
// one for the same Space, keeping the old one or letting go of it: the old run's end must leave the new
// run's record on disk, or a crash of the host app would leave the new server to no sweep.
TEST(DevServerRunnerTest, TheEndOfARunLeavesTheRecordOfANewerRunOfTheSameSpace) {
    for (bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "the old runner let go of" : "the old runner kept");
        Harness old;
        DevServerLaunch stubborn = shellLaunch("trap '' TERM; echo up; exec sleep 300", old.path());
        stubborn.stopGrace = 1.0;
        old.make(stubborn);
        old.runner->start();
        ASSERT_TRUE(old.waitLine("up"));
        std::int32_t oldLeader = *old.runner->pgid();
        auto oldStopped = std::make_shared<std::promise<void>>();
        old.runner->stop([oldStopped] { oldStopped->set_value(); });
        ASSERT_TRUE(old.waitName("stopping"));
        if (letGo) old.runner.reset();

        Harness next;
        next.records = old.records;
        next.runner = DevServerRunner::make(shellLaunch("echo up; exec sleep 300", next.path()),
                                            std::make_shared<PortProbe>(), next.records, "space-1", clockNow, next.log);
        next.runner->setOnStateChange([w = next.watch](const DevServerState& state) { w->stateChanged(state); });
        next.runner->start();
        ASSERT_TRUE(next.waitLine("up"));
        std::int32_t newLeader = *next.runner->pgid();
        ASSERT_TRUE(next.watch->waitUntil([&] {
            std::optional<RunRecord> record = next.records->read("space-1");
            return record && record->pid == newLeader;
        }));

        ASSERT_EQ(oldStopped->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(livingMembers(oldLeader).empty());
        std::optional<RunRecord> record = next.records->read("space-1");
        ASSERT_TRUE(record) << "the old run's end removed the new run's record";
        EXPECT_EQ(record->pid, newLeader);
        EXPECT_EQ(record->leaderStart, *ProcessInspector::startTime(newLeader));

        // And the new run's own end removes it.
        ASSERT_TRUE(next.stop());
        EXPECT_FALSE(next.records->read("space-1"));
    }
}

// The leader starts a process in a session of its own and the host app kills the run before the runner
// has looked at the family once: killNow looks afresh, while that process is still the leader's child.
TEST(DevServerRunnerTest, KillNowReachesABackgroundSessionStartedBeforeTheRunnerLooked) {
    Harness h;
    h.make(shellLaunch("setsid sleep 300 & echo $! > background; exec sleep 300", h.path()));
    // The first state report holds the runner's queue, so no tick can look at the family before killNow.
    auto letGo = std::make_shared<std::promise<void>>();
    std::shared_future<void> goOn = letGo->get_future().share();
    h.runner->setOnStateChange([goOn](const DevServerState&) { goOn.wait_for(std::chrono::seconds(20)); });
    h.runner->start();

    std::optional<ProcessIdentity> background;
    ASSERT_TRUE(h.watch->waitUntil([&] {
        std::int32_t pid = 0;
        if (!(std::ifstream(h.path() / "background") >> pid) || pid < 2) return false;
        // In a session and group of its own, its parent still the leader.
        std::optional<double> start = ProcessInspector::startTime(pid);
        if (!start || ProcessInspector::processGroup(pid) != pid) return false;
        background = ProcessIdentity{pid, *start};
        return true;
    }));
    std::int32_t leader = *h.runner->pgid();
    EXPECT_EQ(ProcessInspector::parent(background->pid), leader);

    h.runner->killNow();
    bool gone = h.watch->waitUntil([&] { return !background->isSameProcessAlive(); }, 5);
    EXPECT_TRUE(gone) << "killNow left the background process alive";
    if (!gone) background->signal(SIGKILL);
    letGo->set_value();
    EXPECT_TRUE(h.watch->waitUntil([&] { return !h.records->read("space-1"); }));
}

enum class Way { killNow, stop };

// Runs `script` (MARK becomes a number unique to each trial, the length of its sleeps, so every process of
// the run carries it in its arguments) and ends it each way `trials` times; counts the trials after which
// `wrong` still held 5 s later. `loops`: acted on once five sleeps of the run exist, else as soon as the run
// has a group. Whatever lives on is killed at the end of each trial, after the runner.
int trialsLeaving(const std::string& command, bool loops, Way way, int trials,
                  const std::function<bool(const std::string& marker)>& wrong) {
    static int serial = 0;
    int failed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        std::string marker = "31" + std::to_string(::getpid()) + std::to_string(10 + serial++);
        std::string script = command;
        for (std::size_t at; (at = script.find("MARK")) != std::string::npos;) script.replace(at, 4, marker);
        struct KillMarked {
            std::string marker;
            ~KillMarked() {
                for (const ProcessIdentity& survivor : processesMarked(marker)) survivor.signal(SIGKILL);
            }
        } killMarked{marker};
        Harness h;
        h.make(shellLaunch(script, h.path()));
        h.runner->start();
        bool begun = h.watch->waitUntil([&] {
            if (!h.runner->pgid()) return false;
            if (!loops) return true;
            std::size_t sleeps = 0;
            for (const ProcessIdentity& process : processesMarked(marker)) {
                auto arguments = ProcessInspector::arguments(process.pid);
                if (arguments && arguments->front() == "sleep") sleeps += 1;
            }
            return sleeps >= 5;
        });
        EXPECT_TRUE(begun) << script;
        if (!begun) return trials;
        if (way == Way::killNow) {
            h.runner->killNow();
        } else {
            EXPECT_TRUE(h.stop()) << script;
        }
        if (!h.watch->waitUntil([&] { return !wrong(marker); }, 5)) failed += 1;
    }
    return failed;
}

// A process of the run forks while the runner reads the family, and the child moves to a session of its
// own before the signal: it is then in neither the group nor what was read, and ending its parent must
// not set it free. Nor may the orphans in a session that a process of the run leads, whose parents ended
// before any look: they are the run's as long as that session's leader is.
TEST(DevServerRunnerTest, NoChildForkedWhileTheRunnerReadsTheFamilyOutlivesAStopOrKillNow) {
    struct Command {
        std::string script;
        bool loops;
    };
    const Command commands[] = {
        {"setsid sleep MARK & sleep MARK", false},
        {"while :; do setsid sleep MARK & sleep 0.002; done", true},
        {"setsid sh -c 'while :; do sleep MARK & sleep 0.002; done' & sleep MARK", true},
        {"setsid sh -c 'while :; do (sleep MARK &); sleep 0.002; done' & sleep MARK", true},
    };
    auto anyAlive = [](const std::string& marker) { return !processesMarked(marker).empty(); };
    for (const Command& command : commands) {
        for (Way way : {Way::killNow, Way::stop}) {
            constexpr int trials = 3;
            int leftAlive = trialsLeaving(command.script, command.loops, way, trials, anyAlive);
            EXPECT_EQ(leftAlive, 0) << command.script << (way == Way::killNow ? ", killNow: " : ", stop: ") << leftAlive
                                    << " of " << trials << " trials left a process of the run alive";
        }
    }
}

// Processes that leave the group for a session of their own the moment a stop holds the family still,
// their parents already gone: whichever the stop could not find must run on as before, never be left
// held still for good (holding its port, its locks).
TEST(DevServerRunnerTest, AStopLeavesNoProcessOfTheRunHeldStill) {
    auto anyStopped = [](const std::string& marker) {
        for (const ProcessIdentity& process : processesMarked(marker)) {
            std::optional<platform::ProcessStat> stat = platform::readProcessStat(process.pid);
            if (stat && stat->isStopped()) return true;
        }
        return false;
    };
    for (Way way : {Way::killNow, Way::stop}) {
        constexpr int trials = 30;
        int leftStopped = trialsLeaving("while :; do (setsid sleep MARK &); done", true, way, trials, anyStopped);
        EXPECT_EQ(leftStopped, 0) << (way == Way::killNow ? "killNow: " : "stop: ") << leftStopped << " of " << trials
                                  << " trials left a process of the run stopped";
    }
}

// A process placed at exactly `pid` (clone3 with set_tid), running sleep for `seconds`, in a group of its
// own or in this process's group; none when the pid is in use. `refused` is set when placing a pid needs a
// privilege this process lacks.
std::optional<pid_t> placeProcessAt(pid_t pid, bool ownGroup, const std::string& seconds, bool& refused) {
    std::string program = "/bin/sleep";
    char* argv[] = {program.data(), const_cast<char*>(seconds.c_str()), nullptr};
    char* envp[] = {nullptr};
    clone_args arguments{};
    pid_t wanted = pid;
    arguments.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    arguments.set_tid_size = 1;
    arguments.exit_signal = SIGCHLD;
    long made = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (made == 0) {
        // Only calls that are safe in a child of a threaded process until exec.
        if (ownGroup) ::setpgid(0, 0);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    if (made < 0) {
        if (errno == EPERM || errno == ENOSYS || errno == EINVAL) refused = true;
        return std::nullopt;
    }
    return pid_t(made);
}

// The leader ends while a quit or killNow is signalling the family, and is reaped at once; a stranger that
// takes its pid the moment it is free (in a group of its own, whose id is then the run's old group id, or
// in another process's group) is no process of the run and gets no signal.
TEST(DevServerRunnerTest, AStrangerAtTheReapedLeadersPidIsNeverSignalled) {
    for (bool quit : {false, true}) {
        for (bool ownGroup : {true, false}) {
            SCOPED_TRACE(std::string(quit ? "the quit" : "killNow") + (ownGroup ? ", a group of its own" : ", another group"));
            int placed = 0;
            int harmed = 0;
            for (int trial = 0; trial < 40 && placed < 8; ++trial) {
                Harness h;
                h.make(shellLaunch("echo up; exec sleep 300", h.path()));
                h.runner->start();
                ASSERT_TRUE(h.waitLine("up"));
                const pid_t leader = *h.runner->pgid();
                const std::string seconds = "41" + std::to_string(::getpid()) + std::to_string(trial);

                std::atomic<bool> go = false;
                std::optional<pid_t> stranger;
                bool refused = false;
                std::thread placer([&] {
                    while (!go) std::this_thread::yield();
                    platform::Deadline deadline = platform::Deadline::after(3);
                    while (!deadline.expired() && !stranger && !refused) stranger = placeProcessAt(leader, ownGroup, seconds, refused);
                });
                ::kill(leader, SIGKILL);
                go = true;
                if (quit) {
                    h.runner->signalStopForQuit();
                } else {
                    h.runner->killNow();
                }
                placer.join();
                if (refused) GTEST_SKIP() << "placing a process at a chosen pid needs privilege";
                if (!stranger) continue;
                placed += 1;
                EXPECT_TRUE(h.waitState([](const DevServerState& state) { return !state.isActive(); }));
                std::optional<platform::ProcessStat> stat = platform::readProcessStat(*stranger);
                if (!stat || stat->isZombie() || stat->isStopped()) harmed += 1;
                ::kill(*stranger, SIGKILL);
                while (platform::reapChild(*stranger).kind == platform::ReapResult::Kind::running) std::this_thread::yield();
            }
            EXPECT_GT(placed, 0) << "no stranger could take the leader's pid";
            EXPECT_EQ(harmed, 0) << harmed << " of " << placed << " strangers were stopped or ended";
        }
    }
}

// A stop holds the family still while it reads it; whatever survives SIGTERM must then run on through the
// grace, in the group and outside it alike, or it could not act on the signal before SIGKILL.
TEST(DevServerRunnerTest, TheFamilyActsOnTheStopsSigtermWithinTheGrace) {
    Harness h;
    DevServerLaunch launch = shellLaunch(
        "setsid sh -c 'trap \"echo outside; exit 0\" TERM; echo $$ > outside; while :; do sleep 0.01; done' & "
        "trap 'echo inside; exit 0' TERM; while [ ! -s outside ]; do sleep 0.01; done; echo ready; "
        "while :; do sleep 0.01; done",
        h.path());
    launch.stopGrace = 60;
    h.make(launch);
    h.runner->start();
    ASSERT_TRUE(h.waitLine("ready"));
    std::int32_t outside = 0;
    ASSERT_TRUE(std::ifstream(h.path() / "outside") >> outside);
    EXPECT_NE(ProcessInspector::processGroup(outside), h.runner->pgid());

    EXPECT_TRUE(h.stop(20)) << "the stop waited for its grace";
    EXPECT_TRUE(hasLine(*h.log, "inside", Stream::out));
    EXPECT_TRUE(hasLine(*h.log, "outside", Stream::out));
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
}

TEST(DevServerRunnerTest, ARunRecordThatCannotBeWrittenGoesToTheSystemLogAndTheRunGoesOn) {
    std::vector<std::string> logged;
    std::mutex loggedLock;
    platform::SystemLogSink previous = platform::setSystemLogSink([&](std::string_view line) {
        std::scoped_lock held(loggedLock);
        logged.emplace_back(line);
    });
    {
        Harness h;
        std::ofstream(h.path() / "blocker") << "a file where the records' folder should be";
        h.make(shellLaunch("echo up; exec sleep 300", h.path()), false);
        h.records = std::make_shared<RunRecordStore>(h.path() / "blocker" / "records", nullptr, 2.0);
        h.runner = DevServerRunner::make(h.runner->launch(), std::make_shared<PortProbe>(), h.records, "space-1",
                                         clockNow, h.log);
        h.runner->start();
        ASSERT_TRUE(h.waitLine("up"));
        EXPECT_EQ(h.runner->state().name(), "starting");
        ASSERT_TRUE(h.stop());
    }
    platform::setSystemLogSink(previous);
    std::scoped_lock held(loggedLock);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().rfind("orvek project: could not write the run record: ", 0), 0u) << logged.front();
}

TEST(DevServerRunnerTest, ARunnerReleasedWhileItsCommandRunsLeavesTheCommandRunning) {
    Harness h;
    h.make(shellLaunch("echo up; exec sleep 300", h.path()), false);
    h.runner->start();
    ASSERT_TRUE(h.waitLine("up"));
    std::int32_t leader = *h.runner->pgid();
    ProcessIdentity identity{leader, *ProcessInspector::startTime(leader)};
    h.runner.reset();
    EXPECT_TRUE(identity.isSameProcessAlive());
    killAndReap(leader);
}

// A process of the first run that left its group and its family (double fork, setsid) and still writes
// to the first run's pipe must not break up the second run's lines, nor they its lines.
TEST(DevServerRunnerTest, ASurvivorHoldingTheOldPipeAcrossARestartLeavesEveryLineWhole) {
    Harness h;
    // The survivor writes each line in two pieces; the runs write whole lines (a run cut off by the restart
    // then leaves no piece behind on the old pipe).
    const std::string pieces = "i=0; while [ $i -lt 60 ]; do printf \"old-$i-\"; sleep 0.01; printf \"end\\n\"; i=$((i+1)); done";
    const std::string whole = "i=0; while [ $i -lt 60 ]; do printf \"new-$i-end\\n\"; sleep 0.01; i=$((i+1)); done";
    // Only the first run leaves a survivor; it starts writing once the test has restarted the runner.
    h.make(shellLaunch("if [ ! -e first ]; then : > first; (setsid sh -c 'echo $$ > survivor; while [ ! -e go ]; do sleep 0.02; done; " +
                           pieces + "' &); fi; " + whole + "; exec sleep 300",
                       h.path()));
    h.runner->start();
    ASSERT_TRUE(h.watch->waitUntil([&] { return wordAfter(*h.log, "new-3-").has_value(); }));
    ASSERT_TRUE(h.restart());
    std::ofstream(h.path() / "go") << "";
    auto count = [&](const std::string& text) {
        int n = 0;
        for (const DevServerLogLine& line : h.log->lines(std::nullopt, std::nullopt).lines) n += line.text == text;
        return n;
    };
    ASSERT_TRUE(h.watch->waitUntil([&] { return count("old-59-end") == 1 && count("new-59-end") == 1; }, 10));

    std::set<std::string> oldLines;
    for (const DevServerLogLine& line : h.log->lines(std::nullopt, std::nullopt).lines) {
        if (line.stream != Stream::out) continue;
        // The first run's own writer may be cut off mid-line by the restart; no line may hold pieces of two.
        auto tags = [&](const std::string& tag) {
            int n = 0;
            for (std::size_t at = line.text.find(tag); at != std::string::npos; at = line.text.find(tag, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(tags("old-") + tags("new-"), 1) << line.text;
        EXPECT_LE(tags("end"), 1) << line.text;
        if (line.text.rfind("old-", 0) == 0) oldLines.insert(line.text);
    }
    EXPECT_EQ(oldLines.size(), 60u);
    std::int32_t survivor = 0;
    std::ifstream(h.path() / "survivor") >> survivor;
    ProcessGroup::signalGroup(survivor, SIGKILL);
}

}  // namespace
}  // namespace orvek::project
