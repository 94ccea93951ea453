// Write latency on a real database file: `add` alone and while a second process keeps writing to the same
// file, against the raw statements on a plain connection; `forget` and `purgeExpired` over journals of
// 1,000 and 1,000,000 rows, with and without the journal's memory index.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/call_latency.hpp"
#include "memory/store/memory_store.hpp"

extern char** environ;

namespace {

using namespace orvek::memory;
using orvek::bench::timedCalls;
namespace fs = std::filesystem;

class Folder {
   public:
    Folder() {
        char pattern[] = "/tmp/orvek-writes-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

   private:
    fs::path path_;
};

MemoryEntryDraft draft(int i) {
    MemoryEntryDraft d;
    d.text = "the user prefers oat milk in the morning coffee, note " + std::to_string(i);
    d.agentID = "bench";
    d.key = "key-" + std::to_string(i % 100);  // after the first hundred, each add supersedes an older one
    d.tabURL = "https://example.com/page?x=1";
    return d;
}

// python3 writing journal rows to the same file in short transactions, a millisecond apart, until it is
// stopped or its parent is gone.
class BackgroundWriter {
   public:
    explicit BackgroundWriter(const fs::path& database) {
        static const std::string script =
            "import os, sqlite3, sys, time\n"
            "parent = os.getppid()\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
            "while os.getppid() == parent:\n"
            "    c.execute('BEGIN IMMEDIATE')\n"
            "    for i in range(20):\n"
            "        c.execute(\"INSERT INTO memory_event(memory_id, kind, at) VALUES ('other', 'settings', 0)\")\n"
            "    c.execute('COMMIT')\n"
            "    time.sleep(0.001)\n";
        std::string path = database.string();
        std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()), path.data(), nullptr};
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~BackgroundWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    bool running() const { return pid_ > 0; }

   private:
    pid_t pid_ = -1;
};

void BM_addAlone(benchmark::State& state) {
    Folder folder;
    MemoryStore store(folder / "memory.sqlite");
    int i = 0;
    timedCalls(state, [&] { benchmark::DoNotOptimize(store.add(draft(i++))); });
}
BENCHMARK(BM_addAlone)->Unit(benchmark::kMicrosecond);

void BM_addWithSecondProcessWriting(benchmark::State& state) {
    Folder folder;
    MemoryStore store(folder / "memory.sqlite");
    BackgroundWriter writer(folder / "memory.sqlite");
    if (!writer.running()) {
        state.SkipWithError("python3 not available");
        return;
    }
    int i = 0;
    int busy = 0;
    timedCalls(state, [&] {
        try {
            benchmark::DoNotOptimize(store.add(draft(i++)));
        } catch (const MemoryStoreError& error) {
            // A write that waited out the whole busy timeout: counted, not timed away.
            if (error.sqliteCode() != 5) throw;
            ++busy;
        }
    });
    state.counters["busy"] = busy;
}
BENCHMARK(BM_addWithSecondProcessWriting)->Unit(benchmark::kMicrosecond);

// The floor under `add`: the same row and its "added" event in one immediate transaction on a plain
// connection with the store's pragmas, without validation, key lookup, address cleaning or reading back.
void BM_rawAddBaseline(benchmark::State& state) {
    Folder folder;
    { MemoryStore create(folder / "memory.sqlite"); }
    SQLiteDatabase db((folder / "memory.sqlite").string());
    db.exec("PRAGMA busy_timeout = 2000; PRAGMA synchronous = NORMAL;");
    int i = 0;
    timedCalls(state, [&] {
        const auto d = draft(i);
        const std::string id = "raw-" + std::to_string(i++);
        db.exec("BEGIN IMMEDIATE");
        db.run("INSERT INTO memory(id, kind, text, key, scope, agent_id, tab_url, confidence, pinned, created_at, "
               "updated_at) VALUES (?, 'fact', ?, ?, 'global', ?, ?, 0.7, 0, 1, 1)",
               {SQLValue::text(id), SQLValue::text(d.text), SQLValue::optionalText(d.key), SQLValue::text(d.agentID),
                SQLValue::text("https://example.com/page")});
        db.run("INSERT INTO memory_event(memory_id, kind, at, actor, detail) VALUES (?, 'added', 1, ?, NULL)",
               {SQLValue::text(id), SQLValue::text(d.agentID)});
        db.exec("COMMIT");
    });
}
BENCHMARK(BM_rawAddBaseline)->Unit(benchmark::kMicrosecond);

// A store whose journal holds `events` rows spread over 10,000 memories, the first `expiring` of which
// have expired. `journalIndex` false drops the journal's memory index, to show what it saves.
class BigJournal {
   public:
    BigJournal(int events, int expiring, bool journalIndex) : path_(folder_ / "memory.sqlite") {
        store_ = std::make_unique<MemoryStore>(path_);
        SQLiteDatabase db(path_.string());
        if (!journalIndex) db.exec("DROP INDEX memory_event_memory_idx");
        db.exec("BEGIN");
        for (int m = 0; m < 10'000; ++m) {
            db.run("INSERT INTO memory(id, kind, text, scope, agent_id, created_at, updated_at, expires_at) VALUES "
                   "(?, 'fact', 'text', 'global', 'bench', 1, 1, ?)",
                   {SQLValue::text("m" + std::to_string(m)), m < expiring ? SQLValue::real(2) : SQLValue::null()});
        }
        for (int e = 0; e < events; ++e) {
            db.run("INSERT INTO memory_event(memory_id, kind, at, actor, detail) VALUES (?, 'updated', 1, 'a', "
                   "'earlier text')",
                   {SQLValue::text("m" + std::to_string(e % 10'000))});
        }
        db.exec("COMMIT");
        store_->setNow([] { return 10.0; });
    }
    MemoryStore& store() { return *store_; }

   private:
    Folder folder_;
    fs::path path_;
    std::unique_ptr<MemoryStore> store_;
};

// Forgets one memory after another (each has journal rows to wipe); the journal of 1,000 rows is the
// baseline for the one of 1,000,000.
void forgetEach(benchmark::State& state, BigJournal& journal) {
    int m = 1000;
    timedCalls(state, [&] {
        journal.store().forget("m" + std::to_string(m), "bench");
        m = m + 1 < 10'000 ? m + 1 : 1000;
    });
}

void BM_forget(benchmark::State& state) {
    BigJournal journal(static_cast<int>(state.range(0)), 0, true);
    forgetEach(state, journal);
}
BENCHMARK(BM_forget)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_forgetWithoutJournalIndex(benchmark::State& state) {
    BigJournal journal(static_cast<int>(state.range(0)), 0, false);
    forgetEach(state, journal);
}
BENCHMARK(BM_forgetWithoutJournalIndex)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)->Iterations(20);

// Purges `expiring` memories at once; each purge wipes every detail of that memory's events.
void purgeOnce(benchmark::State& state, int events, int expiring, bool journalIndex) {
    for (auto _ : state) {
        state.PauseTiming();
        BigJournal journal(events, expiring, journalIndex);
        state.ResumeTiming();
        if (journal.store().purgeExpired("bench") != expiring) state.SkipWithError("purged the wrong number");
    }
}

void BM_purgeExpired(benchmark::State& state) {
    purgeOnce(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
}
BENCHMARK(BM_purgeExpired)
    ->Args({1'000, 1'000})
    ->Args({1'000'000, 1'000})
    ->Args({1'000'000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_purgeExpiredWithoutJournalIndex(benchmark::State& state) {
    purgeOnce(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false);
}
BENCHMARK(BM_purgeExpiredWithoutJournalIndex)->Args({1'000'000, 100})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
