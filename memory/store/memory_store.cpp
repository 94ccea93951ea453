#include "memory/store/memory_store.hpp"

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/owned_paths.hpp"

namespace orvek::memory {

namespace fs = std::filesystem;

namespace {

// The schema, one statement per entry, grouped by the version step that introduced it.

constexpr std::string_view createMemoryTable =
    "CREATE TABLE IF NOT EXISTS memory(id TEXT PRIMARY KEY, "
    "kind TEXT CHECK(kind IN ('fact','preference','site-note','task-context')), "
    "text TEXT NOT NULL CHECK(length(text)<=500), key TEXT, "
    "scope TEXT CHECK(scope IN ('global','space','site')), space_id TEXT, site_key TEXT, "
    "agent_id TEXT NOT NULL, session_id TEXT, tab_url TEXT, reason TEXT, confidence REAL DEFAULT 0.7, "
    "pinned INTEGER DEFAULT 0, created_at REAL NOT NULL, updated_at REAL NOT NULL, last_used_at REAL, "
    "expires_at REAL, deleted_at REAL, supersedes TEXT);";

// The memory table here has no origin columns, because a new database also runs the version 3 to 4
// step, which adds them. Adding them here as well would make that ALTER TABLE fail on a duplicate
// column.
constexpr std::string_view baseStatements[] = {
    createMemoryTable,
    "CREATE TABLE IF NOT EXISTS site_policy(site_key TEXT PRIMARY KEY, may_remember INTEGER NOT NULL DEFAULT 1);",
    "CREATE TABLE IF NOT EXISTS memory_event(id INTEGER PRIMARY KEY, memory_id TEXT, kind TEXT, at REAL, "
    "actor TEXT, detail TEXT);",
    "CREATE INDEX IF NOT EXISTS memory_key_idx ON memory(scope, key);",
    "CREATE INDEX IF NOT EXISTS memory_site_idx ON memory(site_key);",
    "CREATE INDEX IF NOT EXISTS memory_updated_idx ON memory(updated_at);",
};

// The index stores no copy of the texts; it refers to memory rows by rowid, and the triggers keep
// it in step. FTS5 removes an entry correctly only when the 'delete' command is given the old text
// and key, so the update trigger deletes with the old values before inserting the new. Changes to
// other columns leave the index alone.
constexpr std::string_view searchStatements[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(text, key, content='memory', content_rowid='rowid');",
    "CREATE TRIGGER IF NOT EXISTS memory_ai AFTER INSERT ON memory BEGIN INSERT INTO memory_fts(rowid, text, key) "
    "VALUES (new.rowid, new.text, new.key); END;",
    "CREATE TRIGGER IF NOT EXISTS memory_ad AFTER DELETE ON memory BEGIN INSERT INTO memory_fts(memory_fts, rowid, "
    "text, key) VALUES ('delete', old.rowid, old.text, old.key); END;",
    "CREATE TRIGGER IF NOT EXISTS memory_au AFTER UPDATE OF text, key ON memory BEGIN INSERT INTO "
    "memory_fts(memory_fts, rowid, text, key) VALUES ('delete', old.rowid, old.text, old.key); INSERT INTO "
    "memory_fts(rowid, text, key) VALUES (new.rowid, new.text, new.key); END;",
};

// Version 1 kept its search index in another form: drop it, recreate it and refill it from the memories.
constexpr std::string_view dropOldSearchStatements[] = {
    "DROP TRIGGER IF EXISTS memory_ai;",
    "DROP TRIGGER IF EXISTS memory_ad;",
    "DROP TRIGGER IF EXISTS memory_au;",
    "DROP TABLE IF EXISTS memory_fts;",
};
// The triggers see only later changes, so rows already in the memory table have to be indexed by
// this command.
constexpr std::string_view rebuildSearchStatement = "INSERT INTO memory_fts(memory_fts) VALUES('rebuild');";

// The words allowed in the operation column are the ones rawValue gives for
// PendingMemoryWrite::Operation; a new operation needs both changed.
constexpr std::string_view version2To3Statements[] = {
    "CREATE TABLE IF NOT EXISTS memory_setting(key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS memory_pending(id TEXT PRIMARY KEY, operation TEXT NOT NULL "
    "CHECK(operation IN ('add','update')), target_id TEXT, draft TEXT NOT NULL, agent_id TEXT NOT NULL, "
    "created_at REAL NOT NULL);",
};

// ADD COLUMN has no IF NOT EXISTS form, so this group can run only once per database; the version
// number sees to that. The UPDATE and the index come after the columns they use.
constexpr std::string_view version3To4Statements[] = {
    "ALTER TABLE memory ADD COLUMN origin_space_id TEXT;",
    "ALTER TABLE memory ADD COLUMN origin_space_name TEXT;",
    "ALTER TABLE memory ADD COLUMN origin_profile_id TEXT;",
    "ALTER TABLE memory ADD COLUMN origin_profile_name TEXT;",
    "ALTER TABLE memory ADD COLUMN origin_site TEXT;",
    "UPDATE memory SET origin_space_id = space_id WHERE space_id IS NOT NULL AND origin_space_id IS NULL;",
    "CREATE INDEX IF NOT EXISTS memory_origin_idx ON memory(origin_profile_id, origin_space_id);",
    "CREATE TABLE IF NOT EXISTS memory_space(space_id TEXT PRIMARY KEY, space_name TEXT NOT NULL, "
    "profile_id TEXT, profile_name TEXT);",
};

// The primary key allows one site per Space.
constexpr std::string_view version4To5Statements[] = {
    "CREATE TABLE IF NOT EXISTS memory_space_site(space_id TEXT PRIMARY KEY, site TEXT NOT NULL, "
    "updated_at REAL NOT NULL);",
};

// Not part of any version step: forgetting, superseding and purging wipe a memory's journal details by its
// id, which without this index scans the whole journal. An extra index changes nothing for other readers
// and writers of the current version, so it is added to current databases too, without a version change.
constexpr std::string_view journalIndexStatement =
    "CREATE INDEX IF NOT EXISTS memory_event_memory_idx ON memory_event(memory_id);";

// The statements that bring a database from `version` to the current schema, in order.
std::vector<std::string_view> migrationStatements(std::int64_t version) {
    std::vector<std::string_view> statements;
    // Copies only views; they stay valid after the return because they refer to string literals.
    auto append = [&statements](const auto& group) { statements.insert(statements.end(), std::begin(group), std::end(group)); };
    // A new database file reports version 0, so this branch also serves first-time creation.
    if (version <= 0) {
        append(baseStatements);
        append(searchStatements);
    } else if (version == 1) {
        append(dropOldSearchStatements);
        append(searchStatements);
        statements.push_back(rebuildSearchStatement);
    }
    // These tests are not exclusive, so the later steps add up. Version 3 gets the last two
    // groups, version 1 gets the search rebuild and then all three, and version 5 gets nothing.
    if (version <= 2) append(version2To3Statements);
    if (version <= 3) append(version3To4Statements);
    if (version <= 4) append(version4To5Statements);
    return statements;
}

double systemNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void throwFileSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates each missing folder of the chain, level by level, with owner-only permissions. Folders that
// exist already are left as they are.
void createFolderChain(const fs::path& folder) {
    // A bare file name has an empty parent path, and there is no folder to make.
    if (folder.empty()) return;
    fs::path current;
    for (const auto& part : folder) {
        // For "/data/orvek" the path grows from "/" to "/data" to "/data/orvek".
        current /= part;
        // Tries to create and then reads the result, without testing for existence first, so a
        // folder that another process makes in the meantime counts as already there.
        const int made = platform::makeFolder(current, 0700);
        if (made == 0) {
            // The umask may have narrowed the mode further; the folder is ours, so say exactly what it is.
            if (int error = platform::setPermissions(current, 0700); error != 0) {
                throwFileSystemError("cannot set folder permissions", current, error);
            }
        } else if (made != EEXIST) {
            throwFileSystemError("cannot create folder", current, made);
        }
    }
}

}  // namespace

MemoryStore::MemoryStore(fs::path databaseURL) : MemoryStore(std::move(databaseURL), OpenOptions{}) {}

MemoryStore::MemoryStore(fs::path databaseURL, OpenOptions options)
    : databaseURL_(std::move(databaseURL)), options_(std::move(options)), now_(systemNow) {
    prepareFile();
    db_ = std::make_unique<SQLiteDatabase>(databaseURL_.string());
    // Set before the other statements, so that each of them already waits for a lock up to this
    // timeout.
    db_->exec("PRAGMA busy_timeout = " + std::to_string(options_.busyTimeout.count()) + ";");
    withBusyRetries([this] { db_->exec("PRAGMA journal_mode = WAL;"); });
    db_->exec("PRAGMA synchronous = NORMAL;");
    // No other thread can reach the store yet; the lock is taken because migrate and its helpers
    // demand proof that it is held.
    auto held = hold();
    migrate(held);
}

MemoryStore::~MemoryStore() = default;

void MemoryStore::prepareFile() const {
    const fs::path& path = databaseURL_;
    createFolderChain(path.parent_path());

    // Creating the file here, before SQLite opens it, gives it mode 0600 from the start. EEXIST is
    // the normal case of a database that is already there. Code 14 is SQLite's own "cannot open"
    // result, so callers see the failure as an opening error.
    if (const int error = platform::createFileExclusively(path, 0600); error != 0 && error != EEXIST) {
        throw MemoryStoreError::sqlite(14, "unable to create " + path.string() + ": " +
                                               std::generic_category().message(error));
    }

    // The item itself, not what a symbolic link points at: SQLite must open a plain file that we own.
    int statusError = 0;
    std::optional<platform::LinkStatus> status = platform::linkStatus(path, &statusError);
    if (!status) throwFileSystemError("cannot read the database file's status", path, statusError);
    if (status->kind != platform::LinkKind::regular) {
        throw MemoryStoreError::sqlite(14, path.string() + " is not a regular file");
    }
    // Applies to existing files too: a database found with mode 0644 is narrowed to 0600.
    if (int error = platform::setPermissions(path, 0600); error != 0) {
        throwFileSystemError("cannot set the database file's permissions", path, error);
    }
}

// Runs the attempt until it succeeds, fails for another reason or runs out of retries. The attempt
// starts from the beginning each time, so it must leave nothing half done when it throws.
template <typename Attempt>
void MemoryStore::withBusyRetries(Attempt&& attempt) {
    auto pauseFor = firstBusyPause;
    // Makes at most 41 attempts. The pauses grow from 8.5 ms to 8.5 + 39 * 3.5 = 145 ms, about
    // 3.07 s in total, on top of any time SQLite waits inside an attempt.
    for (int retry = 0;; ++retry) {
        try {
            attempt();
            return;
        } catch (const MemoryStoreError& error) {
            auto code = error.sqliteCode();
            // SQLite's codes 5 and 6 mean that the database is busy or a table is locked, which
            // may pass; other errors would only repeat.
            const bool busy = code && (*code == 5 || *code == 6);
            if (!busy || retry >= busyRetries) throw;
        }
        if (options_.pause) {
            options_.pause(pauseFor);
        } else {
            std::this_thread::sleep_for(pauseFor);
        }
        pauseFor += busyPauseStep;
    }
}

void MemoryStore::migrate(const Held& held) {
    // The retry wraps the whole transaction, so each attempt begins after the rollback of the last
    // one and reads the version afresh. If another process has finished the migration meanwhile,
    // the new attempt finds nothing left to upgrade.
    withBusyRetries([this, &held] { inWriteTransaction(held, [this, &held] { runMigration(held); }); });
}

void MemoryStore::runMigration(const Held&) {
    std::int64_t version = 0;
    {
        // Read inside the write transaction, so no other process can change the version between
        // this and the statements below. The inner block destroys the statement before the schema
        // is altered.
        SQLiteStatement statement(*db_, "PRAGMA user_version;");
        if (statement.step()) version = statement.integer(0).value_or(0);
    }
    // A newer database is left exactly as it is.
    if (version > schemaVersion) return;
    if (version < schemaVersion) {
        for (std::string_view sql : migrationStatements(version)) db_->exec(std::string(sql));
        db_->exec("PRAGMA user_version = " + std::to_string(schemaVersion) + ";");
    }
    db_->exec(std::string(journalIndexStatement));
}

void MemoryStore::setNow(Clock clock) {
    auto held = hold();
    // An empty clock restores the system time, so now_ always holds something callable.
    now_ = clock ? std::move(clock) : Clock(systemNow);
}

double MemoryStore::now() const {
    auto held = hold();
    // Uses the private overload because the mutex is not recursive; code that already holds the
    // lock must call that one directly. The clock itself runs under the lock, so it must not call
    // a store operation that takes it.
    return now(held);
}

std::string MemoryStore::journalMode() const {
    auto held = hold();
    try {
        SQLiteStatement statement(*db_, "PRAGMA journal_mode;");
        if (!statement.step()) return "unknown";
        return statement.text(0).value_or("unknown");
    } catch (const MemoryStoreError&) {
        return "unknown";
    }
}

}  // namespace orvek::memory
