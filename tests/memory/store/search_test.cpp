// Searching and listing memories on a real database file.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tests/memory/store/memory_store_fixture.hpp"

namespace orvek::memory {
namespace {

using testing::draft;
using testing::runSQLiteCommand;
using testing::StatementCounter;

// The tests drive the store through add() and find(), with time taken from the fixture's clock, so
// an entry's age changes when a test calls setClock(). Results are compared as plain texts:
// directly where the order is part of the rule, through sorted() where just the set matters.
class SearchTest : public testing::StoreTest {
   protected:
    // The returned entry carries the id the store gave it, which setPinned() needs later. Space
    // and site are set on the draft after it is built, so a scope and its owner must be passed
    // together by the caller.
    MemoryEntry add(std::string text, MemoryScope scope = MemoryScope::global,
                    std::optional<std::string> spaceID = std::nullopt, std::optional<std::string> siteKey = std::nullopt) {
        auto d = draft(std::move(text), scope);
        d.spaceID = std::move(spaceID);
        d.siteKey = std::move(siteKey);
        return store().add(d);
    }

    // Passes no scope filter. The last two parameters stand in the opposite order to
    // searchResult(), which takes the limit before includeAllSpaces; bool and integer convert into
    // each other silently, so a mix-up would still compile.
    MemorySearchResult find(const std::string& query, std::optional<std::string> spaceID = std::nullopt,
                            std::optional<std::string> siteKey = std::nullopt, bool includeAllSpaces = false,
                            std::int64_t limit = 50) {
        return store().searchResult(query, std::nullopt, spaceID, siteKey, limit, includeAllSpaces);
    }

    static std::vector<std::string> texts(const std::vector<MemoryEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.text);
        return out;
    }
    // Orders by bytes, not by language, so expected lists compared with it must be written in that
    // order. It takes a copy and leaves the caller's list alone.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(SearchTest, FallsBackToAnyWordOnlyWhenEveryWordFails) {
    add("black coffee every morning");
    add("green tea after lunch");

    // One memory holds both words, so the strict text already matches and the any-word search is
    // not needed.
    const auto strict = find("coffee morning");
    EXPECT_EQ(texts(strict.entries), std::vector<std::string>{"black coffee every morning"});
    EXPECT_FALSE(strict.matchedSomeWordsOnly);

    // No memory holds both words. The strict search finds nothing, and the any-word search then
    // finds one memory through "coffee" and the other through "tea".
    const auto loose = find("coffee tea");
    EXPECT_EQ(sorted(texts(loose.entries)), (std::vector<std::string>{"black coffee every morning", "green tea after lunch"}));
    EXPECT_TRUE(loose.matchedSomeWordsOnly);

    // The fallback misses too. The flag describes entries that were found, so it stays false for
    // an empty result.
    const auto none = find("cocoa milk");
    EXPECT_TRUE(none.entries.empty());
    EXPECT_FALSE(none.matchedSomeWordsOnly);

