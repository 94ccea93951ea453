// The dev-server runner's output path: a child printing 200,000 lines of about 80 bytes (some with a
// local address, some with secrets) read through the runner into the masked log, against reading the same
// bytes from the same kind of pipe and splitting them at line feeds. And, while a child floods its
// output: the worst gap between two log notifications (a late tick shows in it) and the time from stop()
// to the child's SIGTERM handler.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "platform/child_exit.hpp"
#include "platform/deadline.hpp"
#include "platform/spawned_process.hpp"
#include "project/devserver/dev_server_runner.hpp"
#include "project/devserver/process_group.hpp"
#include "tests/project/masking/dev_server_output.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace orvek::project;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t lineCount = 200000;
constexpr std::size_t lineBytes = 80;

const orvek::testing::TempDir& scratch() {
    static const orvek::testing::TempDir folder("orvek-runner-bench");
    return folder;
}

// 200,000 lines cycling through generated dev-server output with a secret every 97th line, each padded
// to about 80 bytes.
const std::string& linesFile() {
    static const std::string path = [] {
        std::vector<std::string> lines = orvek::testing::ordinaryOutputLines();
        std::vector<std::string> secrets = orvek::testing::secretOutputLines();
        for (std::size_t i = 0; i < secrets.size(); ++i) lines[i * 97 % lines.size()] = secrets[i];
        std::string file = (scratch().path() / "lines.txt").string();
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < lineCount; ++i) {
            std::string line = lines[i % lines.size()];
            if (line.size() + 1 < lineBytes) line += " " + std::string(lineBytes - line.size() - 1, '.');
            out << line << '\n';
        }
        return file;
    }();
    return path;
}

std::string floodProgram() { return std::string(ORVEK_HELPER_DIR) + "/output_flood"; }

