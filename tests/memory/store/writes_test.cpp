// Adding, changing, forgetting, restoring and purging memories, and the journal each of them leaves.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/memory/store/memory_store_fixture.hpp"

namespace orvek::memory {
namespace {

using testing::draft;
using testing::queryInteger;
using testing::queryTexts;

// Joins whole pieces, so count is a number of pieces and not of bytes: repeated("\xC3\xA9", 500)
// is 1000 bytes long but 500 scalars. A count of zero gives an empty string.
std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Case is deduced from the expected value, so a caller names the error once and both its kind and
// its contents are compared. An exception that is no MemoryStoreError passes through and fails the
// calling test.
template <typename Case>
void expectStoreError(const std::function<void()>& operation, const Case& expected) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const MemoryStoreError& error) {
        const auto* found = error.as<Case>();
        // Has to be an ASSERT: it leaves the helper before a null pointer is dereferenced below.
        // It ends this helper alone, and the calling test goes on.
        ASSERT_NE(found, nullptr) << error.what();
        EXPECT_EQ(*found, expected) << error.what();
    }
}

class WritesTest : public testing::StoreTest {
   protected:
    // Builds a draft whose key is "K" unless the caller says otherwise, so two calls with the same
    // scope, Space and site compete for one key. Passing std::nullopt as the key means no key,
    // which differs from an empty one.
    MemoryEntryDraft keyed(const std::string& text, MemoryScope scope, std::optional<std::string> spaceID,
                           std::optional<std::string> siteKey, std::optional<std::string> key = "K") {
        auto d = draft(text, scope);
        d.spaceID = std::move(spaceID);
        d.siteKey = std::move(siteKey);
        d.key = std::move(key);
        return d;
    }
};

TEST_F(WritesTest, SupersedesOnlyTheLiveHolderOfTheSameKeyScopeSpaceAndSite) {
    const auto first = store().add(keyed("first", MemoryScope::space, "S", std::nullopt));
    // The step of 5 seconds separates the two adds. The older entry's deletedAt and updatedAt can
    // then equal clock() only if they were set by the second add.
    setClock(clock() + 5);
    const auto second = store().add(keyed("second", MemoryScope::space, "S", std::nullopt));

    EXPECT_EQ(second.supersedes, first.id);
    const auto older = store().get(first.id);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->deletedAt, clock());
    EXPECT_EQ(older->updatedAt, clock());
    // A row reads as kind, memory, actor and detail, with "-" for a missing value. The new memory
    // is journalled before the one it replaces, and the superseded row names the replacement in
    // its detail.
    EXPECT_EQ(journal(), (std::vector<std::string>{"added " + first.id + " agent-1 -", "added " + second.id + " agent-1 -",
                                                   "superseded " + first.id + " agent-1 " + second.id}));

    struct Row {
        const char* name;
        MemoryEntryDraft other;
    };
    const std::vector<Row> rows = {
        {"another scope", keyed("x", MemoryScope::global, "S", std::nullopt)},
        {"another Space", keyed("x", MemoryScope::space, "T", std::nullopt)},
        {"a site where there was none", keyed("x", MemoryScope::space, "S", "example.com")},
        {"another key", keyed("x", MemoryScope::space, "S", std::nullopt, "L")},
        {"an empty key", keyed("x", MemoryScope::space, "S", std::nullopt, "")},
        {"no key", keyed("x", MemoryScope::space, "S", std::nullopt, std::nullopt)},
    };
    // The rows stay in the store, so later ones also meet earlier ones. That is harmless because
    // no two rows share key, scope, Space and site. After each add the holder from above must
    // still be live.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto added = store().add(row.other);
        EXPECT_EQ(added.supersedes, std::nullopt);
        EXPECT_FALSE(store().get(second.id)->isDeleted());
        EXPECT_EQ(added.key, row.other.key);  // an empty key is stored as it is
    }
    // No Space where the holder has one, and the reverse.
    const auto spaceless = store().add(keyed("global one", MemoryScope::global, std::nullopt, std::nullopt, "G"));
    // The first add has a Space where the holder has none, so it replaces nothing. The next has
    // none either and does replace the holder: two missing Spaces count as equal, although in SQL
    // a plain NULL = NULL is not true.
    EXPECT_EQ(store().add(keyed("global two", MemoryScope::global, "S", std::nullopt, "G")).supersedes, std::nullopt);
    EXPECT_EQ(store().add(keyed("global three", MemoryScope::global, std::nullopt, std::nullopt, "G")).supersedes,
              spaceless.id);
}

