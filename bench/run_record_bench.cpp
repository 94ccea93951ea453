// The start-up sweep over 200 run records whose owners are dead and whose processes are gone, against
// listing the same folder and reading every file bare (and, second, also removing each), in the same run.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/ratio_reporter.hpp"
#include "project/devserver/run_record_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using orvek::project::ProcessIdentity;
using orvek::project::RunRecord;
using orvek::project::RunRecordStore;

constexpr int recordCount = 200;
// Above any pid the kernel hands out: no owner, leader or group of these records exists.
constexpr std::int32_t firstGonePid = 0x3ffff000;

const orvek::testing::TempDir& folder() {
    static const orvek::testing::TempDir dir("orvek-bench-records");
    return dir;
}

const RunRecordStore& store() {
    static const RunRecordStore value(folder().path(), {}, 2.0);
    return value;
}

void writeRecords() {
    for (int i = 0; i < recordCount; ++i) {
        const std::int32_t pid = firstGonePid + i;
        store().write(RunRecord("space-" + std::to_string(i), pid, pid, 1767225600.25,
                                {"/usr/bin/node", "/srv/app/node_modules/.bin/vite", "--port", "5173"}, "/srv/app",
                                1767225600, pid + 1, std::vector<ProcessIdentity>{{pid + 2, 1767225601.5}}));
    }
}

void BM_Sweep(benchmark::State& state) {
    std::size_t outcomes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        writeRecords();
        state.ResumeTiming();
        outcomes = store().sweep().size();
    }
    state.SetLabel(std::to_string(outcomes) + " records discarded");
    state.SetItemsProcessed(state.iterations() * recordCount);
}
BENCHMARK(BM_Sweep);

// The baseline: list the folder and read each file once, nothing parsed or removed.
// The bare baseline: list the folder and read every file in it, removing each one too when asked.
std::size_t listAndRead(const std::string& path, bool remove) {
    char buffer[4096];
    char file[4352];
    std::size_t bytes = 0;
    DIR* dir = ::opendir(path.c_str());
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::snprintf(file, sizeof file, "%s/%s", path.c_str(), entry->d_name);
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) bytes += std::size_t(got);
        ::close(fd);
        if (remove) ::unlink(file);
    }
    ::closedir(dir);
    return bytes;
}

void BM_ListAndRead(benchmark::State& state) {
    writeRecords();
    const std::string path = folder().path().string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(listAndRead(path, false));
    }
    state.SetItemsProcessed(state.iterations() * recordCount);
    store().sweep();
}
BENCHMARK(BM_ListAndRead);

// The same with each file removed afterwards, as the sweep removes every record it settles: what the
// file system alone charges for that.
void BM_ListReadAndRemove(benchmark::State& state) {
    const std::string path = folder().path().string();
    for (auto _ : state) {
        state.PauseTiming();
        writeRecords();
        state.ResumeTiming();
        benchmark::DoNotOptimize(listAndRead(path, true));
    }
    state.SetItemsProcessed(state.iterations() * recordCount);
}
BENCHMARK(BM_ListReadAndRemove);

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"sweep of 200 dead records", "BM_Sweep", "listing and reading the files bare", "BM_ListAndRead", " (goal <= 3)"},
        {"sweep of 200 dead records", "BM_Sweep", "listing, reading and removing the files bare", "BM_ListReadAndRemove"},
    });
    return orvek::bench::runBenchmarks(argc, argv, reporter);
}
