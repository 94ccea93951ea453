/*
 * Opens MemoryStore on files in scratch folders and checks what the opening did to the file,
 * mostly through a second, plain SQLiteDatabase connection. The migration tests build an old or
 * foreign database by hand, close it, open a store just for what its constructor does, and then
 * read version, schema and rows back. Failures are turned into values by openFailure, so code and
 * message can be compared exactly. The busy tests hold the write lock and replace the pause
 * between attempts by a recorder; the last test lets several processes create the same file at
 * once.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "memory/store/memory_store.hpp"
#include "tests/memory/store/store_fixtures.hpp"

namespace orvek::memory {
namespace {

namespace fs = std::filesystem;
using testing::queryInteger;
using testing::queryTexts;
using testing::ScratchFolder;

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// and keeps the permission bits together with the setuid, setgid and sticky bits. If the call
// fails, the zeroed struct gives mode 0.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Leaves out SQLite's internal items and the helper tables that FTS5 creates beside memory_fts. In
// LIKE the last underscore stands for one character, so a longer name is needed to match and
// memory_fts itself stays in the list.
std::vector<std::string> schemaNames(SQLiteDatabase& db, const std::string& type) {
    return queryTexts(db, "SELECT name FROM sqlite_master WHERE type = '" + type +
                              "' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'memory_fts_%' ORDER BY name");
}

// Every schema item with its SQL, sorted; SQLite's own automatic indexes are left out.
std::vector<std::string> schemaDump(SQLiteDatabase& db) {
    // Takes in the SQL of each item, so a changed definition shows up as a difference and not just
    // a changed name.
    auto items = queryTexts(db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
                                "WHERE name NOT LIKE 'sqlite_autoindex_%'");
    // Sorted here and not in the query because std::includes and std::set_difference need both
    // lists in the order of the string comparison they use themselves.
    std::sort(items.begin(), items.end());
    return items;
}

// Catches MemoryStoreError and nothing else; any other exception leaves this function and fails
// the test by itself.
MemoryStoreError openFailure(const fs::path& path, MemoryStore::OpenOptions options = {}) {
    try {
        MemoryStore store(path, std::move(options));
    } catch (const MemoryStoreError& error) {
        return error;
    }
    // An unexpected success is recorded as a failure, and a placeholder error is returned so that
    // the caller's comparison can still run.
    ADD_FAILURE() << "opened " << path;
    return MemoryStoreError::notFound("");
}

// The memory table as the oldest versions made it, before the origin columns.
const std::string memoryTableV1 =
    "CREATE TABLE memory(id TEXT PRIMARY KEY, kind TEXT, text TEXT NOT NULL, key TEXT, scope TEXT, space_id TEXT, "
    "site_key TEXT, agent_id TEXT NOT NULL, session_id TEXT, tab_url TEXT, reason TEXT, confidence REAL DEFAULT "
    "0.7, pinned INTEGER DEFAULT 0, created_at REAL NOT NULL, updated_at REAL NOT NULL, last_used_at REAL, "
    "expires_at REAL, deleted_at REAL, supersedes TEXT);"
    "CREATE TABLE site_policy(site_key TEXT PRIMARY KEY, may_remember INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE memory_event(id INTEGER PRIMARY KEY, memory_id TEXT, kind TEXT, at REAL, actor TEXT, detail "
    "TEXT);"
    "CREATE INDEX memory_key_idx ON memory(scope, key);"
    "CREATE INDEX memory_site_idx ON memory(site_key);"
    "CREATE INDEX memory_updated_idx ON memory(updated_at);";

// Names just columns that the oldest table already has, so the same insert works on a version 1
// file and on a current one. It bypasses the store, and the origin columns stay unset.
void insertMemory(SQLiteDatabase& db, const std::string& id, const std::string& text,
                  const std::optional<std::string>& spaceID) {
    db.run("INSERT INTO memory(id, kind, text, scope, space_id, agent_id, created_at, updated_at) "
           "VALUES (?, 'fact', ?, 'global', ?, 'agent', 1, 1)",
           {SQLValue::text(id), SQLValue::text(text), SQLValue::optionalText(spaceID)});
}

TEST(MemoryStoreOpenTest, FreshDatabaseGetsFoldersFileAndCurrentSchema) {
    ScratchFolder folder;
    const fs::path path = folder / "a/b/c/memory.sqlite";
    {
        // The inner scope closes the store before the file is examined, so the checks see what is
        // left on disk.
        MemoryStore store(path);
        EXPECT_EQ(store.databaseURL(), path);
        EXPECT_EQ(store.journalMode(), "wal");
    }
    // Three levels had to be created, and each one must be closed to other users, not just the
    // innermost.
    for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(folder / level), 0700u) << level;
    EXPECT_EQ(modeOf(path), 0600u);

    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 5);
    EXPECT_EQ(schemaNames(db, "table"),
              (std::vector<std::string>{"memory", "memory_event", "memory_fts", "memory_pending", "memory_setting",
                                        "memory_space", "memory_space_site", "site_policy"}));
    EXPECT_EQ(schemaNames(db, "index"),
              (std::vector<std::string>{"memory_event_memory_idx", "memory_key_idx", "memory_origin_idx",
                                        "memory_site_idx", "memory_updated_idx"}));
    EXPECT_EQ(schemaNames(db, "trigger"), (std::vector<std::string>{"memory_ad", "memory_ai", "memory_au"}));
    auto columns = queryTexts(db, "SELECT name FROM pragma_table_info('memory')");
    // The 19 columns of the oldest table plus five for the origin make 24.
    ASSERT_EQ(columns.size(), 24u);
    EXPECT_EQ(columns.front(), "id");
    // The origin columns come last, which is also where ALTER TABLE ADD COLUMN puts them on an
    // upgraded table.
    EXPECT_EQ(std::vector<std::string>(columns.end() - 5, columns.end()),
              (std::vector<std::string>{"origin_space_id", "origin_space_name", "origin_profile_id",
                                        "origin_profile_name", "origin_site"}));

    // The constraints hold, and the search index follows inserts, text changes and deletes.
    insertMemory(db, "m1", "black coffee", std::nullopt);
    // The insert names no confidence, so the column default of 0.7 applies; times ten it can be
    // compared as the integer 7.
    EXPECT_EQ(queryInteger(db, "SELECT confidence * 10 FROM memory"), 7);
    db.run("UPDATE memory SET text = 'green tea' WHERE id = 'm1'");
    // An update has to take the old words out of the index as well as add the new ones, otherwise
    // 'coffee' would still find the row.
    EXPECT_EQ(queryInteger(db, "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH 'coffee'"), 0);
    EXPECT_EQ(queryInteger(db, "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH 'tea'"), 1);
    db.run("DELETE FROM memory");
    EXPECT_EQ(queryInteger(db, "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH 'tea'"), 0);
    // Opening a file that is already at the current version must work too, here even with another
    // connection open on it.
    EXPECT_NO_THROW(MemoryStore again(path));
}

// Sets an environment variable (or unsets it, for none) for one scope.
class ScopedEnvironment {
   public:
    // Copies the old value before changing anything, because the pointer from getenv may not
    // survive setenv. The name is kept as a pointer, so it must outlive the object; the tests pass
    // literals.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        // A null value removes the variable, whereas "" sets it to empty text. The tests need both
        // cases.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was unset before is unset again and not left empty. Nested objects are
    // destroyed in reverse order, so each one restores what it found.
    ~ScopedEnvironment() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would restore the old value a second time, possibly in the middle of another scope.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

   private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(MemoryStoreOpenTest, DefaultLocationIsUnderThePerUserDataFolder) {
    // Stays in force for the whole test, while XDG_DATA_HOME changes in the inner scopes.
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(MemoryStore::defaultDatabaseURL(), fs::path("/srv/data/orvek/memory.sqlite"));
    }
    // Unset, empty and relative values all fall back to the folder under HOME. The cast gives the
    // list one element type; a bare nullptr beside string literals would not compile here.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/data"}) {
        ScopedEnvironment data("XDG_DATA_HOME", unusable);
        EXPECT_EQ(MemoryStore::defaultDatabaseURL(), fs::path("/home/someone/.local/share/orvek/memory.sqlite"))
            << (unusable ? unusable : "unset");
    }
}

TEST(MemoryStoreOpenTest, CheckConstraintsRefuseUnknownKindsAndLongText) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    MemoryStore store(path);
    SQLiteDatabase db(path.string());
    // The limits are part of the schema, so a writer that does not go through the store meets them
    // as well. The kind is spelled with a hyphen, which makes the underscore form an unknown kind.
    EXPECT_THROW(db.run("INSERT INTO memory(id, kind, text, scope, agent_id, created_at, updated_at) VALUES "
                        "('x', 'site_note', 't', 'global', 'a', 1, 1)"),
                 MemoryStoreError);
    // The text is bound as a parameter with 501 characters, which is already too long, while the
    // kind is valid, so it is the length that is refused.
    EXPECT_THROW(db.run("INSERT INTO memory(id, kind, text, scope, agent_id, created_at, updated_at) VALUES "
                        "('x', 'fact', ?, 'global', 'a', 1, 1)",
                        {SQLValue::text(std::string(501, 'x'))}),
                 MemoryStoreError);
}

TEST(MemoryStoreOpenTest, ExistingFileGetsOwnerOnlyPermissionsEveryTime) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    { MemoryStore store(path); }
    // Loosens the mode of a file that exists, so the next opening must tighten it again; setting
    // the mode at creation alone would not pass.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    { MemoryStore store(path); }
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(MemoryStoreOpenTest, NonRegularItemAtThePathFailsWithCantOpen) {
    ScratchFolder folder;
    { MemoryStore real(folder / "real.sqlite"); }
    fs::create_directory(folder / "folder");
    // The link leads to a perfectly good database and must still be refused, since the item at the
    // path itself has to be a regular file.
    fs::create_symlink(folder / "real.sqlite", folder / "link");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    for (const char* name : {"folder", "link", "dangling"}) {
        const fs::path path = folder / name;
        // 14 is SQLITE_CANTOPEN. All three items give the same code and the same wording, with the
        // path in front.
        EXPECT_EQ(openFailure(path), MemoryStoreError::sqlite(14, path.string() + " is not a regular file")) << name;
    }
    EXPECT_FALSE(fs::exists(folder / "nowhere")) << "a dangling link must not create its target";
}

TEST(MemoryStoreOpenTest, FileThatCannotBeCreatedFailsWithCantOpen) {
    // Root may write into the folder whatever its mode says, so the expected failure would not
    // occur.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ScratchFolder folder;
    fs::create_directory(folder / "locked");
    // Mode 0500 lets the owner list and enter the folder but not create files in it, so the error
    // must come from creating the database file and carry the system's reason.
    ASSERT_EQ(::chmod((folder / "locked").c_str(), 0500), 0);
    const fs::path path = folder / "locked" / "memory.sqlite";
    EXPECT_EQ(openFailure(path), MemoryStoreError::sqlite(14, "unable to create " + path.string() + ": Permission denied"));
}

TEST(MemoryStoreOpenTest, FolderThatCannotBeMadeThrowsTheFileSystemError) {
    ScratchFolder folder;
    { std::ofstream(folder / "plain") << "x"; }
    // A plain file stands where a parent folder is needed. The exception from creating the folders
    // reaches the caller in its own type and is not wrapped in a MemoryStoreError.
    EXPECT_THROW(MemoryStore(folder / "plain" / "sub" / "memory.sqlite"), fs::filesystem_error);
}

TEST(MemoryStoreMigrationTest, VersionOneGetsItsStaleSearchIndexRebuilt) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    {
        SQLiteDatabase db(path.string());
        db.exec(memoryTableV1);
        // The old search table indexed the text only and was kept by triggers that missed some writes.
        db.exec("CREATE VIRTUAL TABLE memory_fts USING fts5(text, content='memory', content_rowid='rowid');");
        // This old schema has no triggers, so the rows go into the table but not into the search
        // index.
        insertMemory(db, "m1", "morning coffee with oat milk", "space-a");
        insertMemory(db, "m2", "prefers aisle seats", std::nullopt);
        db.exec("PRAGMA user_version = 1;");
        // Proves the starting point: without this zero, the matches found after the migration
        // would say nothing about a rebuild.
        EXPECT_EQ(queryInteger(db, "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH 'coffee'"), 0);
    }
    { MemoryStore store(path); }
    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 5);
    // With rank 1 the FTS5 check also compares the index with the rows of the memory table and
    // raises an error if they disagree.
    db.exec("INSERT INTO memory_fts(memory_fts, rank) VALUES ('integrity-check', 1);");
    // Joins by rowid, so a match counts only when it leads to the right row: 'coffee' to m1 and
    // 'aisle' to m2.
    EXPECT_EQ(queryTexts(db, "SELECT m.id FROM memory_fts JOIN memory m ON m.rowid = memory_fts.rowid "
                             "WHERE memory_fts MATCH 'coffee OR aisle' ORDER BY m.id"),
              (std::vector<std::string>{"m1", "m2"}));
    // Old rows take their origin space from space_id; a row without a space keeps NULL, shown as
    // '-'.
    EXPECT_EQ(queryTexts(db, "SELECT ifnull(origin_space_id, '-') FROM memory ORDER BY id"),
              (std::vector<std::string>{"space-a", "-"}));
    EXPECT_EQ(schemaNames(db, "trigger"), (std::vector<std::string>{"memory_ad", "memory_ai", "memory_au"}));
}

TEST(MemoryStoreMigrationTest, VersionThreeGainsOriginColumnsFilledFromTheSpace) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    {
        SQLiteDatabase db(path.string());
        db.exec(memoryTableV1);
        // The search table already has both columns here, and settings and pending writes exist,
        // but there are no origin columns and no tables for spaces.
        db.exec("CREATE VIRTUAL TABLE memory_fts USING fts5(text, key, content='memory', content_rowid='rowid');"
                "CREATE TRIGGER memory_ai AFTER INSERT ON memory BEGIN INSERT INTO memory_fts(rowid, text, key) "
                "VALUES (new.rowid, new.text, new.key); END;"
                "CREATE TABLE memory_setting(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "CREATE TABLE memory_pending(id TEXT PRIMARY KEY, operation TEXT NOT NULL, target_id TEXT, draft "
                "TEXT NOT NULL, agent_id TEXT NOT NULL, created_at REAL NOT NULL);"
                "INSERT INTO memory_setting VALUES ('write_mode', 'ask-first');");
        insertMemory(db, "m1", "in a space", "space-a");
        insertMemory(db, "m2", "everywhere", std::nullopt);
        db.exec("PRAGMA user_version = 3;");
    }
    { MemoryStore store(path); }
    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 5);
    EXPECT_EQ(queryTexts(db, "SELECT id || '=' || ifnull(origin_space_id, '-') FROM memory ORDER BY id"),
              (std::vector<std::string>{"m1=space-a", "m2=-"}));
    // A setting stored before the upgrade must come through it unchanged.
    EXPECT_EQ(queryTexts(db, "SELECT value FROM memory_setting"), (std::vector<std::string>{"ask-first"}));
    auto tables = schemaNames(db, "table");
    EXPECT_NE(std::find(tables.begin(), tables.end(), "memory_space"), tables.end());
    EXPECT_NE(std::find(tables.begin(), tables.end(), "memory_space_site"), tables.end());
    auto indexes = schemaNames(db, "index");
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), "memory_origin_idx"), indexes.end());
}

// Makes a current database, changes it with `sql` on a plain connection and opens it as a store again;
// returns the schema items that the second opening added. Nothing may go missing.
std::vector<std::string> schemaAddedByReopening(const fs::path& path, const std::string& sql) {
    std::vector<std::string> before;
    {
        { MemoryStore store(path); }
        SQLiteDatabase db(path.string());
        // The dump is taken after this SQL has run, so whatever it drops counts as absent
        // beforehand and shows up as added if the store puts it back.
        db.exec(sql);
        before = schemaDump(db);
    }
    { MemoryStore store(path); }
    SQLiteDatabase db(path.string());
    const auto after = schemaDump(db);
    // Each line of the dump contains the item's SQL, so an item that was rebuilt with a different
    // definition also counts as gone.
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

TEST(MemoryStoreMigrationTest, VersionFourGainsOnlyTheSpaceSiteTable) {
    ScratchFolder folder;
    // Turns a current file into one of version 4 by dropping the table and lowering the number, so
    // the real version 5 schema serves as the yardstick for everything else.
    const auto added = schemaAddedByReopening(folder / "memory.sqlite", "DROP TABLE memory_space_site; PRAGMA user_version = 4;");
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
    // rfind with position 0 tests for a prefix: type and name are checked, the rest of the
    // definition is left open.
    EXPECT_EQ(added[0].rfind("table memory_space_site ", 0), 0u) << added[0];
}

// A current database that another program made without the journal's memory index gains exactly that
// index and stays at the current version.
TEST(MemoryStoreMigrationTest, CurrentDatabaseGainsOnlyTheJournalIndex) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    // The file already says version 5, so the index cannot depend on a version step: it has to be
    // put back although the number is current. The row inserted first shows that this also works
    // on a journal that has entries.
    EXPECT_EQ(schemaAddedByReopening(
                  path, "DROP INDEX memory_event_memory_idx; INSERT INTO memory_event(memory_id, kind) VALUES ('m', 'added');"),
              (std::vector<std::string>{
                  "index memory_event_memory_idx CREATE INDEX memory_event_memory_idx ON memory_event(memory_id)"}));
    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 5);
    EXPECT_EQ(queryTexts(db, "SELECT memory_id FROM memory_event"), std::vector<std::string>{"m"});
}

TEST(MemoryStoreMigrationTest, NewerDatabaseIsLeftUntouched) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    std::vector<std::string> before;
    {
        SQLiteDatabase db(path.string());
        // Version 7 is above the store's own 5. The table also lacks the usual columns, so an
        // attempt to bring this schema up to date would be noticed.
        db.exec("CREATE TABLE memory(id TEXT, body TEXT); PRAGMA user_version = 7;");
        before = schemaDump(db);
    }
    { MemoryStore store(path); }
    // Opening did not throw; number and schema must both be as they were, which also rules out
    // lowering the version to 5.
    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 7);
    EXPECT_EQ(schemaDump(db), before);
}

TEST(MemoryStoreMigrationTest, FailingMigrationLeavesTheFileAsItWas) {
    ScratchFolder folder;
    const fs::path path = folder / "memory.sqlite";
    std::vector<std::string> before;
    {
        SQLiteDatabase db(path.string());
        // A table of that name with other columns: the first index cannot be made.
        db.exec("CREATE TABLE memory(id TEXT, body TEXT); INSERT INTO memory VALUES ('x', 'kept');");
        before = schemaDump(db);
    }
    // 1 is SQLITE_ERROR; the message is SQLite's own and names the column that the index on scope
    // and key needs.
    EXPECT_EQ(openFailure(path), MemoryStoreError::sqlite(1, "no such column: scope"));
    SQLiteDatabase db(path.string());
    // Whatever was done before the failing statement must be undone together with it: the version
    // is still 0, no new item remains and the old row is there.
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(schemaDump(db), before);
    EXPECT_EQ(queryTexts(db, "SELECT body FROM memory"), (std::vector<std::string>{"kept"}));
}

class MemoryStoreBusyTest : public ::testing::Test {
   protected:
    // Declared before path, whose initial value is built from it; members are initialised in the
    // order of their declaration.
    ScratchFolder folder;
    fs::path path = folder / "memory.sqlite";
    std::vector<std::chrono::microseconds> pauses;

    // Records the requested pauses without sleeping, so a test does not spend the full waiting
    // time. The hook refers to this fixture and must not be used after it is gone.
    MemoryStore::OpenOptions recordingOptions(std::function<void()> onPause = {}) {
        MemoryStore::OpenOptions options;
        // Keeps SQLite's own wait for the lock short, as it comes on top of the recorded pauses in
        // each attempt.
        options.busyTimeout = std::chrono::milliseconds(10);
        options.pause = [this, onPause](std::chrono::microseconds pause) {
            // Recorded before onPause runs, so the callback sees a count that includes the current
            // pause.
            pauses.push_back(pause);
            if (onPause) onPause();
        };
        return options;
    }
};

TEST_F(MemoryStoreBusyTest, OpeningGivesUpWithBusyAfterFortyOneAttempts) {
    { MemoryStore store(path); }
    // The file is created first, so the attempts fail on the lock and not on anything about a new
    // file.
    testing::WriteLockHolder holder(path);
    EXPECT_EQ(openFailure(path, recordingOptions()).sqliteCode(), 5);
    // 41 attempts have 40 pauses between them; after the last attempt the error is thrown without
    // another wait.
    ASSERT_EQ(pauses.size(), 40u);
    // The pauses grow by 3,500 microseconds each: 8,500, 12,000 and so on up to 8,500 + 39 × 3,500
    // = 145,000. Their sum is 40 × (8,500 + 145,000) / 2 = 3,070,000, a little over three seconds.
    EXPECT_EQ(pauses.front(), std::chrono::microseconds(8500));
    EXPECT_EQ(pauses[1], std::chrono::microseconds(12000));
    EXPECT_EQ(pauses.back(), std::chrono::microseconds(145000));
    std::chrono::microseconds total{0};
    for (auto pause : pauses) total += pause;
    EXPECT_EQ(total, std::chrono::microseconds(3'070'000));
}

TEST_F(MemoryStoreBusyTest, OpeningSucceedsOnceTheOtherWriterLetsGo) {
    { MemoryStore store(path); }
    // Held by pointer so that the callback can release the lock while the store's constructor is
    // still running.
    auto holder = std::make_unique<testing::WriteLockHolder>(path);
    MemoryStore store(path, recordingOptions([&] {
                          if (pauses.size() == 3) holder.reset();
                      }));
    // The lock goes away during the third pause, so the fourth attempt succeeds and no further
    // pause is recorded.
    EXPECT_EQ(pauses.size(), 3u);
}

TEST(MemoryStoreConcurrencyTest, SeveralProcessesCreatingOneFreshFileAllSucceed) {
    ScratchFolder folder;
    const fs::path path = folder / "shared" / "memory.sqlite";
    // Serves as a starting signal: nothing is ever written to it, the children wait for its end.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Each child inherits the write end and has to close its own copy. The read below reports
        // the end only when no process holds that side open any more.
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Returns 0 once the last write end is closed; the loop repeats just for an
            // interrupted call.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // The exit status carries the result to the parent: 0 for success, 1 for an exception,
            // 2 for a wrong journal mode. The child leaves through _exit, so it does not go on
            // running the parent's tests or its exit handlers.
            int status = 0;
            try {
                MemoryStore store(path);
                if (store.journalMode() != "wal") status = 2;
            } catch (...) {
                // An exception must end here, otherwise it would travel up into the child's copy
                // of the test runner.
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // all children start at once
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has not exited normally and fails too, not just one with a
        // nonzero status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Opened after all children have ended, so it reads the final state: one schema at the current
    // version, whichever process made it.
    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "PRAGMA user_version"), 5);
}

}  // namespace
}  // namespace orvek::memory
