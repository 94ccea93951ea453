// The runner's life against the host app's handle: the last handle dropped from inside each callback,
// from another thread while a stop is under way, and from a thread that a callback is waiting on.

#include "project/devserver/dev_server_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/project/devserver/runner_fixture.hpp"

namespace orvek::project {
namespace {

using namespace runner_testing;

bool allGone(const std::vector<ProcessIdentity>& identities) {
    for (const ProcessIdentity& identity : identities) {
        if (identity.isSameProcessAlive()) return false;
    }
    return true;
}

// The leader and everything in its tree, as they are now.
std::vector<ProcessIdentity> wholeFamily(std::int32_t leader) {
    std::vector<ProcessIdentity> family = ProcessInspector::family(leader, {});
    if (std::optional<double> start = ProcessInspector::startTime(leader)) family.push_back({leader, *start});
    return family;
}

struct ReleaseCase {
    std::string label;
    // The state at whose report onStateChange drops the handle; "log" drops it at the first onLogAppend,
    // and "" leaves the release to the test thread once the state is stopping.
    std::string releaseAt;
    std::function<DevServerLaunch(const std::filesystem::path&)> launch;
    bool stopOnceUp = false;   // the test asks for a stop once the command printed "up"
    bool leftRunning = false;  // released during a run, the command outlives the runner
    std::vector<int> accepting = {};
};

DevServerLaunch serveUp(const std::filesystem::path& folder) { return shellLaunch("echo up; exec sleep 300", folder); }
DevServerLaunch ignoresTerm(const std::filesystem::path& folder) {
    DevServerLaunch launch = shellLaunch("trap '' TERM; sleep 300 & echo up; wait", folder);
    launch.stopGrace = 0.3;
    return launch;
}

TEST(DevServerRunnerLifetimeTest, TheLastHandleDroppedFromEachCallbackOrDuringAStopIsSafe) {
    const std::vector<ReleaseCase> cases = {
        // Released before it printed anything: a command that wrote to the closed pipes would end by SIGPIPE.
        {"at starting", "starting", [](const auto& folder) { return shellLaunch("exec sleep 300", folder); }, false,
         true},
        {"at installing", "installing",
         [](const auto& folder) { return shellLaunch("exec sleep 300", folder, DevServerPhase::install); }, false,
         true},
        {"at running", "running",
         [](const auto& folder) { return shellLaunch("echo '  Local: http://localhost:4031/'; exec sleep 300", folder); },
         false, true, {4031}},
        {"at noaddress", "noaddress",
         [](const auto& folder) {
             DevServerLaunch launch = serveUp(folder);
             launch.addressTimeout = 0.3;
             return launch;
         },
         false, true},
        {"at the first log report, with a port to probe", "log",
         [](const auto& folder) {
             DevServerLaunch launch = serveUp(folder);
             launch.explicitPort = 4032;
             return launch;
         },
         false, true},
        {"at crashed", "crashed", [](const auto& folder) { return shellLaunch("echo up; exit 3", folder); }},
        {"at idle", "idle",
         [](const auto& folder) { return shellLaunch("echo up; exit 0", folder, DevServerPhase::install); }},
        {"at stopping", "stopping", ignoresTerm, true},
        {"at stopped", "stopped", ignoresTerm, true},
        {"by another thread while stopping", "", ignoresTerm, true},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir folder("orvek-runner-release");
        auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
        auto watch = std::make_shared<Watch>();
        auto handle = std::make_shared<HostHandle>();
        auto leader = std::make_shared<std::atomic<std::int32_t>>(0);
        auto released = std::make_shared<std::atomic<bool>>(false);
        // A callback drops the handle only once the test thread holds no copy of its own any more.
        auto hostIdle = std::make_shared<std::promise<void>>();
        std::shared_future<void> idle = hostIdle->get_future().share();
        auto dropAt = [handle, released, idle, at = c.releaseAt](const std::string& name) {
            if (name != at || released->exchange(true)) return;
            idle.wait_for(std::chrono::seconds(10));
            handle->release();
        };

        auto records = std::make_shared<RunRecordStore>(folder / "records", nullptr, 2.0);
        std::shared_ptr<DevServerRunner> runner =
            DevServerRunner::make(c.launch(folder.path()), std::make_shared<ScriptedProbe>(c.accepting), records,
                                  "space-1", clockNow, log);
        runner->setOnStateChange([watch, handle, leader, dropAt](const DevServerState& state) {
            if (std::shared_ptr<DevServerRunner> held = state.isActive() ? handle->get() : nullptr) {
                if (std::optional<std::int32_t> group = held->pgid(); group && leader->load() == 0) leader->store(*group);
            }
            watch->stateChanged(state);
            dropAt(std::string(state.name()));
        });
        runner->setOnLogAppend([watch, dropAt] {
            watch->logAppended();
            dropAt("log");
        });
        handle->hold(runner);
        runner->start();

        auto completions = std::make_shared<std::atomic<int>>(0);
        std::vector<ProcessIdentity> family;
        if (c.stopOnceUp) {
            ASSERT_TRUE(watch->waitUntil([&] { return hasLine(*log, "up"); }));
            ASSERT_TRUE(watch->waitUntil([&] { return leader->load() != 0; }));
            family = wholeFamily(leader->load());
            ASSERT_EQ(family.size(), 2u);  // the shell and its sleep
            runner->stop([completions, watch] {
                completions->fetch_add(1);
                watch->logAppended();  // wakes the wait below
            });
        }
        runner.reset();
        hostIdle->set_value();

        if (c.releaseAt.empty()) {
            ASSERT_TRUE(watch->waitUntil([&] {
                std::vector<DevServerState> states = watch->states();
                return !states.empty() && states.back().name() == "stopping";
            }));
            handle->release();
        }
        if (c.stopOnceUp) {
            // The stop runs to its end: SIGKILL after the grace, the whole family gone, the record
            // deleted, the note written and the completion called once.
            EXPECT_TRUE(watch->waitUntil([&] { return completions->load() > 0 && allGone(family); }, 15));
            EXPECT_TRUE(hasLine(*log, "Stopped", Stream::orvek));
            EXPECT_FALSE(records->read("space-1"));
        }
        // Every release point frees the runner in the end (it shares the log with this test only).
        EXPECT_TRUE(watch->waitUntil([&] { return log.use_count() == 1; }, 15)) << "the runner was never freed";
        EXPECT_EQ(completions->load(), c.stopOnceUp ? 1 : 0);
        if (c.leftRunning) {
            ASSERT_NE(leader->load(), 0);
            std::optional<double> start = ProcessInspector::startTime(leader->load());
            EXPECT_TRUE(start && (ProcessIdentity{leader->load(), *start}.isSameProcessAlive()));
            killAndReap(leader->load());
        }
    }
}

// The host app's thread that drops the handle may be the very one a callback waits for: the release must
// return without waiting for the callback.
TEST(DevServerRunnerLifetimeTest, ReleasingFromAThreadACallbackWaitsOnReturnsAtOnce) {
    testing::TempDir folder("orvek-runner-release");
    auto handle = std::make_shared<HostHandle>();
    auto inCallback = std::make_shared<std::promise<std::int32_t>>();
    auto releaseReturned = std::make_shared<std::promise<void>>();
    auto sawRelease = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> returned = releaseReturned->get_future().share();
    auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
    std::shared_ptr<DevServerRunner> runner = DevServerRunner::make(
        serveUp(folder.path()), std::make_shared<ScriptedProbe>(std::vector<int>{}), nullptr, "space-1", clockNow, log);
    runner->setOnStateChange([handle, inCallback, returned, sawRelease](const DevServerState& state) {
        if (state.name() != "starting") return;
        std::shared_ptr<DevServerRunner> held = handle->get();
        inCallback->set_value(held ? held->pgid().value_or(0) : 0);
        held.reset();
        sawRelease->store(returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    handle->hold(runner);
    runner->start();
    runner.reset();

    std::future<std::int32_t> leader = inCallback->get_future();
    ASSERT_EQ(leader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::int32_t group = leader.get();
    handle->release();
    releaseReturned->set_value();
    Watch watch;
    EXPECT_TRUE(watch.waitUntil([&] { return log.use_count() == 1; }, 15)) << "the runner was never freed";
    EXPECT_TRUE(sawRelease->load());
    ASSERT_GT(group, 1);
    killAndReap(group);
}

// A stop's completion is a call into the host app too: one that waits for the thread dropping the handle
// must not hold that release either.
TEST(DevServerRunnerLifetimeTest, ReleasingFromAThreadAStopCompletionWaitsOnReturnsAtOnce) {
    testing::TempDir folder("orvek-runner-release");
    auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
    auto handle = std::make_shared<HostHandle>();
    auto inCompletion = std::make_shared<std::promise<void>>();
    auto releaseReturned = std::make_shared<std::promise<void>>();
    auto sawRelease = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> returned = releaseReturned->get_future().share();
    std::shared_ptr<DevServerRunner> runner = DevServerRunner::make(
        serveUp(folder.path()), std::make_shared<ScriptedProbe>(std::vector<int>{}), nullptr, "space-1", clockNow, log);
    runner->start();
    Watch watch;
    ASSERT_TRUE(watch.waitUntil([&] { return hasLine(*log, "up"); }));
    runner->stop([inCompletion, returned, sawRelease] {
        inCompletion->set_value();
        sawRelease->store(returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    handle->hold(std::move(runner));
    ASSERT_EQ(inCompletion->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto began = std::chrono::steady_clock::now();
    handle->release();
    double took = Seconds(std::chrono::steady_clock::now() - began).count();
    releaseReturned->set_value();
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(watch.waitUntil([&] { return log.use_count() == 1; }, 15)) << "the runner was never freed";
    EXPECT_TRUE(sawRelease->load());
}

// With no call into the host app under way, a release on another thread returns only once the queue has
// finished the item it was running: here a tick, held inside its reading of the clock.
TEST(DevServerRunnerLifetimeTest, ReleasingFromAnotherThreadWaitsForTheItemTheQueueIsRunning) {
    testing::TempDir folder("orvek-runner-release");
    auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
    auto handle = std::make_shared<HostHandle>();
    auto hold = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::promise<void>>();
    auto letGo = std::make_shared<std::promise<void>>();
    std::shared_future<void> goOn = letGo->get_future().share();
    std::shared_ptr<DevServerRunner> runner = DevServerRunner::make(
        serveUp(folder.path()), std::make_shared<ScriptedProbe>(std::vector<int>{}), nullptr, "space-1",
        [hold, held, goOn] {
            if (hold->exchange(false)) {
                held->set_value();
                goOn.wait_for(std::chrono::seconds(20));
            }
            return clockNow();
        },
        log);
    runner->start();
    Watch watch;
    ASSERT_TRUE(watch.waitUntil([&] { return hasLine(*log, "up"); }));
    std::int32_t leader = *runner->pgid();
    handle->hold(std::move(runner));
    hold->store(true);
    ASSERT_EQ(held->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto released = std::make_shared<std::atomic<bool>>(false);
    std::thread releaser([handle, released] {
        handle->release();
        released->store(true);
    });
    // Nothing to observe while the release waits; give it time to return early if it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(released->load()) << "the release returned while the queue was still running a tick";
    letGo->set_value();
    releaser.join();
    EXPECT_TRUE(released->load());
    EXPECT_TRUE(watch.waitUntil([&] { return log.use_count() == 1; }, 15)) << "the runner was never freed";
    killAndReap(leader);
}

}  // namespace
}  // namespace orvek::project
