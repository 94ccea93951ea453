// The family of a run: ProcessInspector::family over a 50-process tree on a machine with about 500
// processes, and a runner's stop() and killNow() of a run of 250 processes (each held still and read whole
// before the signal), against one bare pass that opens and reads every /proc/<pid>/stat, in the same run.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.hpp"
#include "project/devserver/dev_server_runner.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"

namespace {

using orvek::project::DevServerRunner;
using orvek::project::ProcessGroup;
using orvek::project::ProcessIdentity;
using orvek::project::ProcessInspector;

int processCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
    ::closedir(dir);
    return count;
}

// A leader shell with 7 shells under it, each with 6 sleepers (50 processes), plus enough lone sleepers
// in a group of their own to bring the machine to about 500 processes.
struct Machine {
    std::int32_t leader = 0;
    std::int32_t filler = 0;
    std::vector<ProcessIdentity> known;

    Machine() {
        const char* script = "for i in 1 2 3 4 5 6 7; do sh -c 'for j in 1 2 3 4 5 6; do sleep 120 & done; wait' & done; wait";
        leader = start({"/bin/sh", "-c", script});
        for (int tries = 0; tries < 2000 && ProcessInspector::descendants(leader).size() < 49; ++tries) ::usleep(5000);
        known = ProcessInspector::descendants(leader);
        const int missing = 500 - processCount();
        if (missing > 0) {
            filler = start({"/bin/sh", "-c", "for i in $(seq " + std::to_string(missing) + "); do sleep 120 & done; wait"});
            for (int tries = 0; tries < 2000 && processCount() < 500; ++tries) ::usleep(5000);
        }
    }
    ~Machine() {
        for (std::int32_t group : {leader, filler}) {
            if (group <= 1) continue;
            ProcessGroup::signalGroup(group, SIGKILL);
            ::waitpid(group, nullptr, 0);
        }
    }
    static std::int32_t start(const std::vector<std::string>& argv) {
        auto started = ProcessGroup::spawnRaw(argv, "/", {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::nullopt);
        return std::holds_alternative<std::int32_t>(started) ? std::get<std::int32_t>(started) : 0;
    }
};

Machine& machine() {
    static Machine value;
    return value;
}

void BM_Family(benchmark::State& state) {
    Machine& m = machine();
    std::size_t size = 0;
    for (auto _ : state) {
        auto family = ProcessInspector::family(m.leader, m.known);
        size = family.size();
        benchmark::DoNotOptimize(family);
    }
    state.SetLabel(std::to_string(size) + " in the family, " + std::to_string(processCount()) + " processes");
}
BENCHMARK(BM_Family);

// A run of 250 processes besides its leader: 25 shells, each with 8 sleepers in the group and one in a
// session of its own. Every process ends on SIGTERM.
std::shared_ptr<DevServerRunner> startLargeRun() {
    using namespace orvek::project;
    const char* script =
        "for i in $(seq 25); do sh -c 'for j in 1 2 3 4 5 6 7 8; do sleep 120 & done; setsid sleep 120 & wait' & "
        "done; wait";
    DevServerLaunch launch(DevServerPhase::serve, {"/bin/sh", "-c", script}, "/", {{"PATH", "/usr/bin:/bin"}});
    auto runner = DevServerRunner::make(std::move(launch), std::make_shared<PortProbe>(), nullptr, "bench",
                                        [] { return std::chrono::system_clock::now(); },
                                        std::make_shared<DevServerLog>(DevServerLog::capacity));
    runner->start();
    for (int tries = 0; tries < 4000; ++tries) {
        if (auto group = runner->pgid(); group && ProcessInspector::descendants(*group).size() >= 250) break;
        ::usleep(5000);
    }
    return runner;
}

bool waitForRest(DevServerRunner& runner) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (!runner.state().isActive()) return true;
        ::usleep(5000);
    }
    return false;
}

// From stop() to its completion: the family held still, read, sent SIGTERM, and gone.
void BM_StopLargeRun(benchmark::State& state) {
    machine();
    for (auto _ : state) {
        auto runner = startLargeRun();
        std::promise<void> stopped;
        const auto start = std::chrono::steady_clock::now();
        runner->stop([&stopped] { stopped.set_value(); });
        if (stopped.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            state.SkipWithError("the stop did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_StopLargeRun)->UseManualTime()->Iterations(5);

// killNow() itself: the family held still, read and sent SIGKILL, on the caller's thread.
void BM_KillNowLargeRun(benchmark::State& state) {
    machine();
    for (auto _ : state) {
        auto runner = startLargeRun();
        const auto start = std::chrono::steady_clock::now();
        runner->killNow();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!waitForRest(*runner)) {
            state.SkipWithError("the run did not end after killNow");
            return;
        }
    }
}
BENCHMARK(BM_KillNowLargeRun)->UseManualTime()->Iterations(5);

// The baseline: list /proc and read each stat file once, nothing parsed.
void BM_BareStatPass(benchmark::State& state) {
    machine();
    char path[300];
    char buffer[1024];
    for (auto _ : state) {
        std::size_t bytes = 0;
        DIR* dir = ::opendir("/proc");
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) bytes += std::size_t(got);
            ::close(fd);
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_BareStatPass);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"family() of a 50-process tree", "BM_Family", "one bare /proc stat pass", "BM_BareStatPass", " (goal <= 1.5)"},
        {"stop() of a run of 250 processes", "BM_StopLargeRun/iterations:5/manual_time", "one bare /proc stat pass",
         "BM_BareStatPass"},
        {"killNow() of a run of 250 processes", "BM_KillNowLargeRun/iterations:5/manual_time", "one bare /proc stat pass",
         "BM_BareStatPass"},
    });
    return orvek::bench::runBenchmarks(argc, argv, reporter);
}
