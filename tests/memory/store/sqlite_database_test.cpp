/*
 * Exercises the error type and the thin SQLite layer against real database files in scratch
 * folders. A statement is prepared, bound, stepped row by row and read by column, while run and
 * exec do the whole round in one call. Failures arrive as MemoryStoreError values with SQLite's
 * code and message, which is why the error tests pin down text and equality first. The last test
 * brings in a second process to hold the write lock.
 */
#include "memory/store/sqlite_database.hpp"

#include <gtest/gtest.h>

#include "tests/memory/store/store_fixtures.hpp"

namespace orvek::memory {
namespace {

using testing::ScratchFolder;
using testing::WriteLockHolder;

TEST(MemoryStoreErrorTest, DescriptionsAreExact) {
    using R = MemoryStoreError::DropReason;
    const std::pair<MemoryStoreError, std::string> cases[] = {
        {MemoryStoreError::sqlite(5, "database is locked"), "sqlite error 5: database is locked"},
        {MemoryStoreError::sqlite(-3, "odd"), "sqlite error -3: odd"},
        {MemoryStoreError::notFound("abc"), "no memory with id abc"},
        {MemoryStoreError::invalidDraft("text is empty"), "invalid memory: text is empty"},
        {MemoryStoreError::textTooLong(500), "memory text exceeds 500 characters"},
        {MemoryStoreError::keyConflict("coffee", "id-2"),
         "a newer memory (id-2) already holds key 'coffee'; forget it first"},
        {MemoryStoreError::pendingDropped(R::writesOff), "Not saved: agents aren't allowed to save memories."},
        {MemoryStoreError::pendingDropped(R::siteOptedOut), "Not saved: memory is off for this site."},
        {MemoryStoreError::pendingDropped(R::restrictedSite), "Not saved: memory is always off on this kind of site."},
        {MemoryStoreError::pendingDropped(R::targetGone), "Not saved: the memory it would change was forgotten."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        // Compares characters, since what() hands out a C string; both accessors must give the
        // same text.
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

// The same payload under another case differs, and so do the same two strings in swapped fields.
// Later tests compare whole errors and rely on this.
TEST(MemoryStoreErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(MemoryStoreError::sqlite(5, "x"), MemoryStoreError::sqlite(5, "x"));
    EXPECT_NE(MemoryStoreError::sqlite(5, "x"), MemoryStoreError::sqlite(6, "x"));
    EXPECT_NE(MemoryStoreError::notFound("a"), MemoryStoreError::invalidDraft("a"));
    EXPECT_NE(MemoryStoreError::keyConflict("k", "a"), MemoryStoreError::keyConflict("a", "k"));
}

TEST(MemoryStoreErrorTest, DropReasonRawTextsRoundTripExactly) {
    using R = MemoryStoreError::DropReason;
    for (R reason : {R::writesOff, R::siteOptedOut, R::restrictedSite, R::targetGone}) {
        EXPECT_EQ(dropReasonFromRaw(rawValue(reason)), reason);
    }
    EXPECT_EQ(rawValue(R::siteOptedOut), "site_opted_out");
    // Matching is exact: other case, a hyphen, an empty text or one trailing space gives no value
    // instead of a near match.
    for (const char* raw : {"Writes_Off", "WRITES_OFF", "writes-off", "", "target_gone "}) {
        EXPECT_FALSE(dropReasonFromRaw(raw).has_value()) << raw;
    }
}

class SQLiteDatabaseTest : public ::testing::Test {
   protected:
    // Must stay declared before db: the database path is built from it, and members are destroyed
    // in reverse, so the connection closes before the folder is removed.
    ScratchFolder folder;
    SQLiteDatabase db{(folder / "t.sqlite").string()};
};

TEST_F(SQLiteDatabaseTest, RunStepsThroughRowsAndBindsInOrder) {
    db.exec("CREATE TABLE t(a, b, c, d); CREATE TABLE u(x);");
    db.run("INSERT INTO t VALUES (?, ?, ?, ?)",
           {SQLValue::text("one"), SQLValue::real(1.5), SQLValue::integer(-7), SQLValue::null()});
    db.run("INSERT INTO t VALUES (?, ?, ?, ?)", {});  // nothing bound: every parameter is NULL
    db.run("SELECT * FROM t");                        // rows are read and discarded

    // The columns have no declared type, so SQLite converts nothing on insert and typeof shows the
    // type that each value was bound as.
    SQLiteStatement statement(db, "SELECT a, b, c, d, typeof(a), typeof(b), typeof(c) FROM t ORDER BY rowid");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "one");
    EXPECT_EQ(statement.real(1), 1.5);
    EXPECT_EQ(statement.integer(2), -7);
    EXPECT_TRUE(statement.isNull(3));
    // NULL reads as an absent value, not as an empty string.
    EXPECT_FALSE(statement.text(3).has_value());
    EXPECT_EQ(statement.text(4), "text");
    EXPECT_EQ(statement.text(5), "real");
    EXPECT_EQ(statement.text(6), "integer");
    ASSERT_TRUE(statement.step());
    for (int column = 0; column < 4; ++column) EXPECT_TRUE(statement.isNull(column)) << column;
    EXPECT_FALSE(statement.integer(0).has_value());
    EXPECT_FALSE(statement.real(0).has_value());
    EXPECT_FALSE(statement.step());
}

TEST_F(SQLiteDatabaseTest, TextWithNulCharacterIsStoredAndReadWhole) {
    db.exec("CREATE TABLE t(a TEXT)");
    // The explicit length keeps the string from ending at the first NUL. The 17 bytes are "before"
    // (6), NUL (1), "after " (6), the three-byte cup sign and the literal's own closing NUL.
    const std::string text("before\0after \xE2\x98\x95", 17);
    db.run("INSERT INTO t VALUES (?)", {SQLValue::text(text)});
    db.run("INSERT INTO t VALUES (?)", {SQLValue::text("")});
    // length() on a text stops at the first NUL, so the cast to BLOB is what makes it count all
    // the bytes.
    SQLiteStatement statement(db, "SELECT a, length(CAST(a AS BLOB)) FROM t ORDER BY rowid");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), text);
    EXPECT_EQ(statement.integer(1), 17);
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "");  // empty, not absent
}

TEST_F(SQLiteDatabaseTest, ChangesCountsRowsOfTheLastWrite) {
    db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3);");
    // Of 1, 2 and 3, two values are at least 2, so the count is 2. The DELETE below matches
    // nothing and must bring it to 0, not leave the old count.
    db.run("UPDATE t SET a = a + 1 WHERE a >= ?", {SQLValue::integer(2)});
    EXPECT_EQ(db.changes(), 2);
    db.run("DELETE FROM t WHERE a = 99");
    EXPECT_EQ(db.changes(), 0);
}

