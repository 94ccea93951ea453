// The database file is shared with another process (the host app's own store). These tests run real
// second processes against one file: our own store in forked children, python3's sqlite3 module as the
// other writer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/memory/store/memory_store_fixture.hpp"

namespace orvek::memory {
namespace {

using namespace std::chrono_literals;
using testing::draft;
using testing::queryInteger;
using testing::queryTexts;
using testing::ScratchFolder;
using testing::WriteLockHolder;

MemoryEntryDraft keyedDraft(const std::string& text) {
    auto d = draft(text, MemoryScope::space);
    d.spaceID = "S";
    d.key = "favourite-drink";
    return d;
}

bool readByte(int fd) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void writeByte(int fd) {
    const char byte = 'x';
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

TEST(WritesConcurrencyTest, SameKeyAddedByTwoProcessesAtOnceLeavesOneLiveHolder) {
    ScratchFolder folder;
    const auto path = folder / "memory.sqlite";
    { MemoryStore create(path); }

    constexpr int processes = 4;
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child opens a store of its own, says it is ready, and adds when told to.
            int status = 1;
            try {
                MemoryStore store(path);
                writeByte(ready[1]);
                if (readByte(go[0])) {
                    store.add(keyedDraft("drink " + std::to_string(i)));
                    status = 0;
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "child %d: %s\n", i, error.what());
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (int i = 0; i < processes; ++i) ASSERT_TRUE(readByte(ready[0]));
    for (int i = 0; i < processes; ++i) writeByte(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's add failed";
    }
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    SQLiteDatabase db(path.string());
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(*) FROM memory WHERE key = 'favourite-drink'"), processes);
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(*) FROM memory WHERE key = 'favourite-drink' AND deleted_at IS NULL"), 1);
    // Each add superseded the one before it: one chain, every older memory named by exactly one successor.
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(DISTINCT supersedes) FROM memory WHERE supersedes IS NOT NULL"),
              processes - 1);
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(*) FROM memory_event WHERE kind = 'superseded'"), processes - 1);
}

TEST(WritesConcurrencyTest, AWriterHoldingTheLockBrieflyDelaysAWriteWithoutFailingIt) {
    ScratchFolder folder;
    const auto path = folder / "memory.sqlite";
    MemoryStore store(path);

    WriteLockHolder holder(path);
    const auto started = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);  // how long the other process keeps its transaction
        holder.release();
    });
    const auto entry = store.add(draft("written once the other process is done"));
    const auto waited = std::chrono::steady_clock::now() - started;
    releaser.join();

    EXPECT_GE(waited, 250ms);
    EXPECT_EQ(store.get(entry.id)->text, "written once the other process is done");
}

TEST(WritesConcurrencyTest, AWriterHoldingTheLockPastTheBusyTimeoutFailsTheWriteCleanly) {
    ScratchFolder folder;
    const auto path = folder / "memory.sqlite";
    MemoryStore::OpenOptions options;
    options.busyTimeout = 200ms;
    MemoryStore store(path, options);

    WriteLockHolder holder(path);
    const auto started = std::chrono::steady_clock::now();
    try {
        store.add(draft("never written"));
        ADD_FAILURE() << "no error";
    } catch (const MemoryStoreError& error) {
        EXPECT_EQ(error.sqliteCode(), 5) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms + 200ms * 10);  // no retries beyond the timeout
    holder.release();
    EXPECT_EQ(store.list(10, true).size(), 0u);
    EXPECT_EQ(store.add(draft("written later")).text, "written later");
}

// The host app may call one store from several threads; its lock makes each operation whole, so threads
// that upsert one key and read at the same time leave one chain of superseded memories and one live one.
TEST(WritesConcurrencyTest, ThreadsSharingOneStoreLeaveOneLiveHolder) {
    ScratchFolder folder;
    MemoryStore store(folder / "memory.sqlite");
    constexpr int threads = 4;
    constexpr int addsPerThread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&store, t] {
            for (int i = 0; i < addsPerThread; ++i) {
                store.add(keyedDraft("drink " + std::to_string(t) + " " + std::to_string(i)));
                const auto found = store.searchResult("drink", std::nullopt, "S", std::nullopt, 200, false);
                EXPECT_EQ(found.entries.size(), 1u);  // never none, never two
                EXPECT_FALSE(store.list(10, false).empty());
            }
        });
    }
    for (auto& worker : workers) worker.join();

    SQLiteDatabase db((folder / "memory.sqlite").string());
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(*) FROM memory WHERE deleted_at IS NULL"), 1);
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(DISTINCT supersedes) FROM memory"), threads * addsPerThread - 1);
    EXPECT_EQ(queryInteger(db, "SELECT COUNT(*) FROM memory_event WHERE kind = 'superseded'"), threads * addsPerThread - 1);
}

// The other process flips two memories between two states, each in one transaction:
//   joined: m1 "alpha beta", m2 forgotten     -> the strict search finds m1
//   split:  m1 "alpha", m2 "beta", both live  -> strict finds nothing, any-word finds both
// A search whose two statements saw different states would report a fallback that found "alpha beta".
TEST(WritesConcurrencyTest, ASearchSeesOneSnapshotWhileTheOtherProcessWrites) {
    ScratchFolder folder;
    const auto path = folder / "memory.sqlite";
    MemoryStore store(path);
    const auto m1 = store.add(draft("alpha beta"));
    const auto m2 = store.add(draft("beta"));
    store.forget(m2.id, std::nullopt);

    const std::string script =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
        "m1, m2, flips = sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
        "print('ready', flush=True)\n"
        "for n in range(flips):\n"
        "    c.execute('BEGIN IMMEDIATE')\n"
        "    if n % 2 == 0:\n"
        "        c.execute(\"UPDATE memory SET text = 'alpha' WHERE id = ?\", (m1,))\n"
        "        c.execute('UPDATE memory SET deleted_at = NULL WHERE id = ?', (m2,))\n"
        "    else:\n"
        "        c.execute(\"UPDATE memory SET text = 'alpha beta' WHERE id = ?\", (m1,))\n"
        "        c.execute('UPDATE memory SET deleted_at = 1 WHERE id = ?', (m2,))\n"
        "    c.execute('COMMIT')\n";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string pathText = path.string();
    std::string id1 = m1.id;
    std::string id2 = m2.id;
    std::string flips = "4000";
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                               pathText.data(), id1.data(), id2.data(), flips.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[16];
    // "ready"; the pipe stays open until the writer ends, so that no late write of its own can break it.
    ASSERT_GT(::read(out[0], buffer, sizeof buffer), 0);

    int searches = 0;
    int fallbacks = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const auto result = store.searchResult("alpha beta", std::nullopt, std::nullopt, std::nullopt, 10, false);
        ++searches;
        if (result.matchedSomeWordsOnly) {
            ++fallbacks;
            ASSERT_EQ(result.entries.size(), 2u) << "after " << searches << " searches";
            for (const auto& entry : result.entries) ASSERT_NE(entry.text, "alpha beta");
        } else {
            ASSERT_EQ(result.entries.size(), 1u);
            EXPECT_EQ(result.entries[0].text, "alpha beta");
        }
    }
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(searches, 0);
    RecordProperty("searches", searches);
    RecordProperty("fallbacks", fallbacks);
}

}  // namespace
}  // namespace orvek::memory
