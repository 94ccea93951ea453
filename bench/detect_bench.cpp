// Folder snapshots of a 20,000-file tree against a bare readdir and fstatat walk of the same tree (and the
// same for a chain of 1,000 nested folders, each of which a snapshot opens by its path from the root), and the
// changes between two snapshots against building one. Also detection over a 1 MiB pyproject.toml built to
// make the framework pattern work hard (near misses everywhere), against reading the same file, at two
// sizes: equal time per byte shows the pattern stays linear. Compare the ratios printed at the end.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/ratio_reporter.hpp"
#include "platform/file_reading.hpp"
#include "project/detect/folder_scanner.hpp"
#include "project/detect/project_detector.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using orvek::project::FolderScanner;
using orvek::project::FolderSnapshot;

// 20 folders of 10 subfolders of 100 files each (exactly the file limit), beside a node_modules folder the
// scanner skips.
const std::filesystem::path& tree() {
    static const orvek::testing::TempDir dir("orvek-detect-bench");
    static const bool made = [] {
        for (int top = 0; top < 20; ++top) {
            for (int sub = 0; sub < 10; ++sub) {
                const std::filesystem::path folder =
                    dir / ("pkg" + std::to_string(top)) / ("src" + std::to_string(sub));
                std::filesystem::create_directories(folder);
                for (int file = 0; file < 100; ++file)
                    std::ofstream(folder / ("module" + std::to_string(file) + ".ts")) << "export {}\n";
            }
        }
        std::filesystem::create_directories(dir / "node_modules/dep");
        std::ofstream(dir / "node_modules/dep/index.js") << "\n";
        return true;
    }();
    (void)made;
    return dir.path();
}

// The least a walk can do: list each folder, read each entry's own status, descend into folders.
long bareWalk(const std::string& path, long& bytes) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return 0;
    long files = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (std::strcmp(entry->d_name, "node_modules") != 0) files += bareWalk(path + "/" + entry->d_name, bytes);
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            ++files;
            bytes += st.st_size;
        }
    }
    ::closedir(dir);
    return files;
}

// A chain of 1,000 nested folders "d", one file in each.
const std::filesystem::path& chain() {
    static const orvek::testing::TempDir dir("orvek-detect-bench-chain");
    static const bool made = [] {
        std::filesystem::path folder = dir.path();
        for (int depth = 0; depth < 1000; ++depth) {
            std::ofstream(folder / "f") << "x";
            folder /= "d";
            std::filesystem::create_directory(folder);
        }
        return true;
    }();
    (void)made;
    return dir.path();
}

void BM_chainBareWalk(benchmark::State& state) {
    const std::string root = chain().string();
    for (auto _ : state) {
        long bytes = 0;
        if (bareWalk(root, bytes) != 1000) state.SkipWithError("walk incomplete");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_chainBareWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_chainSnapshot(benchmark::State& state) {
    const std::filesystem::path& root = chain();
    for (auto _ : state) {
        FolderSnapshot snapshot = FolderScanner::snapshot(root, FolderScanner::Clock::now, FolderScanner::maxFiles,
                                                          std::chrono::hours(1));
        if (snapshot.files.size() != 1000 || snapshot.truncated) state.SkipWithError("snapshot incomplete");
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_chainSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_bareWalk(benchmark::State& state) {
    const std::string root = tree().string();
    for (auto _ : state) {
        long bytes = 0;
        if (bareWalk(root, bytes) != 20000) state.SkipWithError("walk incomplete");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_bareWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_snapshot(benchmark::State& state) {
    const std::filesystem::path& root = tree();
    for (auto _ : state) {
        FolderSnapshot snapshot = FolderScanner::snapshot(root);
        if (snapshot.files.size() != 20000 || snapshot.truncated) state.SkipWithError("snapshot incomplete");
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two snapshots of the tree where every tenth file changed and a hundred were replaced by others.
void BM_changes(benchmark::State& state) {
    const FolderSnapshot old = FolderScanner::snapshot(tree());
    FolderSnapshot now = old;
    int index = 0;
    for (auto& [path, stamp] : now.files)
        if (index++ % 10 == 0) stamp.mtimeNanos += 1;
    for (int i = 0; i < 100; ++i) {
        now.files.erase(now.files.begin());
        now.files.emplace("added/" + std::to_string(i) + ".ts", orvek::project::FileStamp{1, 1});
    }
    for (auto _ : state) benchmark::DoNotOptimize(FolderScanner::changes(old, now, 100));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_changes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pyproject.toml of `bytes` bytes full of near misses of the framework names: each word nearly matches and
// then fails on its neighbours.
const std::filesystem::path& nearMissFolder(std::size_t bytes) {
    static std::map<std::size_t, std::unique_ptr<orvek::testing::TempDir>> folders;
    auto& dir = folders[bytes];
    if (!dir) {
        dir = std::make_unique<orvek::testing::TempDir>("orvek-detect-bench");
        std::string text;
        const std::string pieces[] = {"fastapi_x ", "-starlette ", "uvicorn2 ", "xfastapi ", "FastAP ", "Starlett_ "};
        for (std::size_t i = 0; text.size() < bytes; ++i) text += pieces[i % 6];
        text.resize(bytes);
        std::ofstream(dir->path() / "pyproject.toml") << text;
    }
    return dir->path();
}

void BM_detectNearMisses(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path& folder = nearMissFolder(bytes);
    for (auto _ : state) {
        orvek::project::ProjectDetection detection = orvek::project::ProjectDetector::detect(folder);
        if (!detection.as<orvek::project::ProjectDetection::None>()) state.SkipWithError("unexpected detection");
        benchmark::DoNotOptimize(detection);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_detectNearMisses)->Arg(256 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_readManifest(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::string path = (nearMissFolder(bytes) / "pyproject.toml").string();
    for (auto _ : state) benchmark::DoNotOptimize(orvek::platform::readRegularFile(path, 1 << 20));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_readManifest)->Arg(256 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    orvek::bench::RatioReporter reporter({
        {"snapshot of 20,000 files", "BM_snapshot/real_time", "bare readdir and fstatat walk",
         "BM_bareWalk/real_time", " (goal: within 1.5 x)"},
        {"snapshot of a chain of 1,000 folders", "BM_chainSnapshot/real_time", "bare walk of the same chain",
         "BM_chainBareWalk/real_time", " (goal: within 1.5 x)"},
        {"changes between two snapshots", "BM_changes/real_time", "building one snapshot", "BM_snapshot/real_time",
         " (goal: within 1 x)"},
        {"detection over a 1 MiB near-miss manifest", "BM_detectNearMisses/1048576/real_time",
         "reading the same file", "BM_readManifest/1048576/real_time"},
    });
    if (int status = orvek::bench::runBenchmarks(argc, argv, reporter); status != 0) return status;
    const double small = reporter.nanosecondsPerByte("BM_detectNearMisses/262144/real_time");
    const double large = reporter.nanosecondsPerByte("BM_detectNearMisses/1048576/real_time");
    if (small > 0 && large > 0)
        std::printf("detection time per byte, 1 MiB against 256 KiB = %.2f x (linear: about 1 x)\n", large / small);
    return 0;
}
