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
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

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
