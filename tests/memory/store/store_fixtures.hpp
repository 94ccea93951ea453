#pragma once
// Small fixtures for the store's tests: a private scratch folder (the shared temporary folder), SQL read-backs over a plain connection,
// and a second process (python3's sqlite3 module) that holds the database's write lock.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/store/sqlite_database.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace orvek::memory::testing {

// A private folder for one test, removed with everything in it.
using ScratchFolder = orvek::testing::TempDir;

// Every row's first column, as text ("" for NULL).
inline std::vector<std::string> queryTexts(SQLiteDatabase& db, const std::string& sql) {
    std::vector<std::string> out;
    SQLiteStatement statement(db, sql);
    while (statement.step()) out.push_back(statement.text(0).value_or(""));
    return out;
}

inline std::int64_t queryInteger(SQLiteDatabase& db, const std::string& sql) {
    SQLiteStatement statement(db, sql);
    if (!statement.step()) throw std::runtime_error("no row for " + sql);
    return statement.integer(0).value_or(0);
}

// A python3 process that holds "BEGIN IMMEDIATE" on a database until it is released or ends.
class WriteLockHolder {
   public:
    explicit WriteLockHolder(const std::filesystem::path& database) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script =
            "import sqlite3, sys\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN IMMEDIATE')\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n"
            "c.execute('ROLLBACK')\n";
        std::string path = database.string();
        std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()), path.data(), nullptr};
        int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start python3");
        }
        if (!waitForLine("locked")) throw std::runtime_error("python3 did not take the write lock");
    }
    ~WriteLockHolder() {
        release();
        if (output_ >= 0) ::close(output_);
    }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    // Ends the transaction and waits for the process to end.
    void release() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

   private:
    bool waitForLine(const std::string& expected) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.find(expected + "\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{output_, POLLIN, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[256];
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

}  // namespace orvek::memory::testing
