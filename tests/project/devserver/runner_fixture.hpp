#pragma once
// What the runner's tests share: a runner over a real child, a watcher that records the states and log
// notifications it reports and lets a test wait for them, and small helpers for launches and processes.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/child_exit.hpp"
#include "platform/deadline.hpp"
#include "platform/spawned_process.hpp"
#include "project/devserver/dev_server_runner.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"
#include "project/devserver/run_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project::runner_testing {

using Time = DevServerRunner::Time;
using Stream = DevServerLogLine::Stream;
using Seconds = std::chrono::duration<double>;

inline Time clockNow() { return std::chrono::system_clock::now(); }

// Records what the runner reports, from its queue, for the test thread to wait on.
class Watch {
   public:
    std::vector<DevServerState> states() {
        std::scoped_lock held(lock_);
        return states_;
    }
    std::vector<Time> logCalls() {
        std::scoped_lock held(lock_);
        return logCalls_;
    }
    void stateChanged(const DevServerState& state) {
        {
            std::scoped_lock held(lock_);
            states_.push_back(state);
        }
        changed_.notify_all();
    }
    void logAppended() {
        {
            std::scoped_lock held(lock_);
            logCalls_.push_back(clockNow());
        }
        changed_.notify_all();
    }
    // Waits until `done` holds, re-checking at every report (and every 50 ms for what is read elsewhere).
    bool waitUntil(const std::function<bool()>& done, double seconds = 8) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
        std::unique_lock held(lock_);
        for (;;) {
            held.unlock();
            bool ok = done();
            held.lock();
            if (ok) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed_.wait_for(held, std::chrono::milliseconds(50));
        }
    }

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<DevServerState> states_;
    std::vector<Time> logCalls_;
};

inline bool hasLine(const DevServerLog& log, const std::string& text, std::optional<Stream> stream = std::nullopt) {
    for (const DevServerLogLine& line : log.lines(std::nullopt, std::nullopt).lines) {
        if (line.text == text && (!stream || line.stream == *stream)) return true;
    }
    return false;
}

inline std::vector<std::string> notes(const DevServerLog& log) {
    std::vector<std::string> out;
    for (const DevServerLogLine& line : log.lines(std::nullopt, std::nullopt).lines) {
        if (line.stream == Stream::orvek) out.push_back(line.text);
    }
    return out;
}

// What follows `marker` in the first output line that holds it, up to the next space.
inline std::optional<std::string> wordAfter(const DevServerLog& log, const std::string& marker) {
    for (const DevServerLogLine& line : log.lines(std::nullopt, std::nullopt).lines) {
        if (line.stream == Stream::orvek) continue;
        std::size_t at = line.text.find(marker);
        if (at == std::string::npos) continue;
        std::string rest = line.text.substr(at + marker.size());
        return rest.substr(0, rest.find(' '));
    }
    return std::nullopt;
}

// A port nothing listens on right now.
inline std::int64_t freeLoopbackPort() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

inline DevServerLaunch makeLaunch(std::vector<std::string> argv, const std::filesystem::path& folder,
                                  DevServerPhase phase = DevServerPhase::serve) {
    return DevServerLaunch(phase, std::move(argv), folder,
                           {{"PATH", "/usr/bin:/bin"}, {"HOME", folder.string()}, {"TERM", "dumb"}, {"NO_COLOR", "1"},
                            {"LANG", "C.UTF-8"}});
}

inline DevServerLaunch shellLaunch(const std::string& script, const std::filesystem::path& folder,
                                   DevServerPhase phase = DevServerPhase::serve) {
    return makeLaunch({"/bin/sh", "-c", script}, folder, phase);
}

// Kills the group a released runner left running and reaps its leader (a child of this test process).
inline void killAndReap(std::int32_t leader) {
    ProcessGroup::signalGroup(leader, SIGKILL);
    platform::UniqueFd pidfd = platform::openProcessFd(leader);
    while (platform::reapChild(leader).kind == platform::ReapResult::Kind::running) {
        platform::waitReadable(pidfd.get(), platform::Deadline::after(1));
    }
}

