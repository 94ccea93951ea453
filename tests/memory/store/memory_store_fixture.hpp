#pragma once
// A store on a real file in a scratch folder with a clock the test sets, drafts with plain defaults, a
// second connection for reading the file back, the sqlite3 command as another writer, and a statement
// counter over every connection of this process.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "memory/store/memory_store.hpp"
#include "tests/memory/store/store_fixtures.hpp"

extern char** environ;

namespace orvek::memory::testing {

inline MemoryEntryDraft draft(std::string text, MemoryScope scope = MemoryScope::global) {
    MemoryEntryDraft d;
    d.kind = MemoryKind::fact;
    d.text = std::move(text);
    d.scope = scope;
    d.agentID = "agent-1";
    d.confidence = 0.7;
    return d;
}

// Runs the sqlite3 command on a database with the SQL on its command line; the exit status.
inline int runSQLiteCommand(const std::filesystem::path& database, const std::string& sql) {
    std::string path = database.string();
    std::string text = sql;
    std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), path.data(), text.data(),
                               nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StoreTest : public ::testing::Test {
   protected:
    StoreTest() : path_(folder_ / "orvek" / "memory.sqlite") { reopen(); }

    // Opens the store again on the same file, with the test's clock.
    void reopen() {
        store_.reset();
        store_ = std::make_unique<MemoryStore>(path_);
        store_->setNow([this] { return clock_.load(); });
    }

    MemoryStore& store() { return *store_; }
    const std::filesystem::path& path() const { return path_; }
    void setClock(double seconds) { clock_ = seconds; }
    double clock() const { return clock_; }

    // A plain connection on the store's file, for reading back what the store wrote.
    SQLiteDatabase& raw() {
        if (!raw_) raw_ = std::make_unique<SQLiteDatabase>(path_.string());
        return *raw_;
    }

    // The journal as "kind memory actor detail" lines, oldest first ("-" for NULL).
    std::vector<std::string> journal() {
        return queryTexts(raw(),
                          "SELECT kind || ' ' || ifnull(memory_id, '-') || ' ' || ifnull(actor, '-') || ' ' || "
                          "ifnull(detail, '-') FROM memory_event ORDER BY id");
    }

   private:
    ScratchFolder folder_;
    std::filesystem::path path_;
    std::atomic<double> clock_{1'700'000'000.25};
    std::unique_ptr<MemoryStore> store_;
    std::unique_ptr<SQLiteDatabase> raw_;
};

// Counts the statements that run on every connection opened while it lives, and keeps their SQL as
// written (parameters unexpanded).
class StatementCounter {
   public:
    StatementCounter() {
        active() = this;
        ::sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~StatementCounter() {
        ::sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        active() = nullptr;
    }
    StatementCounter(const StatementCounter&) = delete;
    StatementCounter& operator=(const StatementCounter&) = delete;

    // The statements seen so far whose SQL holds `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> found;
        for (const auto& sql : statements_) {
            if (sql.find(needle) != std::string::npos) found.push_back(sql);
        }
        return found;
    }
    void clear() { statements_.clear(); }

   private:
    static StatementCounter*& active() {
        static StatementCounter* counter = nullptr;
        return counter;
    }
    static int install(sqlite3* db, char**, const void*) {
        ::sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &trace, nullptr);
        return SQLITE_OK;
    }
    static int trace(unsigned, void*, void* statement, void*) {
        if (auto* counter = active()) {
            if (const char* sql = ::sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) {
                counter->statements_.emplace_back(sql);
            }
        }
        return 0;
    }

    std::vector<std::string> statements_;
};

}  // namespace orvek::memory::testing