    // The last bare word is a prefix; a quoted one is not.
    EXPECT_EQ(find("morn").entries.size(), 1u);
    EXPECT_TRUE(find("\"morn\"").entries.empty());
    // Groups: either all of one group or all of the other.
    EXPECT_EQ(find("cocoa OR green lunch").entries.size(), 1u);
}

TEST_F(SearchTest, RunsOneBoundStatementForAOneWordMiss) {
    add("black coffee every morning");
    StatementCounter counter;
    reopen();  // a fresh connection, so the counter sees its statements

    // For a single term, the any-word text would repeat the strict one, so FTSQuery offers no
    // fallback and a miss costs one statement.
    EXPECT_TRUE(find("zebra").entries.empty());
    EXPECT_EQ(counter.matching("MATCH").size(), 1u);

    // Drops the statement counted for the first search, so the two expected below belong to this
    // search alone.
    counter.clear();
    EXPECT_TRUE(find("zebra yak").entries.empty());
    const auto statements = counter.matching("MATCH");
    ASSERT_EQ(statements.size(), 2u);  // strict, then any word
    for (const auto& sql : statements) {
        // The user's words never become SQL: the MATCH text is always a parameter.
        EXPECT_NE(sql.find("MATCH ?"), std::string::npos);
        EXPECT_EQ(sql.find("zebra"), std::string::npos);
    }
}

// A memory is live while its expiry lies strictly after the clock. With both read at the same
// instant, the first draft is already gone and the one 0.001 seconds later is still there.
TEST_F(SearchTest, ExpiryAtTheCurrentInstantHidesAMemory) {
    auto d = draft("expires right now");
    d.expiresAt = clock();
    store().add(d);
    d.text = "expires a moment later";
    d.expiresAt = clock() + 0.001;
    store().add(d);

    // The ranked search, the wordless listing and list() must agree on this boundary. Passing true
    // to list() brings the expired memory back, which shows it was hidden and not deleted.
    EXPECT_EQ(texts(find("expires").entries), std::vector<std::string>{"expires a moment later"});
    EXPECT_EQ(texts(find("").entries), std::vector<std::string>{"expires a moment later"});
    EXPECT_EQ(texts(store().list(100, false)), std::vector<std::string>{"expires a moment later"});
    EXPECT_EQ(store().list(100, true).size(), 2u);
}

// Global memories pass every filter here. Space memories need their own Space or includeAllSpaces,
// while site memories pass freely until a site key is given, and then must equal it.
TEST_F(SearchTest, FiltersBySpaceAndSite) {
    add("note in space alpha", MemoryScope::space, "A");
    add("note in space beta", MemoryScope::space, "B");
    add("note everywhere");
    add("note on example", MemoryScope::site, std::nullopt, "example.com");
    add("note on other", MemoryScope::site, std::nullopt, "other.org");

    struct Row {
        std::optional<std::string> spaceID;
        bool includeAllSpaces;
        std::optional<std::string> siteKey;
        std::vector<std::string> found;
    };
    // Take the last row: "B" admits the beta note and shuts out alpha, "other.org" shuts out the
    // example.com note, and the global note stays, which leaves three. Space "C" owns nothing, so
    // its row equals the one without a Space.
    const std::vector<Row> rows = {
        {std::nullopt, false, std::nullopt, {"note everywhere", "note on example", "note on other"}},
        {"A", false, std::nullopt, {"note everywhere", "note in space alpha", "note on example", "note on other"}},
        {std::nullopt, true, std::nullopt,
         {"note everywhere", "note in space alpha", "note in space beta", "note on example", "note on other"}},
        {"C", false, std::nullopt, {"note everywhere", "note on example", "note on other"}},
        {std::nullopt, false, "example.com", {"note everywhere", "note on example"}},
        {"B", false, "other.org", {"note everywhere", "note in space beta", "note on other"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.spaceID.value_or("-") + " " + row.siteKey.value_or("-"));
        // The same filters run once beside a MATCH and once in the plain listing, so a condition
        // added to one path and forgotten in the other fails here.
        EXPECT_EQ(sorted(texts(find("note", row.spaceID, row.siteKey, row.includeAllSpaces).entries)), row.found);
        EXPECT_EQ(sorted(texts(find("", row.spaceID, row.siteKey, row.includeAllSpaces).entries)), row.found);
    }
    // A scope filter narrows further: even with all Spaces included, the global and Space notes
    // drop out.
    const auto scoped = store().searchResult("note", MemoryScope::site, std::nullopt, std::nullopt, 50, true);
    EXPECT_EQ(sorted(texts(scoped.entries)), (std::vector<std::string>{"note on example", "note on other"}));
}

TEST_F(SearchTest, MatchesWordsOfEveryScript) {
    add("Café au lait in Zürich");
    add("Встреча в Москве во вторник");
    add("東京 タワー の 近く");

    EXPECT_EQ(find("ZÜRICH").entries.size(), 1u);
    EXPECT_EQ(find("café").entries.size(), 1u);
    EXPECT_EQ(find("москве вторник").entries.size(), 1u);
    EXPECT_EQ(find("МОСК").entries.size(), 1u);  // prefix
    EXPECT_EQ(find("タワー").entries.size(), 1u);
    // Accents typed as combining marks: the index folds them away, so the query must keep them in its words.
    add("a na\u00efve plan");
    // If the combining mark split the word, the query would ask for "nai" and "ve", and the index
    // holds neither as a word.
    EXPECT_EQ(find("nai\u0308ve").entries.size(), 1u);
    EXPECT_EQ(find("nai\u0308ve plan").entries.size(), 1u);
    EXPECT_EQ(find("cafe\u0301 zu\u0308rich").entries.size(), 1u);
}

// The clock moves 10 seconds between additions so that no two share a creation time; otherwise the
// order of the unpinned entries would be left open.
TEST_F(SearchTest, ListsWordlessQueriesPinnedFirstThenNewest) {
    const auto older = add("older pinned");
    setClock(clock() + 10);
    add("middle");
    setClock(clock() + 10);
    add("newest");
    store().setPinned(older.id, true, std::nullopt);

    for (const std::string query : {"", "   ", "?!.,"}) {
        SCOPED_TRACE(query);
        const auto result = find(query);
        EXPECT_EQ(texts(result.entries), (std::vector<std::string>{"older pinned", "newest", "middle"}));
        EXPECT_FALSE(result.matchedSomeWordsOnly);
    }
    // Ranked searches ignore pinning: the better match comes first.
    add("middle middle middle");
    // Both entries contain the word, and the one repeating it ranks ahead of the single mention.
    EXPECT_EQ(find("middle").entries.front().text, "middle middle middle");
}

TEST_F(SearchTest, MatchesKeysAndBreaksRankTiesByNewestChange) {
    // The text lacks the word "coffee", so the hit can come from the key alone, where the hyphen
    // separates two words.
    auto keyed = draft("prefers it black");
    keyed.key = "coffee-order";
    store().add(keyed);
    EXPECT_EQ(texts(find("coffee").entries), std::vector<std::string>{"prefers it black"});

    // Equal texts get equal rank, which leaves the update time to decide. The two stay separate
    // memories, as the count of 2 confirms.
    add("same words here");
    setClock(clock() + 10);
    add("same words here");
    const auto found = find("same words").entries;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_GT(found[0].updatedAt, found[1].updatedAt);
}

// 205 memories are enough to pass the search ceiling of 200 while staying under the 10000 of
// list(). Limits below 1 are raised to 1, so zero and negative values still return an entry.
TEST_F(SearchTest, ClampsLimits) {
    for (int i = 0; i < 205; ++i) add("repeated memory " + std::to_string(i));
    EXPECT_EQ(find("repeated", std::nullopt, std::nullopt, false, 0).entries.size(), 1u);
    EXPECT_EQ(find("repeated", std::nullopt, std::nullopt, false, -5).entries.size(), 1u);
    EXPECT_EQ(find("repeated", std::nullopt, std::nullopt, false, 500).entries.size(), 200u);
    EXPECT_EQ(find("", std::nullopt, std::nullopt, false, 500).entries.size(), 200u);
    EXPECT_EQ(store().list(0, false).size(), 1u);
    EXPECT_EQ(store().list(500, false).size(), 205u);

    // Writes 10000 rows in one statement instead of that many add() calls. With the 205 above, the
    // table holds 10205, just over the ceiling of list().
    raw().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO memory(id, kind, text, scope, agent_id, created_at, updated_at) "
               "SELECT 'bulk-' || i, 'fact', 'bulk', 'global', 'host', 1, 1 FROM n;");
    EXPECT_EQ(store().list(20000, true).size(), 10000u);
    EXPECT_EQ(store().list(std::numeric_limits<std::int64_t>::max(), false).size(), 10000u);
}

// Rows the other process wrote may lack columns, carry kinds this version does not know, or hold bytes
// that are not UTF-8; none of them may break a read.
TEST_F(SearchTest, ReadsRowsWrittenByAnotherProgram) {
    const std::string insert =
        "INSERT INTO memory(id, kind, text, key, scope, agent_id, confidence, pinned, created_at, updated_at, "
        "origin_space_id, origin_space_name) VALUES ";
    ASSERT_EQ(runSQLiteCommand(path(),
                               insert + "('m-null', 'fact', 'shared lamp note', NULL, 'global', 'host', NULL, NULL, 1, "
                                        "2, '  ', ' Work ');" +
                                   "PRAGMA ignore_check_constraints = ON;" + insert +
                                   "('m-kind', 'opinion', 'shared lamp opinion', NULL, 'global', 'host', 1, 0, 1, 3, "
                                   "NULL, NULL);" +
                                   insert +
                                   "('m-scope', 'fact', 'shared lamp scope', NULL, NULL, 'host', 1, 0, 1, 4, NULL, "
                                   "NULL);" +
                                   insert +
                                   "('m-bytes', 'fact', CAST(X'736861726564206C616D7020636166E9' AS TEXT), NULL, "
                                   "'global', 'host', 1, 0, 1, 5, NULL, NULL);"),
              0);

    // Four rows contain both words, but the unknown kind and the NULL scope cannot become entries.
    // They are skipped and the other two still come back.
    const auto found = find("shared lamp").entries;
    ASSERT_EQ(found.size(), 2u);
    // The order of the two is not part of this test, so they are told apart by id.
    const auto& withNulls = found[0].id == "m-null" ? found[0] : found[1];
    const auto& withBytes = found[0].id == "m-null" ? found[1] : found[0];
    // A NULL confidence reads as 0.7 and a NULL pinned as false.
    EXPECT_EQ(withNulls.confidence, 0.7);
    EXPECT_FALSE(withNulls.pinned);
    EXPECT_FALSE(withNulls.origin.spaceID);  // blank reads as absent
    EXPECT_EQ(withNulls.origin.spaceName, "Work");
    // The lone last byte is not valid UTF-8 and is read as U+FFFD, the replacement character,
    // whose encoding is these three bytes.
    EXPECT_EQ(withBytes.text, "shared lamp caf\xEF\xBF\xBD");
    EXPECT_EQ(store().list(100, true).size(), 2u);
    // Fetching by id treats the unreadable row as absent too, instead of throwing.
    EXPECT_EQ(store().get("m-kind"), std::nullopt);
}

}  // namespace
}  // namespace orvek::memory
