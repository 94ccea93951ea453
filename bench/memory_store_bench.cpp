// Opening the memory database: migrating a version-1 file that holds 100,000 memories (its search index
// dropped, recreated and rebuilt, the origin columns added), against two baselines measured in the same
// run: SQLite alone rebuilding the same search index on a plain connection (the least the migration must
// do), and opening the same file once it is current (the fixed cost of every start-up). The ratios are
// printed after the table.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "memory/store/memory_store.hpp"

namespace {

namespace fs = std::filesystem;
using orvek::memory::MemoryStore;
using orvek::memory::SQLiteDatabase;
using orvek::memory::SQLValue;

constexpr int memoryCount = 100'000;

fs::path scratchFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "orvek-store-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

// A version-1 database as the oldest store wrote it, built once.
const fs::path& versionOneTemplate() {
    static const fs::path path = [] {
        fs::path file = scratchFolder() / "v1.sqlite";
        SQLiteDatabase db(file.string());
        db.exec(
            "CREATE TABLE memory(id TEXT PRIMARY KEY, kind TEXT, text TEXT NOT NULL, key TEXT, scope TEXT, "
            "space_id TEXT, site_key TEXT, agent_id TEXT NOT NULL, session_id TEXT, tab_url TEXT, reason TEXT, "
            "confidence REAL DEFAULT 0.7, pinned INTEGER DEFAULT 0, created_at REAL NOT NULL, updated_at REAL NOT "
            "NULL, last_used_at REAL, expires_at REAL, deleted_at REAL, supersedes TEXT);"
            "CREATE TABLE site_policy(site_key TEXT PRIMARY KEY, may_remember INTEGER NOT NULL DEFAULT 1);"
            "CREATE TABLE memory_event(id INTEGER PRIMARY KEY, memory_id TEXT, kind TEXT, at REAL, actor TEXT, "
            "detail TEXT);"
            "CREATE INDEX memory_key_idx ON memory(scope, key);"
            "CREATE INDEX memory_site_idx ON memory(site_key);"
            "CREATE INDEX memory_updated_idx ON memory(updated_at);"
            "CREATE VIRTUAL TABLE memory_fts USING fts5(text, content='memory', content_rowid='rowid');"
            "BEGIN;");
        const char* words[] = {"coffee", "window", "seat", "flight", "editor", "meeting", "tuesday", "allergy",
                               "project", "deadline", "review", "preference", "oat", "milk", "desk", "music"};
        for (int i = 0; i < memoryCount; ++i) {
            std::string text = "Memory " + std::to_string(i) + ":";
            for (int w = 0; w < 12; ++w) text += std::string(" ") + words[(i * 7 + w * 3) % 16];
            db.run("INSERT INTO memory(id, kind, text, key, scope, space_id, agent_id, created_at, updated_at) "
                   "VALUES (?, 'fact', ?, ?, 'space', ?, 'agent', ?, ?)",
                   {SQLValue::text("m" + std::to_string(i)), SQLValue::text(text),
                    SQLValue::text("k" + std::to_string(i % 1000)), SQLValue::text("s" + std::to_string(i % 7)),
                    SQLValue::real(i), SQLValue::real(i)});
        }
        db.exec("COMMIT; PRAGMA user_version = 1;");
        return file;
    }();
    return path;
}

fs::path freshCopy(const fs::path& from) {
    fs::path to = scratchFolder() / "open.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
    return to;
}

void BM_OpenAndMigrateVersion1(benchmark::State& state) {
    const fs::path& source = versionOneTemplate();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path path = freshCopy(source);
        state.ResumeTiming();
        MemoryStore store(path);
        benchmark::DoNotOptimize(store.journalMode());
    }
}
BENCHMARK(BM_OpenAndMigrateVersion1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: the search index dropped, recreated and rebuilt by SQLite on a plain connection, in one
// transaction, with nothing else of opening (no folder or file checks, pragmas or other migration steps).
void BM_RawSearchRebuild(benchmark::State& state) {
    const fs::path& source = versionOneTemplate();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path path = freshCopy(source);
        state.ResumeTiming();
        SQLiteDatabase db(path.string());
        db.exec("BEGIN IMMEDIATE; DROP TABLE memory_fts; CREATE VIRTUAL TABLE memory_fts USING fts5(text, key, "
                "content='memory', content_rowid='rowid'); INSERT INTO memory_fts(memory_fts) VALUES('rebuild'); "
                "COMMIT;");
    }
}
BENCHMARK(BM_RawSearchRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenCurrent(benchmark::State& state) {
    static const fs::path current = [] {
        fs::path path = scratchFolder() / "current.sqlite";
        fs::copy_file(versionOneTemplate(), path);
        MemoryStore migrate(path);
        return path;
    }();
    for (auto _ : state) {
        MemoryStore store(current);
        benchmark::DoNotOptimize(store.journalMode());
    }
}
BENCHMARK(BM_OpenCurrent)->Unit(benchmark::kMillisecond);

// Collects each benchmark's real time per iteration, for the ratios printed after the table.
class TimeReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const double inUnit = run.GetAdjustedRealTime();
            seconds[run.benchmark_name()] = inUnit / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto time = [&](const char* prefix) {
        for (const auto& [name, seconds] : reporter.seconds) {
            if (name.rfind(prefix, 0) == 0) return seconds;
        }
        return 0.0;
    };
    const double migrate = time("BM_OpenAndMigrateVersion1");
    const double rebuild = time("BM_RawSearchRebuild");
    const double open = time("BM_OpenCurrent");
    if (migrate > 0 && rebuild > 0 && open > 0) {
        std::printf("\nopening and migrating a version-1 file of %d memories: %.1f ms\n", memoryCount, migrate * 1e3);
        std::printf("  = %.2fx SQLite alone rebuilding its search index (%.1f ms)\n", migrate / rebuild, rebuild * 1e3);
        std::printf("  = %.0fx opening the same file once current (%.2f ms)\n", migrate / open, open * 1e3);
    }
    std::error_code ignored;
    fs::remove_all(scratchFolder(), ignored);
    return 0;
}
