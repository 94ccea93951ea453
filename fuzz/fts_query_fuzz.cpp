// The memory search's query parser on any text: the strict and any-word MATCH texts it makes are always
// accepted by FTS5 (on an in-memory table shaped like the store's), so a user's text never reaches FTS5 as
// syntax of its own.

#include <memory>

#include "fuzz/fuzz_support.hpp"
#include "memory/store/fts_query.hpp"
#include "memory/store/memory_store_error.hpp"
#include "memory/store/sqlite_database.hpp"

namespace {

using namespace orvek::memory;

SQLiteDatabase& database() {
    static SQLiteDatabase* db = [] {
        auto* opened = new SQLiteDatabase(":memory:");
        opened->exec(
            "CREATE VIRTUAL TABLE memory_fts USING fts5(text, key);"
            "INSERT INTO memory_fts(text, key) VALUES ('black coffee at noon', 'example.com');");
        return opened;
    }();
    return *db;
}

bool acceptedByMatch(const std::string& match) {
    try {
        SQLiteStatement statement(database(), "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH ?1");
        statement.bind({SQLValue::text(match)});
        while (statement.step()) {
        }
        return true;
    } catch (const MemoryStoreError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvek::fuzz::require;
    const std::string_view text = orvek::fuzz::textOf(data, size);

    for (const auto& query : {FTSQuery::forSearch(text), FTSQuery::parse(text, true)}) {
        if (!query) continue;
        require(!query->groups.empty() && !query->groups.front().empty() && !query->groups.back().empty(),
                "an empty first or last group");
        std::size_t terms = 0;
        for (const auto& group : query->groups) terms += group.size();
        require(terms <= FTSQuery::maxTerms, "more terms than the limit");
        require(acceptedByMatch(query->strict()), "FTS5 refuses the strict text");
        if (const auto any = query->anyWord()) require(acceptedByMatch(*any), "FTS5 refuses the any-word text");
    }
    return 0;
}
