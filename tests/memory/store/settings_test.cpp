// Settings, site policy, the Space mirror, prompt sites and the origin backfill on a real database file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/memory/store/memory_store_fixture.hpp"

namespace orvek::memory {
namespace {

using testing::draft;
using testing::queryInteger;
using testing::queryTexts;

// The tests work from two sides: store() is the code under test, and raw() is a separate
// connection to the same file that plants values and inspects tables. What raw() sees has
// therefore been committed.
class SettingsTest : public testing::StoreTest {
   protected:
    // Writes past the store, so a test can plant texts that saveSettings() would never produce. An
    // existing row with the same key is replaced.
    void storeSetting(const std::string& key, const std::string& value) {
        SQLiteStatement statement(raw(), "INSERT OR REPLACE INTO memory_setting(key, value) VALUES (?, ?)");
        statement.bind({SQLValue::text(key), SQLValue::text(value)});
        // An INSERT returns no rows, but it runs only when stepped; the loop carries it to
        // completion.
        while (statement.step()) {
        }
    }
    // Counts the commits of other connections to the file, as this connection sees them.
    std::int64_t dataVersion() { return queryInteger(raw(), "PRAGMA data_version"); }
};

TEST_F(SettingsTest, ReadsStoredValuesWithTheirDefaults) {
    EXPECT_EQ(store().settings(), MemorySettings{});  // no rows: agents may read, nothing else set

    struct Row {
        std::string value;
        std::optional<std::int64_t> days;
    };
    // A day count is an optional sign and digits filling the whole text, within signed 64 bits and
    // at least 1. So "007" gives 7, while " 7" and "7.5" give none. One past the largest value
    // also gives none; it is not cut down to the maximum.
    const std::vector<Row> dayRows = {
        {"7", 7},       {"+7", 7},         {"007", 7},           {"0", std::nullopt},  {"-3", std::nullopt},
        {"7.5", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-0", std::nullopt},  {"0x10", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& row : dayRows) {
        SCOPED_TRACE("days '" + row.value + "'");
        storeSetting("default_expiry_days", row.value);
        storeSetting("task_context_expiry_days", row.value);
        // Read again after each planted value, so the store must take its settings from the file
        // and not from an earlier read.
        const auto settings = store().settings();
        EXPECT_EQ(settings.defaultExpiryDays, row.days);
        EXPECT_EQ(settings.taskContextExpiryDays, row.days);
    }

    // Reading is switched off by the exact text "0" and by nothing else in these rows; even
    // "false" and " 0" leave it on.
    const std::vector<std::pair<std::string, bool>> readRows = {{"0", false}, {"1", true}, {"false", true}, {"", true},
                                                                 {" 0", true}};
    for (const auto& [value, canRead] : readRows) {
        SCOPED_TRACE("agents_can_read '" + value + "'");
        storeSetting("agents_can_read", value);
        EXPECT_EQ(store().settings().agentsCanRead, canRead);
    }

    // Mode names must match exactly, including case and hyphens. An unknown name reads as no mode,
    // not as a default one.
    const std::vector<std::pair<std::string, std::optional<MemoryWriteMode>>> modeRows = {
        {"ask-first", MemoryWriteMode::askFirst}, {"off", MemoryWriteMode::off},
        {"save-and-notify", MemoryWriteMode::saveAndNotify}, {"ask_first", std::nullopt}, {"Off", std::nullopt}};
    for (const auto& [value, mode] : modeRows) {
        SCOPED_TRACE("write_mode '" + value + "'");
        storeSetting("write_mode", value);
        EXPECT_EQ(store().settings().writeMode, mode);
    }
}

TEST_F(SettingsTest, SavesEveryPairAndJournalsThem) {
    // The backfill marker lives in the same table as the settings, so it is planted first to show
    // that saving does not clear it.
    storeSetting("origins_backfilled", "1");
    store().saveSettings(MemorySettings{MemoryWriteMode::askFirst, true, std::nullopt, 30}, "host");
    EXPECT_EQ(store().settings(), (MemorySettings{MemoryWriteMode::askFirst, true, std::nullopt, 30}));
    // The absent default expiry has no row at all, while the journal line below still names it,
    // with "-" for its value.
    EXPECT_EQ(queryTexts(raw(), "SELECT key || '=' || value FROM memory_setting ORDER BY key"),
              (std::vector<std::string>{"agents_can_read=1", "origins_backfilled=1", "task_context_expiry_days=30",
                                        "write_mode=ask-first"}));
    EXPECT_EQ(journal(), std::vector<std::string>{"settings - host write_mode=ask-first agents_can_read=1 "
                                                  "default_expiry_days=- task_context_expiry_days=30"});

    // Day counts are stored as given; below one day they read back as none.
    store().saveSettings(MemorySettings{std::nullopt, false, 0, INT64_MAX}, std::nullopt);
    EXPECT_EQ(store().settings(), (MemorySettings{std::nullopt, false, std::nullopt, INT64_MAX}));
    // Asks for one event and gets the latest: the detail is that of the second save. The journal
    // shows the 0 as given, although settings() reads it as none.
    EXPECT_EQ(store().events(std::nullopt, 1).front().detail,
              "write_mode=- agents_can_read=0 default_expiry_days=0 task_context_expiry_days=9223372036854775807");
    // Saving without a write mode must delete the earlier "ask-first" row. If it stayed,
    // settings() would go on returning the old mode.
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory_setting WHERE key = 'write_mode'"), 0);
}

TEST_F(SettingsTest, KeepsSitePolicyUnderTheSiteKey) {
    // The URL is reduced to its site key: scheme, subdomain, port, path and query go. "co.uk" is a
    // public suffix, so the key keeps three labels, and the policy covers each host under
    // example.co.uk.
    store().setSitePolicy("https://shop.example.co.uk:8080/basket?item=1", false, "user");
    EXPECT_EQ(journal(), std::vector<std::string>{"policy - user example.co.uk may_remember=0"});
    EXPECT_FALSE(store().mayRemember("www.example.co.uk"));
    EXPECT_FALSE(store().mayRemember("https://deep.example.co.uk/page"));
    EXPECT_TRUE(store().mayRemember("example.com"));
    EXPECT_TRUE(store().mayRemember("   "));  // no site key: nothing forbids it

    // The bare host gives the same key as the URL above, so this call changes the existing row and
    // the table still holds one.
    store().setSitePolicy("example.co.uk", true, std::nullopt);
    EXPECT_TRUE(store().mayRemember("example.co.uk"));
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM site_policy"), 1);

    // Taken before the refused call, to show afterwards that it left no journal entry.
    const auto before = journal().size();
    // Caught by hand because the error's value is compared, not just its type. ADD_FAILURE()
    // covers the case where the call returns normally.
    try {
        store().setSitePolicy(" a..b ", false, std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const MemoryStoreError& error) {
        EXPECT_EQ(error, MemoryStoreError::invalidDraft("site key ' a..b ' is not a host"));
    }
    EXPECT_EQ(journal().size(), before);
}

// The list joins sites that have a policy with sites that have live memories. quiet.org appears
// through its policy with a count of 0, and alpha.net through its memory, with remembering allowed
// by default.
TEST_F(SettingsTest, ListsSitesWithTheirLiveMemoryCounts) {
    store().setSitePolicy("quiet.org", false, std::nullopt);
    store().setSitePolicy("busy.com", false, std::nullopt);
    auto onSite = [&](const std::string& site) {
        auto d = draft("about " + site, MemoryScope::site);
        d.siteKey = site;
        return d;
    };
    store().add(onSite("busy.com"));
    store().add(onSite("busy.com"));
    store().add(onSite("alpha.net"));
    const auto forgotten = store().add(onSite("alpha.net"));
    // alpha.net received two memories; forgetting one leaves the count of 1 expected below.
    store().forget(forgotten.id, std::nullopt);
    auto expiring = onSite("zeta.io");
    expiring.expiresAt = clock();  // expires at this very instant: not counted
    store().add(expiring);

    // Sorted by site key. zeta.io is missing: its one memory has expired and it has no policy to
    // keep it listed.
    EXPECT_EQ(store().sites(), (std::vector<SitePolicy>{{"alpha.net", true, 1}, {"busy.com", false, 2},
                                                        {"quiet.org", false, 0}}));
}

TEST_F(SettingsTest, MirrorsSpacesWritingOnlyWhenTheyChange) {
    const MemorySpaceInfo work{"s1", "Work", "p1", "Personal"};
    const MemorySpaceInfo home{"s2", "Home", std::nullopt, std::nullopt};
    const MemorySpaceInfo alsoHome{"s0", "Home", "p1", std::nullopt};
    store().syncSpaces({work, home, alsoHome});
    // Sorted by name, then by id: both "Home" Spaces come before "Work", and s0 before s2.
    EXPECT_EQ(store().spaces(), (std::vector<MemorySpaceInfo>{alsoHome, home, work}));
    EXPECT_EQ(store().space("s1"), work);
    EXPECT_EQ(store().space("nope"), std::nullopt);

    // Read through raw(), whose data_version moves when another connection commits, so an
    // unchanged number means that the store wrote nothing.
    const auto version = dataVersion();
    store().syncSpaces({alsoHome, work, home});  // the same Spaces in another order
    // s1 comes twice. The later entry replaces "Old name" before anything is compared with the
    // table, so the outcome equals what is stored.
    store().syncSpaces({home, MemorySpaceInfo{"s1", "Old name", std::nullopt, std::nullopt}, work, alsoHome});
    EXPECT_EQ(dataVersion(), version);  // nothing was written

    // A later entry with the same id wins; an empty profile text differs from none.
    const MemorySpaceInfo renamed{"s1", "Work, renamed", "p1", ""};
    // The list given is the complete set: s0 and s2 are not in it and disappear from the mirror.
    store().syncSpaces({work, renamed});
    EXPECT_NE(dataVersion(), version);
    EXPECT_EQ(store().spaces(), std::vector<MemorySpaceInfo>{renamed});
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory_event"), 0);  // not journalled
}

TEST_F(SettingsTest, KeepsOnePromptSitePerSpace) {
    EXPECT_EQ(store().promptSite("s1"), std::nullopt);
    store().setPromptSite(" Example.com/Page ", "s1");
    EXPECT_EQ(store().promptSite("s1"), " Example.com/Page ");  // stored exactly as given
    // Moves the clock so that the second write's time differs from the first, which lets the check
    // on updated_at prove that replacing a site also renews its time.
    setClock(clock() + 1);
    store().setPromptSite("other.org", "s1");
    EXPECT_EQ(store().promptSite("s1"), "other.org");
    SQLiteStatement updated(raw(), "SELECT updated_at FROM memory_space_site");
    ASSERT_TRUE(updated.step());
    EXPECT_EQ(updated.real(0), clock());
    store().setPromptSite("", "s1");
    EXPECT_EQ(store().promptSite("s1"), std::nullopt);
    // Puts a site back so that the std::nullopt call has something to remove.
    store().setPromptSite("other.org", "s1");
    store().setPromptSite(std::nullopt, "s1");
    EXPECT_EQ(store().promptSite("s1"), std::nullopt);
}

TEST_F(SettingsTest, BackfillsOriginsOncePerDatabase) {
    // Memories from before names and profiles were recorded carry only their Space id.
    auto old = draft("old memory", MemoryScope::space);
    // With just a Space id on the draft, the stored origin has that id and no name, which is the
    // state the backfill completes.
    old.spaceID = "s1";
    const auto a = store().add(old);
    store().forget(store().add(old).id, std::nullopt);  // forgotten ones are completed too
    auto named = old;
    // This origin has a name but no profile. The name alone marks it as recorded, so the backfill
    // must not touch it or add the profile.
    named.origin = MemoryOrigin::make("s1", "Kept name");
    const auto b = store().add(named);

    // The 2 are the live memory and the forgotten one. The named memory is passed over, and s9
    // matches no memory.
    EXPECT_EQ(store().backfillOrigins({MemorySpaceInfo{"s1", "Work", "p1", "Personal"},
                                       MemorySpaceInfo{"s9", "Elsewhere", std::nullopt, std::nullopt}}),
              2);
    EXPECT_EQ(store().get(a.id)->origin, MemoryOrigin::make("s1", "Work", "p1", "Personal"));
    EXPECT_EQ(store().get(b.id)->origin, MemoryOrigin::make("s1", "Kept name"));
    EXPECT_EQ(store().backfillOrigins({MemorySpaceInfo{"s1", "Work", "p1", "Personal"}}), 0);
}

// The marker records that the backfill ran, not that it completed anything. A run with no Spaces
// uses up the single pass, so callers must have their Spaces at hand before the first call.
TEST_F(SettingsTest, AnEmptyBackfillStillSetsItsMarker) {
    auto old = draft("old memory", MemoryScope::space);
    old.spaceID = "s1";
    const auto a = store().add(old);
    EXPECT_EQ(store().backfillOrigins({}), 0);
    EXPECT_EQ(queryTexts(raw(), "SELECT value FROM memory_setting WHERE key = 'origins_backfilled'"),
              std::vector<std::string>{"1"});
    // This Space would match the memory, but the marker is already set, so nothing is completed
    // and the origin keeps its bare id.
    EXPECT_EQ(store().backfillOrigins({MemorySpaceInfo{"s1", "Work", std::nullopt, std::nullopt}}), 0);
    EXPECT_EQ(store().get(a.id)->origin, MemoryOrigin::make("s1"));
    // Saving settings leaves the marker alone.
    store().saveSettings(MemorySettings{}, std::nullopt);
    EXPECT_EQ(queryInteger(raw(), "SELECT COUNT(*) FROM memory_setting WHERE key = 'origins_backfilled'"), 1);
}

}  // namespace
}  // namespace orvek::memory
