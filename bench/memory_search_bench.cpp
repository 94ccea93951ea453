// Search latency on databases of 10,000 and 100,000 memories: one word, 32 bare words that fail strictly
// and fall back to any word, a one-letter prefix, and a listing of 10,000 rows with their decoding. Each
// reports its median and 95th percentile per call; the raw statement on a plain connection (the same SQL
// and columns, no parsing, no row decoding) is the baseline to compare them with.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/call_latency.hpp"
#include "memory/store/fts_query.hpp"
#include "memory/store/memory_store.hpp"

namespace {

using namespace orvek::memory;
using orvek::bench::timedCalls;
namespace fs = std::filesystem;

// Made-up words from syllables, so that word frequencies follow a long-tailed curve like real notes.
std::vector<std::string> vocabulary() {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ro", "vi", "de", "pa", "zu", "fe", "ho",
                                      "ri", "ba", "ce", "go", "ju", "wa", "xi"};
    std::vector<std::string> words;
    for (const char* a : syllables) {
        for (const char* b : syllables) {
            for (const char* c : syllables) words.push_back(std::string(a) + b + c);
        }
    }
    return words;  // 8,000 words
}

class Corpus {
   public:
    explicit Corpus(int memories) {
        char pattern[] = "/tmp/orvek-search-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder_ = pattern;
        path_ = folder_ / "memory.sqlite";
        store_ = std::make_unique<MemoryStore>(path_);
        const auto words = vocabulary();
        std::mt19937 random(42);
        // Zipf-like: the word at rank r is drawn with weight 1 / (r + 1).
        std::vector<double> weights;
        for (std::size_t r = 0; r < words.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<int> length(6, 18);

        SQLiteDatabase db(path_.string());
        db.exec("BEGIN");
        for (int i = 0; i < memories; ++i) {
            std::string text;
            for (int w = length(random); w > 0; --w) {
                if (!text.empty()) text += ' ';
                text += words[pick(random)];
            }
            SQLiteStatement row(db,
                                "INSERT INTO memory(id, kind, text, scope, agent_id, confidence, pinned, created_at, "
                                "updated_at) VALUES (?, 'fact', ?, 'global', 'bench', 0.7, 0, ?, ?)");
            row.bind({SQLValue::text("m" + std::to_string(i)), SQLValue::text(text), SQLValue::real(1.7e9 + i),
                      SQLValue::real(1.7e9 + i)});
            row.step();
        }
        db.exec("COMMIT");
        // A mid-frequency word: common enough to fill a page of 50, rare enough to be a real query.
        oneWord_ = words[200];
        for (int i = 0; i < 32; ++i) fallbackWords_ += (i ? " " : "") + words[words.size() - 1 - i * 7];
    }
    ~Corpus() {
        store_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    MemoryStore& store() { return *store_; }
    const fs::path& path() const { return path_; }
    const std::string& oneWord() const { return oneWord_; }
    const std::string& fallbackWords() const { return fallbackWords_; }

   private:
    fs::path folder_;
    fs::path path_;
    std::unique_ptr<MemoryStore> store_;
    std::string oneWord_;
    std::string fallbackWords_;
};

// The entry columns as the store reads them, in its order.
constexpr const char* entryColumnsSQL =
    "m.id, m.kind, m.text, m.key, m.scope, m.space_id, m.site_key, m.agent_id, m.session_id, m.tab_url, m.reason, "
    "m.confidence, m.pinned, m.created_at, m.updated_at, m.last_used_at, m.expires_at, m.deleted_at, m.supersedes, "
    "m.origin_space_id, m.origin_space_name, m.origin_profile_id, m.origin_profile_name, m.origin_site";

// Steps through every row, fetching each column's bytes from SQLite without turning them into an entry:
// what any reader of these rows must pay.
std::size_t stepTouchingColumns(SQLiteStatement& statement) {
    std::size_t bytes = 0;
    while (statement.step()) {
        for (int column = 0; column < 24; ++column) {
            if (::sqlite3_column_type(statement.handle(), column) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(::sqlite3_column_text(statement.handle(), column));
                bytes += static_cast<std::size_t>(::sqlite3_column_bytes(statement.handle(), column));
            } else {
                benchmark::DoNotOptimize(::sqlite3_column_double(statement.handle(), column));
            }
        }
    }
    return bytes;
}

Corpus& corpus(int memories) {
    static std::map<int, std::unique_ptr<Corpus>> corpora;
    auto& slot = corpora[memories];
    if (!slot) slot = std::make_unique<Corpus>(memories);
    return *slot;
}

void BM_searchOneWord(benchmark::State& state) {
    auto& c = corpus(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    timedCalls(state, [&] {
        found = c.store().searchResult(c.oneWord(), std::nullopt, std::nullopt, std::nullopt, 50, false).entries.size();
    });
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_searchOneWord)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The same strict statement on a plain connection, fetching every column of every row but building no
// entries: the floor that the store's parsing, filters, transaction and row decoding add to.
void rawMatch(benchmark::State& state, const std::string& query) {
    auto& c = corpus(static_cast<int>(state.range(0)));
    SQLiteDatabase db(c.path().string());
    const std::string match = FTSQuery::forSearch(query)->strict();
    timedCalls(state, [&] {
        SQLiteStatement statement(db, std::string("SELECT ") + entryColumnsSQL +
                                          " FROM memory_fts JOIN memory m ON m.rowid = memory_fts.rowid WHERE "
                                          "memory_fts MATCH ? AND m.deleted_at IS NULL AND (m.expires_at IS NULL OR "
                                          "m.expires_at > ?) AND m.space_id IS NULL ORDER BY bm25(memory_fts), "
                                          "m.updated_at DESC LIMIT 50");
        statement.bind({SQLValue::text(match), SQLValue::real(1.9e9)});
        benchmark::DoNotOptimize(stepTouchingColumns(statement));
    });
}

void BM_rawMatchBaseline(benchmark::State& state) { rawMatch(state, corpus(static_cast<int>(state.range(0))).oneWord()); }
BENCHMARK(BM_rawMatchBaseline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_search32WordsFallback(benchmark::State& state) {
    auto& c = corpus(static_cast<int>(state.range(0)));
    bool fellBack = false;
    timedCalls(state, [&] {
        fellBack = c.store()
                       .searchResult(c.fallbackWords(), std::nullopt, std::nullopt, std::nullopt, 50, false)
                       .matchedSomeWordsOnly;
    });
    state.counters["fell_back"] = fellBack ? 1 : 0;
}
BENCHMARK(BM_search32WordsFallback)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_searchOneLetterPrefix(benchmark::State& state) {
    auto& c = corpus(static_cast<int>(state.range(0)));
    timedCalls(state, [&] {
        benchmark::DoNotOptimize(c.store().searchResult("k", std::nullopt, std::nullopt, std::nullopt, 50, false));
    });
}
BENCHMARK(BM_searchOneLetterPrefix)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_rawPrefixBaseline(benchmark::State& state) { rawMatch(state, "k"); }
BENCHMARK(BM_rawPrefixBaseline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_list10000(benchmark::State& state) {
    auto& c = corpus(static_cast<int>(state.range(0)));
    std::size_t listed = 0;
    timedCalls(state, [&] { listed = c.store().list(10'000, false).size(); });
    state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_list10000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The listing's statement on a plain connection, fetching every column of every row but building no
// entries.
void BM_rawListBaseline(benchmark::State& state) {
    auto& c = corpus(static_cast<int>(state.range(0)));
    SQLiteDatabase db(c.path().string());
    timedCalls(state, [&] {
        SQLiteStatement statement(db, std::string("SELECT ") + entryColumnsSQL +
                                          " FROM memory m WHERE m.deleted_at IS NULL AND (m.expires_at IS NULL OR "
                                          "m.expires_at > ?) ORDER BY m.updated_at DESC LIMIT 10000");
        statement.bind({SQLValue::real(1.9e9)});
        benchmark::DoNotOptimize(stepTouchingColumns(statement));
    });
}
BENCHMARK(BM_rawListBaseline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A query of one chunk of 500,000 hyphenated words (1 MB): parsing splits off only the 33 words that
// decide the phrase, where splitting the whole chunk (the baseline) makes every word.
std::string hugeChunk() {
    std::string text;
    for (int i = 0; i < 500'000; ++i) text += i ? "-a" : "a";
    return text;
}

void BM_parseHugeChunk(benchmark::State& state) {
    const std::string query = hugeChunk();
    timedCalls(state, [&] { benchmark::DoNotOptimize(FTSQuery::forSearch(query)); });
}
BENCHMARK(BM_parseHugeChunk)->Unit(benchmark::kMicrosecond);

void BM_splitHugeChunkBaseline(benchmark::State& state) {
    const std::string query = hugeChunk();
    timedCalls(state, [&] { benchmark::DoNotOptimize(FTSQuery::tokenWords(query)); });
}
BENCHMARK(BM_splitHugeChunkBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