TEST_F(WritesTest, ValidatesDraftsBeforeWriting) {
    // The samples tell scalars apart from other ways of counting. One eAcute is 2 bytes, one emoji
    // is 4 bytes or two UTF-16 units, and one family is 18 bytes shown as a single picture but
    // counted as 5.
    const std::string eAcute = "\xC3\xA9";
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 5 scalars
    struct Row {
        const char* name;
        MemoryEntryDraft draft;
        std::optional<MemoryStoreError> error;
    };
    // Takes the draft by value, changes that copy and returns it, so a row of the table can be
    // written as one expression.
    auto with = [](MemoryEntryDraft d, auto change) {
        change(d);
        return d;
    };
    const auto tooLong = MemoryStoreError::textTooLong(500);
    // The limit is 500 scalars inclusive: 100 families make 500 and pass, 101 make 505 and fail.
    // Length is taken before any trimming, so two spaces and 499 letters are 501, while the test
    // for emptiness looks past white space, the ideographic space U+3000 included. NaN needs its
    // own row because it compares false with both bounds, so a check for "below 0 or above 1"
    // would let it through.
    const std::vector<Row> rows = {
        {"500 two-byte scalars", draft(repeated(eAcute, 500)), std::nullopt},
        {"501 two-byte scalars", draft(repeated(eAcute, 501)), tooLong},
        {"500 emoji", draft(repeated(emoji, 500)), std::nullopt},
        {"501 emoji", draft(repeated(emoji, 501)), tooLong},
        {"100 five-scalar emoji", draft(repeated(family, 100)), std::nullopt},
        {"101 five-scalar emoji", draft(repeated(family, 101)), tooLong},
        {"leading spaces count", draft("  " + repeated("a", 499)), tooLong},
        {"only white space", draft(" \n\t\u3000 "), MemoryStoreError::invalidDraft("text is empty")},
        {"confidence 1", with(draft("x"), [](auto& d) { d.confidence = 1.0; }), std::nullopt},
        {"confidence 0", with(draft("x"), [](auto& d) { d.confidence = 0.0; }), std::nullopt},
        {"confidence 1.01", with(draft("x"), [](auto& d) { d.confidence = 1.01; }),
         MemoryStoreError::invalidDraft("confidence must be between 0 and 1")},
        {"confidence NaN", with(draft("x"), [](auto& d) { d.confidence = std::nan(""); }),
         MemoryStoreError::invalidDraft("confidence must be between 0 and 1")},
        {"space without id", draft("x", MemoryScope::space),
         MemoryStoreError::invalidDraft("scope 'space' requires a space id")},
        {"space with empty id", with(draft("x", MemoryScope::space), [](auto& d) { d.spaceID = ""; }),
         MemoryStoreError::invalidDraft("scope 'space' requires a space id")},
        {"site with empty key", with(draft("x", MemoryScope::site), [](auto& d) { d.siteKey = ""; }),
         MemoryStoreError::invalidDraft("scope 'site' requires a site key")},
        {"global with a Space", with(draft("x"), [](auto& d) { d.spaceID = "S"; }), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted afresh for every row, since accepted drafts stay in the table and raise the
        // number that a later refusal must leave unchanged.
        const auto before = queryInteger(raw(), "SELECT COUNT(*) FROM memory");
        try {
            const auto entry = store().add(row.draft);
            EXPECT_FALSE(row.error) << "accepted";
            EXPECT_EQ(entry.text, row.draft.text);  // stored untrimmed
        } catch (const MemoryStoreError& error) {
            ASSERT_TRUE(row.error) << error.what();
            EXPECT_EQ(error, *row.error);
            EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory"), before);
        }
    }
    // No memory has the id "any", so getting TextTooLong and not NotFound shows that update checks
    // the length before it looks for the memory.
    expectStoreError([&] { store().update("any", repeated(emoji, 501), std::nullopt); }, MemoryStoreError::TextTooLong{500});
}

TEST_F(WritesTest, StoresTheDraftWithACleanTabAddressAndItsOrigin) {
    auto d = draft("with provenance", MemoryScope::space);
    d.spaceID = "S";
    d.reason = "asked";
    d.sessionID = "session";
    // The user part, the query and the fragment are dropped from the stored address, while scheme,
    // host, port and path are kept.
    d.tabURL = std::string("https://user:") + "pw@example.com:8443/a/b?token=1#frag";
    // Made without a Space id on purpose: the stored origin is expected to carry "S", which comes
    // from the draft's spaceID.
    d.origin = MemoryOrigin::make(std::nullopt, "Work", "P", "Personal", "example.com");
    d.expiresAt = clock() + 60;
    const auto entry = store().add(d);

    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(entry.id.size(), 36u);
    EXPECT_EQ(entry.tabURL, "https://example.com:8443/a/b");
    EXPECT_EQ(entry.origin, MemoryOrigin::make("S", "Work", "P", "Personal", "example.com"));
    EXPECT_EQ(entry.createdAt, clock());
    EXPECT_EQ(entry.updatedAt, clock());
    EXPECT_EQ(entry.expiresAt, clock() + 60);
    EXPECT_EQ(entry.reason, "asked");
    EXPECT_EQ(entry.sessionID, "session");
    EXPECT_FALSE(entry.lastUsedAt);

    // A blank address is stored as none at all. Without an origin in the draft, the entry still
    // gets one holding just the Space id.
    d.tabURL = "   ";
    d.origin.reset();
    const auto blank = store().add(d);
    EXPECT_EQ(blank.tabURL, std::nullopt);
    EXPECT_EQ(blank.origin, MemoryOrigin::make("S"));
}

TEST_F(WritesTest, UpdatesKeepEarlierTextsUntilForgotten) {
    const auto entry = store().add(draft("one"));
    setClock(clock() + 1);
    store().update(entry.id, "two", "user");
    store().update(entry.id, "three", "agent-2");
    EXPECT_EQ(store().get(entry.id)->text, "three");
    EXPECT_EQ(store().get(entry.id)->updatedAt, clock());
    // An update journals the text it replaces, not the new one: the first leaves "one", the second
    // "two". "three" is found in the memory itself.
    EXPECT_EQ(queryTexts(raw(), "SELECT ifnull(detail, '-') FROM memory_event WHERE kind = 'updated' ORDER BY id"),
              (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(store().updateActors(), (std::map<std::string, std::set<std::string>>{{entry.id, {"agent-2", "user"}}}));

    // Forgetting empties the details of the updated events but keeps their rows, so the journal
    // still shows that two changes took place.
    store().forget(entry.id, "user");
    EXPECT_EQ(queryTexts(raw(), "SELECT ifnull(detail, '-') FROM memory_event WHERE kind = 'updated' ORDER BY id"),
              (std::vector<std::string>{"-", "-"}));
    // A forgotten memory cannot be updated and is reported in the same way as an id that never
    // existed.
    expectStoreError([&] { store().update(entry.id, "four", std::nullopt); }, MemoryStoreError::NotFound{entry.id});
    expectStoreError([&] { store().update("missing", "four", std::nullopt); }, MemoryStoreError::NotFound{"missing"});
}

TEST_F(WritesTest, ForgetsOnceAndRestoresUnlessTheKeyHasANewHolder) {
    const auto first = store().add(keyed("first", MemoryScope::global, std::nullopt, std::nullopt));
    const auto second = store().add(keyed("second", MemoryScope::global, std::nullopt, std::nullopt));
    // The rest of the test depends on the first memory being forgotten through its key, hence an
    // ASSERT.
    ASSERT_EQ(second.supersedes, first.id);

    // While the second memory is live it holds "K", so the first cannot come back. The error names
    // both the key and the holder's id, and the refused call leaves the first one deleted.
    expectStoreError([&] { store().restore(first.id, "user"); }, MemoryStoreError::KeyConflict{"K", second.id});
    EXPECT_TRUE(store().get(first.id)->isDeleted());

    const auto eventsBefore = store().latestEventID();
    store().forget(second.id, "user");
    store().forget(second.id, "user");  // already forgotten: nothing more
    EXPECT_EQ(store().latestEventID(), eventsBefore + 1);
    expectStoreError([&] { store().forget("missing", std::nullopt); }, MemoryStoreError::NotFound{"missing"});

    // With the second memory forgotten, "K" is free again. The clock moves first so that updatedAt
    // can be seen to take the time of the restore.
    setClock(clock() + 3);
    store().restore(first.id, "user");
    const auto restored = store().get(first.id);
    EXPECT_FALSE(restored->isDeleted());
    EXPECT_EQ(restored->updatedAt, clock());
    const auto latest = store().latestEventID();
    store().restore(first.id, "user");  // not forgotten: no change, no event
    EXPECT_EQ(store().latestEventID(), latest);
    expectStoreError([&] { store().restore("missing", std::nullopt); }, MemoryStoreError::NotFound{"missing"});
    // eventsAfter leaves out the id it is given, so latest - 1 makes the newest event the first
    // one returned.
    EXPECT_EQ(store().eventsAfter(latest - 1, 10).front().kind, "restored");
}

TEST_F(WritesTest, PurgesEverythingExpiredAtTheCurrentInstant) {
    auto d = draft("expires now");
    // Expiry is inclusive: a memory whose expiresAt equals the clock is already due. The clock
    // stands still in this test, so this one is due at the purge and the one a millisecond ahead
    // is not.
    d.expiresAt = clock();
    d.reason = "private reason";
    const auto now = store().add(d);
    d.text = "forgotten and expired";
    // A draft that has already expired is accepted by add. Forgetting it afterwards shows that the
    // purge also takes memories that are no longer live.
    d.expiresAt = clock() - 100;
    const auto forgotten = store().add(d);
    store().forget(forgotten.id, std::nullopt);
    d.text = "not yet";
    d.expiresAt = clock() + 0.001;
    const auto later = store().add(d);
    // Leaves the earlier text in an updated event, so that the purge has that to wipe as well as
    // the reason kept by the added event.
    store().update(now.id, "expires now, changed", std::nullopt);

    EXPECT_EQ(store().purgeExpired("sweeper"), 2);
    EXPECT_FALSE(store().get(now.id));
    EXPECT_FALSE(store().get(forgotten.id));
    EXPECT_TRUE(store().get(later.id));
    // Every detail of a purged memory's events is wiped, not only earlier texts.
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory_event WHERE memory_id IN ('" + now.id + "', '" +
                                      forgotten.id + "') AND detail IS NOT NULL AND kind != 'purged'"),
              0);
    // The purge writes one event of its own per memory, with its caller as actor and "expired" as
    // detail. That is why the count above leaves out the purged kind.
    EXPECT_EQ(queryTexts(raw(), "SELECT actor || ' ' || detail FROM memory_event WHERE kind = 'purged'"),
              (std::vector<std::string>{"sweeper expired", "sweeper expired"}));
    // Either word would match one of the purged texts and neither is in "not yet", so an empty
    // result means the search index was cleared together with the memories.
    EXPECT_EQ(queryTexts(raw(), "SELECT rowid FROM memory_fts WHERE memory_fts MATCH 'expires OR forgotten'"),
              std::vector<std::string>{});
    EXPECT_EQ(store().purgeExpired(std::nullopt), 0);
}

TEST_F(WritesTest, PinsTouchesAndClearsEarlierTexts) {
    const auto entry = store().add(draft("pin me"));
    // Kept because the clock moves on before the pinning, and updatedAt is later compared with the
    // time of the add.
    const double created = clock();
    setClock(clock() + 10);
    store().setPinned(entry.id, true, "user");
    store().setPinned(entry.id, true, "user");
    store().setPinned(entry.id, false, std::nullopt);
    EXPECT_FALSE(store().get(entry.id)->pinned);
    EXPECT_EQ(store().get(entry.id)->updatedAt, created);  // pinning is no change of the memory
    expectStoreError([&] { store().setPinned("missing", true, std::nullopt); }, MemoryStoreError::NotFound{"missing"});

    const auto other = store().add(draft("touch me"));
    const auto events = store().latestEventID();
    // Unknown ids in the list are passed over without an error and the known ones around them are
    // still marked. An empty list is accepted too.
    store().touch(std::vector<std::string>{entry.id, "missing", other.id});
    store().touch(std::vector<std::string>{});
    EXPECT_EQ(store().get(entry.id)->lastUsedAt, clock());
    EXPECT_EQ(store().get(other.id)->lastUsedAt, clock());
    setClock(clock() + 1);
    store().touch(entry.id);
    EXPECT_EQ(store().get(entry.id)->lastUsedAt, clock());
    EXPECT_EQ(store().latestEventID(), events);  // use is not journalled

    store().update(entry.id, "pinned text", std::nullopt);  // at the clock's time: kept by a cut-off at it
    setClock(clock() + 1);
    store().update(entry.id, "pinned text again", std::nullopt);
    // The cut-off is exclusive. If the first update is at time T, the second is at T + 1: a
    // cut-off of T clears nothing, and one of T + 1 clears "pin me" but keeps "pinned text".
    EXPECT_EQ(store().clearPreviousTexts(clock() - 1), 0);
    EXPECT_EQ(store().clearPreviousTexts(clock()), 1);
    EXPECT_EQ(queryTexts(raw(), "SELECT ifnull(detail, '-') FROM memory_event WHERE kind = 'updated' ORDER BY id"),
              (std::vector<std::string>{"-", "pinned text"}));
}

TEST_F(WritesTest, JournalsEveryOperationWithItsKindActorAndDetail) {
    auto d = draft("journalled");
    d.reason = "why";
    d.key = "J";
    const auto a = store().add(d);
    store().update(a.id, "journalled twice", "u1");
    store().setPinned(a.id, true, "u2");
    store().setPinned(a.id, false, std::nullopt);
    store().forget(a.id, "u3");
    store().restore(a.id, "u4");
    // The restored memory holds "J" again, so adding the same draft replaces it and gives it one
    // more event.
    const auto b = store().add(d);
    // The reason stays in the added row even after the memory was forgotten, whereas the updated
    // row shows "-" because forgetting wiped the earlier text. The superseded row has the actor of
    // the new draft.
    const auto expected = std::vector<std::string>{
        "added " + a.id + " agent-1 why",      "updated " + a.id + " u1 -",   "pinned " + a.id + " u2 -",
        "unpinned " + a.id + " - -",           "forgotten " + a.id + " u3 -", "restored " + a.id + " u4 -",
        "added " + b.id + " agent-1 why",      "superseded " + a.id + " agent-1 " + b.id,
    };
    EXPECT_EQ(journal(), expected);

    const auto forA = store().events(a.id, 100);
    // Seven of the eight events belong to this memory; the other is the add of its replacement.
    // Events of one memory come oldest first, while those asked for without an id come newest
    // first.
    ASSERT_EQ(forA.size(), 7u);
    EXPECT_EQ(forA.front().kind, "added");
    EXPECT_EQ(forA.front().actor, "agent-1");
    EXPECT_EQ(forA.front().detail, "why");
    EXPECT_EQ(forA.front().at, clock());
    const auto newest = store().events(std::nullopt, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].kind, "superseded");
    EXPECT_EQ(newest[1].kind, "added");
    EXPECT_EQ(store().eventsAfter(store().latestEventID(), 0), std::vector<MemoryEvent>{});
    EXPECT_EQ(store().eventsAfter(store().latestEventID() - 1, 0).size(), 1u);  // a limit below 1 asks for one
}

TEST_F(WritesTest, AFailedWriteLeavesNothingBehind) {
    // A journal that refuses rows makes the insert's second statement fail after the first succeeded.
    raw().exec("CREATE TRIGGER refuse_events BEFORE INSERT ON memory_event BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // RAISE(ABORT) undoes just the statement that failed, and SQLite keeps what the transaction
    // wrote before it. The memory row is gone afterwards only if the store rolls the whole
    // transaction back.
    try {
        store().add(draft("never half written"));
        ADD_FAILURE() << "no error";
    } catch (const MemoryStoreError& error) {
        // 19 is SQLITE_CONSTRAINT, the primary result code SQLite gives when a trigger raises an
        // abort.
        EXPECT_EQ(error.sqliteCode(), 19);
    }
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory"), 0);
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'half'"), 0);
    // The trigger has to go before the next add, which must write its journal row to succeed.
    raw().exec("DROP TRIGGER refuse_events;");
    EXPECT_EQ(store().add(draft("written after all")).text, "written after all");  // no transaction left open
}

TEST_F(WritesTest, ReadsJournalRowsWithMissingColumns) {
    // Written past the store, since its own operations fill in the kind and the time. Reading such
    // a row gives an empty kind, time 0 and no memory id, while the row's id still comes from the
    // database.
    raw().exec("INSERT INTO memory_event(memory_id, kind, at, actor, detail) VALUES (NULL, NULL, NULL, NULL, NULL);");
    const auto events = store().events(std::nullopt, 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "");
    EXPECT_EQ(events[0].at, 0.0);
    EXPECT_FALSE(events[0].memoryID);
    EXPECT_GT(events[0].id, 0);
}

}  // namespace
}  // namespace orvek::memory
