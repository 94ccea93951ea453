#pragma once
// The memory store: one SQLite connection to the memory database file, and one lock that serializes every
// operation on it. Opening creates the folder and the file with owner-only permissions, sets the pragmas
// and migrates the schema to the current version.
//
// The store's operations live in several source files of this one class (opening and schema here, search,
// writes, settings and so on beside it). Every public operation that touches the database takes the lock
// for its whole call; private helpers take the held lock as their first parameter (`const Held&`), so that
// a helper can only be called with the lock held and no public operation is ever re-entered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "memory/store/memory_entry.hpp"
#include "memory/store/memory_records.hpp"
#include "memory/store/memory_search_result.hpp"
#include "memory/store/memory_store_error.hpp"
#include "memory/store/sqlite_database.hpp"

namespace orvek::memory {

class MemoryStore {
   public:
    // The clock of the store: seconds since 1970 (UTC), with a fraction.
    using Clock = std::function<double()>;

    // Time constants of opening. Tests shorten them; the defaults are what the programs use.
    struct OpenOptions {
        // SQLite's busy timeout on the connection, applied inside each attempt.
        std::chrono::milliseconds busyTimeout{2000};
        // Pauses the calling thread between busy retries; empty means sleeping for the given time.
        std::function<void(std::chrono::microseconds)> pause;
    };

    static constexpr int maxTextLength = 500;
    static constexpr int schemaVersion = 5;
    // The busy rule of opening: up to 40 retries, the first after 8.5 ms, each next one 3.5 ms later.
    static constexpr int busyRetries = 40;
    static constexpr std::chrono::microseconds firstBusyPause{8500};
    static constexpr std::chrono::microseconds busyPauseStep{3500};

    // Throws MemoryStoreError, or std::filesystem::filesystem_error for a folder that cannot be made or a
    // path whose status or permissions cannot be read or set.
    explicit MemoryStore(std::filesystem::path databaseURL);
    MemoryStore(std::filesystem::path databaseURL, OpenOptions options);
    ~MemoryStore();
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    // "orvek/memory.sqlite" under the per-user data folder.
    static std::filesystem::path defaultDatabaseURL();

    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    // The clock every operation reads once per call. Replacing it takes the lock.
    void setNow(Clock clock);
    double now() const;

    // The connection's journal mode ("wal" normally); "unknown" on any failure. For diagnostics.
    std::string journalMode() const;

    // --- Search (memory_store_search.cpp) ---
    // Ranked full-text search over live, unexpired memories, falling back from all words to any word when
    // the strict query finds nothing. `spaceID` keeps that Space's memories and those of no Space; without
    // it only memories of no Space remain, unless `includeAllSpaces`. `siteKey` keeps that site's memories
    // and those of no site. `limit` is held to 1...200. A query with no words lists instead.
    MemorySearchResult searchResult(std::string_view query, std::optional<MemoryScope> scope,
                                    const std::optional<std::string>& spaceID, const std::optional<std::string>& siteKey,
                                    std::int64_t limit, bool includeAllSpaces);
    std::vector<MemoryEntry> search(std::string_view query, std::optional<MemoryScope> scope,
                                    const std::optional<std::string>& spaceID, const std::optional<std::string>& siteKey,
                                    std::int64_t limit, bool includeAllSpaces);
    // Newest change first, `limit` held to 1...10000; without `includeDeleted` only live, unexpired memories.
    std::vector<MemoryEntry> list(std::int64_t limit, bool includeDeleted);

    // --- Writes and the journal (memory_store_writes.cpp) ---
    // Validates, then stores the draft; a live memory with the same non-empty key, scope, Space and site is
    // superseded (forgotten, and named by the new entry's `supersedes`).
    MemoryEntry add(const MemoryEntryDraft& draft);
    // Forgotten and expired memories included.
    std::optional<MemoryEntry> get(const std::string& id);
    // Replaces the text of a live memory; the earlier text is kept in the journal until the memory is
    // forgotten. Throws notFound for a missing or forgotten memory.
    void update(const std::string& id, const std::string& text, const std::optional<std::string>& actor);
    // Soft-deletes; forgetting a forgotten memory does nothing.
    void forget(const std::string& id, const std::optional<std::string>& actor);
    // Undoes a forget, unless another live memory now holds its key (keyConflict).
    void restore(const std::string& id, const std::optional<std::string>& actor);
    void setPinned(const std::string& id, bool pinned, const std::optional<std::string>& actor);
    // Records that memories were used; ids that do not exist are ignored.
    void touch(const std::string& id);
    void touch(const std::vector<std::string>& ids);
    // Deletes for good every memory whose expiry has come, forgotten or not; returns how many.
    std::int64_t purgeExpired(const std::optional<std::string>& actor);
    // Wipes the earlier texts kept in "updated" events older than `before`; returns how many.
    std::int64_t clearPreviousTexts(double before);
    // With a memory id, that memory's events oldest first; without, all events newest first.
    std::vector<MemoryEvent> events(const std::optional<std::string>& memoryID, std::int64_t limit);
    // The events after a known one, oldest first, so that a reader can follow the journal.
    std::vector<MemoryEvent> eventsAfter(std::int64_t id, std::int64_t limit);
    // 0 for an empty journal.
    std::int64_t latestEventID();
    // Every memory whose text was changed, with the actors who changed it.
    std::map<std::string, std::set<std::string>> updateActors();

    // The checks a draft or a new text must pass before anything is written; they need no lock.
    static void validate(const MemoryEntryDraft& draft);
    static void validate(std::string_view text);