DevServerLaunch floodLaunch(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {floodProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return DevServerLaunch(DevServerPhase::serve, argv, scratch().path(), {{"PATH", "/usr/bin:/bin"}});
}

// Reports what a run reached, from the runner's queue.
struct Observer {
    std::mutex lock;
    std::promise<void> ended;
    bool endedSet = false;
    std::vector<std::chrono::steady_clock::time_point> notifications;
};

std::shared_ptr<DevServerRunner> makeRunner(DevServerLaunch launch, std::shared_ptr<Observer> observer) {
    auto runner = DevServerRunner::make(std::move(launch), std::make_shared<PortProbe>(), nullptr, "bench",
                                        [] { return std::chrono::system_clock::now(); },
                                        std::make_shared<DevServerLog>(DevServerLog::capacity));
    runner->setOnStateChange([observer](const DevServerState& state) {
        if (state.isActive()) return;
        std::scoped_lock held(observer->lock);
        if (!observer->endedSet) {
            observer->endedSet = true;
            observer->ended.set_value();
        }
    });
    runner->setOnLogAppend([observer] {
        std::scoped_lock held(observer->lock);
        observer->notifications.push_back(std::chrono::steady_clock::now());
    });
    return runner;
}

void BM_RunnerIntoMaskedLog(benchmark::State& state) {
    const std::string& file = linesFile();
    for (auto _ : state) {
        auto observer = std::make_shared<Observer>();
        auto runner = makeRunner(floodLaunch({file, "1"}), observer);
        auto began = std::chrono::steady_clock::now();
        runner->start();
        if (observer->ended.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            state.SkipWithError("the run did not end");
            return;
        }
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - began).count());
        // Every line went through the log (its sequence numbers count them), besides the two notes.
        std::int64_t stored = runner->log()->lines(std::nullopt, 0).nextSeq - 1;
        if (stored < static_cast<std::int64_t>(lineCount)) {
            state.SkipWithError("lines were lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lineCount));
}
BENCHMARK(BM_RunnerIntoMaskedLog)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The baseline: the same child started the same way, its output read as it comes and split at line feeds.
void BM_PipeSplitBaseline(benchmark::State& state) {
    const std::string& file = linesFile();
    std::vector<char> buffer(16384);
    for (auto _ : state) {
        auto began = std::chrono::steady_clock::now();
        auto spawned = ProcessGroup::spawn({floodProgram(), file, "1"}, scratch().path(), {{"PATH", "/usr/bin:/bin"}});
        auto* child = std::get_if<ProcessGroup::Spawned>(&spawned);
        if (!child) {
            state.SkipWithError("could not start the child");
            return;
        }
        std::size_t lines = 0;
        for (bool open = true; open;) {
            orvek::platform::PipeRead read = orvek::platform::readAvailable(child->stdout.get(), buffer.data(), buffer.size());
            switch (read.kind) {
                case orvek::platform::PipeRead::Kind::data:
                    for (const char* at = buffer.data(); (at = static_cast<const char*>(std::memchr(
                                                              at, '\n', buffer.data() + read.count - at)));
                         ++at) {
                        ++lines;
                    }
                    break;
                case orvek::platform::PipeRead::Kind::wouldBlock:
                    orvek::platform::waitReadable(child->stdout.get(), orvek::platform::Deadline::never());
                    break;
                default: open = false; break;
            }
        }
        orvek::platform::UniqueFd pidfd = orvek::platform::openProcessFd(child->pid);
        while (orvek::platform::reapChild(child->pid).kind == orvek::platform::ReapResult::Kind::running) {
            orvek::platform::waitReadable(pidfd.get(), orvek::platform::Deadline::after(1));
        }
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - began).count());
        if (lines != lineCount) {
            state.SkipWithError("lines were lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lineCount));
}
BENCHMARK(BM_PipeSplitBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double worstGapMs = 0;
double stopToTermMs = 0;

// A child that floods without end for two seconds: the gaps between log notifications, then stop().
void BM_FloodTicksAndStop(benchmark::State& state) {
    const std::string& file = linesFile();
    for (auto _ : state) {
        std::string termFile = (scratch().path() / "term.txt").string();
        std::filesystem::remove(termFile);
        auto observer = std::make_shared<Observer>();
        auto runner = makeRunner(floodLaunch({file, "0", termFile}), observer);
        runner->start();
        auto floodFrom = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        std::this_thread::sleep_until(floodFrom + std::chrono::seconds(2));  // the flood itself is the load
        auto stopAt = std::chrono::steady_clock::now();
        std::promise<void> stopped;
        runner->stop([&stopped] { stopped.set_value(); });
        if (stopped.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            state.SkipWithError("the stop did not end");
            return;
        }
        std::vector<std::chrono::steady_clock::time_point> calls;
        {
            std::scoped_lock held(observer->lock);
            calls = observer->notifications;
        }
        double worst = 0;
        for (std::size_t i = 1; i < calls.size(); ++i) {
            if (calls[i - 1] < floodFrom || calls[i] > stopAt) continue;
            worst = std::max(worst, std::chrono::duration<double, std::milli>(calls[i] - calls[i - 1]).count());
        }
        long long termNanoseconds = 0;
        std::ifstream(termFile) >> termNanoseconds;
        double toTerm = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(termNanoseconds)) - stopAt)
                            .count();
        worstGapMs = std::max(worstGapMs, worst);
        stopToTermMs = std::max(stopToTermMs, toTerm);
        state.counters["worst_notify_gap_ms"] = worst;
        state.counters["stop_to_sigterm_ms"] = toTerm;
    }
}
BENCHMARK(BM_FloodTicksAndStop)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"runner: pipe into the masked log", "BM_RunnerIntoMaskedLog/iterations:3/manual_time",
         "pipe read and split at line feeds", "BM_PipeSplitBaseline/iterations:3/manual_time"},
    });
    if (int status = orvek::bench::runBenchmarks(argc, argv, reporter); status != 0) return status;
    double runnerRate = reporter.itemsPerSecond("BM_RunnerIntoMaskedLog/iterations:3/manual_time");
    double baselineRate = reporter.itemsPerSecond("BM_PipeSplitBaseline/iterations:3/manual_time");
    if (runnerRate > 0) {
        std::printf("runner: %.0f lines/s into the masked log (goal >= 200000), baseline %.0f lines/s\n", runnerRate,
                    baselineRate);
    }
    if (worstGapMs > 0) {
        // On-time ticks give gaps of one or two intervals (a notification is never sooner than 0.1 s after
        // the last), so the worst tick delay is at most the worst gap less one interval.
        std::printf("flood: worst gap between log notifications %.1f ms, so the worst tick delay <= %.1f ms "
                    "(goal <= %d ms = 2 x the tick interval); stop() to SIGTERM %.2f ms (goal < 50 ms)\n",
                    worstGapMs, worstGapMs - 100.0, 2 * static_cast<int>(DevServerRunner::tickInterval.count()),
                    stopToTermMs);
    }
    return 0;
}