TEST_F(SQLiteDatabaseTest, FailuresCarryCodeAndMessage) {
    db.exec("CREATE TABLE t(a NOT NULL CHECK(a > 0))");
    // Runs the call and returns the error it threw. ADD_FAILURE is used because FAIL returns
    // without a value, which a lambda with a result can't do; the placeholder error only satisfies
    // the return type.
    auto codeOf = [](auto&& call) -> MemoryStoreError {
        try {
            call();
        } catch (const MemoryStoreError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return MemoryStoreError::notFound("");
    };
    // A text that holds no statement prepares to nothing, which is a failure with code 0.
    for (const char* empty : {"", "   \n\t", "-- only a comment", "/* block */"}) {
        auto error = codeOf([&] { SQLiteStatement statement(db, empty); });
        EXPECT_EQ(error.sqliteCode(), 0) << empty;
    }
    auto syntax = codeOf([&] { SQLiteStatement statement(db, "SELEKT 1"); });
    EXPECT_EQ(syntax.sqliteCode(), 1);
    EXPECT_NE(syntax.as<MemoryStoreError::SQLite>()->message.find("syntax error"), std::string::npos);

    // -1 breaks the CHECK (a > 0) while stepping, so this failure comes from running the
    // statement, unlike the syntax error above, which comes from preparing it.
    auto constraint = codeOf([&] { db.run("INSERT INTO t VALUES (?)", {SQLValue::integer(-1)}); });
    EXPECT_EQ(constraint.sqliteCode(), 19);
    EXPECT_NE(constraint.errorDescription().find("CHECK constraint failed"), std::string::npos);

    // exec reports the text that sqlite3_exec handed back.
    auto missing = codeOf([&] { db.exec("INSERT INTO nowhere VALUES (1)"); });
    EXPECT_EQ(missing, MemoryStoreError::sqlite(1, "no such table: nowhere"));

    // The statement has one parameter, so the second value has no place to go and SQLite reports
    // an index out of range.
    auto range = codeOf([&] {
        SQLiteStatement statement(db, "SELECT ?");
        statement.bind({SQLValue::integer(1), SQLValue::integer(2)});
    });
    EXPECT_EQ(range.sqliteCode(), 25);
}

TEST(SQLiteDatabaseOpenTest, UnopenablePathFailsWithCantOpen) {
    ScratchFolder folder;
    try {
        // SQLite creates a missing file but not a missing folder, so opening fails in the
        // constructor.
        SQLiteDatabase db((folder / "missing" / "t.sqlite").string());
        FAIL() << "opened";
    } catch (const MemoryStoreError& error) {
        EXPECT_EQ(error, MemoryStoreError::sqlite(14, "unable to open database file"));
    }
}

TEST(SQLiteDatabaseBusyTest, WriteFailsWithBusyWhileAnotherProcessHoldsTheWriteLock) {
    ScratchFolder folder;
    const auto path = folder / "t.sqlite";
    {
        // The inner scope closes this connection before the other process starts. Write-ahead
        // logging is recorded in the file, so connections opened later use it too.
        SQLiteDatabase setUp(path.string());
        setUp.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(a);");
    }
    // Returns only once the other process has reported its lock, so the attempt below can't get in
    // first.
    WriteLockHolder holder(path);
    SQLiteDatabase db(path.string());
    db.exec("PRAGMA busy_timeout = 50;");
    const auto started = std::chrono::steady_clock::now();
    try {
        // IMMEDIATE asks for the write lock at once; a plain BEGIN would put that off until the
        // first write and succeed here.
        db.exec("BEGIN IMMEDIATE");
        FAIL() << "took the write lock";
    } catch (const MemoryStoreError& error) {
        EXPECT_EQ(error, MemoryStoreError::sqlite(5, "database is locked"));
    }
    // Shows that the call waited for its 50 ms timeout instead of failing at once, with 10 ms of
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
    // Reading still works beside the writer under the write-ahead log.
    EXPECT_EQ(testing::queryInteger(db, "SELECT count(*) FROM t"), 0);
    // Waits for the other process to end, so its transaction is over before the next write begins.
    holder.release();
    db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT;");
}

}  // namespace
}  // namespace orvek::memory