// The host app's one handle to a runner, which a callback or any other thread may drop.
class HostHandle {
   public:
    void hold(std::shared_ptr<DevServerRunner> runner) {
        std::scoped_lock held(lock_);
        runner_ = std::move(runner);
    }
    std::shared_ptr<DevServerRunner> get() {
        std::scoped_lock held(lock_);
        return runner_;
    }
    // Drops the handle on the calling thread, outside the lock.
    void release() {
        std::shared_ptr<DevServerRunner> dropped;
        {
            std::scoped_lock held(lock_);
            dropped = std::move(runner_);
        }
        dropped.reset();
    }

   private:
    std::mutex lock_;
    std::shared_ptr<DevServerRunner> runner_;
};

// Answers probes from a fixed set of accepting ports, and remembers what it was asked.
class ScriptedProbe final : public PortProbing {
   public:
    explicit ScriptedProbe(std::vector<int> accepting) : accepting_(std::move(accepting)) {}
    bool isAccepting(int port, double) const override {
        std::scoped_lock held(lock_);
        asked_.push_back(port);
        return std::find(accepting_.begin(), accepting_.end(), port) != accepting_.end();
    }
    std::vector<int> asked() const {
        std::scoped_lock held(lock_);
        return asked_;
    }

   private:
    const std::vector<int> accepting_;
    mutable std::mutex lock_;
    mutable std::vector<int> asked_;
};

// A runner with the real port probe and the system clock, watched from the start.
struct Harness {
    orvek::testing::TempDir folder;
    Harness() : folder("orvek-runner"), log(std::make_shared<DevServerLog>(DevServerLog::capacity)), watch(std::make_shared<Watch>()) {}
    // Makes the runner for `launch` (build it in `folder`); without records no run record is written.
    DevServerRunner& make(DevServerLaunch launch, bool withRecords = true,
                          std::shared_ptr<const PortProbing> probe = std::make_shared<PortProbe>(),
                          DevServerRunner::Clock clock = clockNow) {
        if (withRecords) records = std::make_shared<RunRecordStore>(folder / "records", nullptr, 2.0);
        runner = DevServerRunner::make(std::move(launch), std::move(probe), records, "space-1", std::move(clock), log);
        runner->setOnStateChange([w = watch](const DevServerState& state) { w->stateChanged(state); });
        runner->setOnLogAppend([w = watch] { w->logAppended(); });
        return *runner;
    }
    std::filesystem::path path() const { return folder.path(); }
    ~Harness() {
        // Leave nothing running, whatever the test did.
        if (runner) {
            runner->killNow();
            stop(5);  // reaps the leader
        }
    }

    bool waitState(const std::function<bool(const DevServerState&)>& done, double seconds = 8) {
        return watch->waitUntil([&] { return done(runner->state()); }, seconds);
    }
    bool waitName(std::string_view name, double seconds = 8) {
        return waitState([&](const DevServerState& s) { return s.name() == name; }, seconds);
    }
    bool waitLine(const std::string& text, double seconds = 8) {
        return watch->waitUntil([&] { return hasLine(*log, text); }, seconds);
    }
    // Stops and waits for the completion; false when it did not come in time.
    bool stop(double seconds = 10) { return await([&](DevServerRunning::Completion done) { runner->stop(done); }, seconds); }
    bool restart(double seconds = 10) {
        return await([&](DevServerRunning::Completion done) { runner->restart(done); }, seconds);
    }
    bool await(const std::function<void(DevServerRunning::Completion)>& call, double seconds) {
        auto promise = std::make_shared<std::promise<void>>();
        call([promise] { promise->set_value(); });
        return promise->get_future().wait_for(Seconds(seconds)) == std::future_status::ready;
    }

    std::shared_ptr<DevServerLog> log;
    std::shared_ptr<RunRecordStore> records;
    std::shared_ptr<Watch> watch;
    std::shared_ptr<DevServerRunner> runner;
};

}  // namespace orvek::project::runner_testing