    // --- Settings, site policy and Spaces (memory_store_settings.cpp) ---
    MemorySettings settings();
    void saveSettings(const MemorySettings& settings, const std::optional<std::string>& actor);
    // Whether memories may be kept for a site (any text that makes a site key; true when it makes none).
    bool mayRemember(std::string_view siteKey);
    // Stores the policy under the text's site key; invalidDraft when the text has no host.
    void setSitePolicy(std::string_view siteKey, bool mayRemember, const std::optional<std::string>& actor);
    // Every site with a policy or live memories, by site key.
    std::vector<SitePolicy> sites();
    // The mirrored Spaces, by name and then id.
    std::vector<MemorySpaceInfo> spaces();
    std::optional<MemorySpaceInfo> space(const std::string& id);
    // Replaces the mirror with the host app's list (a later duplicate id wins); writes nothing when the
    // mirror already holds exactly these Spaces.
    void syncSpaces(const std::vector<MemorySpaceInfo>& spaces);
    std::optional<std::string> promptSite(const std::string& spaceID);
    // An absent or empty site removes the Space's prompt site.
    void setPromptSite(const std::optional<std::string>& site, const std::string& spaceID);
    // Completes the provenance of memories made before names and profiles were recorded, once per
    // database; returns how many memories were completed.
    std::int64_t backfillOrigins(const std::vector<MemorySpaceInfo>& spaces);

    // --- Consent queue (memory_store_consent.cpp) ---
    // Validates the draft, cleans its tab address and queues it with a "staged" event. An update needs a live
    // target (notFound otherwise, with the target id or the empty text); an add's target id is kept as given.
    PendingMemoryWrite stage(const MemoryEntryDraft& draft, PendingMemoryWrite::Operation operation,
                             const std::optional<std::string>& targetID);
    // Every queued write, oldest first (writes staged at the same instant in staging order). Rows that
    // cannot be read back are skipped.
    std::vector<PendingMemoryWrite> pendingWrites();
    // Tests the queued write against the rules as they stand now and applies it, returning the memory as
    // stored. A write the rules now forbid leaves the queue with a "declined" event, and pendingDropped
    // reports why; any other failure leaves it queued.
    MemoryEntry approvePending(const std::string& id, const std::optional<std::string>& actor);
    // Removes a queued write with a "declined" event; notFound when it is not queued.
    void declinePending(const std::string& id, const std::optional<std::string>& actor);

   private:
    using Held = std::unique_lock<std::mutex>;

    // Takes the store lock for one public operation.
    Held hold() const { return Held(lock_); }
    // The clock, read with the lock held.
    double now(const Held&) const { return now_(); }

    // The write transaction of every multi-statement write: "BEGIN IMMEDIATE", the body, "COMMIT". When the
    // body or COMMIT fails, "ROLLBACK" runs (its own outcome ignored) and the first error is rethrown.
    template <typename Body>
    decltype(auto) inWriteTransaction(const Held& held, Body&& body);

    // Reads a memory row's columns (in `entryColumns` order); none when the row cannot form a memory.
    static const std::string_view entryColumns;
    std::vector<MemoryEntry> fetchAll(const Held& held, std::string_view sql, const std::vector<SQLValue>& params);
    static std::optional<MemoryEntry> entryFrom(const SQLiteStatement& row);
    // A text column, with any ill-formed UTF-8 the other process stored replaced.
    static std::optional<std::string> readText(const SQLiteStatement& row, int column);

    // The write operations' building blocks; each expects the lock held and a write transaction open.
    MemoryEntry insert(const Held& held, const MemoryEntryDraft& draft, double at);
    void replaceText(const Held& held, const std::string& id, const std::string& text, double at,
                     const std::optional<std::string>& actor);
    bool exists(const Held& held, const std::string& id);
    std::optional<MemoryEntry> fetch(const Held& held, const std::string& id);
    std::optional<std::string> liveKeyHolder(const Held& held, const std::string& key, MemoryScope scope,
                                             const std::optional<std::string>& spaceID,
                                             const std::optional<std::string>& siteKey);
    void appendEvent(const Held& held, const std::optional<std::string>& memoryID, std::string_view kind, double at,
                     const std::optional<std::string>& actor, const std::optional<std::string>& detail);
    std::vector<MemoryEvent> readEvents(const Held& held, std::string_view sql, const std::vector<SQLValue>& params);
    MemorySettings readSettings(const Held& held);
    bool readMayRemember(const Held& held, std::string_view siteKey);
    static std::vector<MemorySpaceInfo> readSpaceRows(SQLiteStatement& statement);
    std::vector<PendingMemoryWrite> fetchPending(const Held& held, std::string_view sql,
                                                 const std::vector<SQLValue>& params);
    // The first rule that forbids a queued write now, in the order writes off, target gone, restricted
    // site, opted-out site.
    std::optional<MemoryStoreError::DropReason> reasonToDrop(const Held& held, const PendingMemoryWrite& pending);

    void prepareFile() const;
    void migrate(const Held& held);
    void runMigration(const Held& held);
    template <typename Attempt>
    void withBusyRetries(Attempt&& attempt);

    std::filesystem::path databaseURL_;
    OpenOptions options_;
    std::unique_ptr<SQLiteDatabase> db_;
    mutable std::mutex lock_;
    Clock now_;
};

template <typename Body>
decltype(auto) MemoryStore::inWriteTransaction(const Held&, Body&& body) {
    db_->exec("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
            std::forward<Body>(body)();
            db_->exec("COMMIT");
        } else {
            auto result = std::forward<Body>(body)();
            db_->exec("COMMIT");
            return result;
        }
    } catch (...) {
        try {
            db_->exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

}  // namespace orvek::memory
