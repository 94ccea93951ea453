// Opening the memory database: migrating a version-1 file that holds 100,000 memories (its search index
// dropped, recreated and rebuilt, the origin columns added), against opening the same file once it is
// current (the fixed cost of every start-up).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratchFolder(), ignored);
    return 0;
}
