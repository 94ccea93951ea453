/*
 * Checks the run record by itself and the store that keeps it on disk: matching a live command
 * line, the JSON form, equality of sweep outcomes, file names and permissions, failed writes, and
 * which process counts as a living owner. Most of it works on the fixed record from sample, whose
 * pids are plain data and are not signalled here. The store tests write into a temporary folder,
 * then look at the file modes and the complete list of names, so that a leftover temporary file
 * shows up. Real processes are started only in the last test, from copies of sleep under chosen
 * names.
 */
#include "project/devserver/run_record.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"
#include "project/devserver/run_record_store.hpp"
#include "tests/project/devserver/process_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;
using testing::reap;
using testing::waitUntil;

// The fractions .25 and .5 are exact in binary, so the start times come back from JSON unchanged,
// and startedAt is a whole second because its text form keeps no fraction.
RunRecord sample(std::string spaceID = "space-1") {
    return RunRecord(std::move(spaceID), 4242, 4242, 1767225600.25, {"/usr/bin/npm", "run", "dev"}, "/home/u/site",
                     1767225700, 999, std::vector<ProcessIdentity>{{4243, 1767225600.5}});
}

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. It follows
// links, and returns 0 after a failed stat because the struct starts zeroed.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Names that begin with a dot are listed too, so hidden leftovers are seen. Sorting is needed
// because a directory has no fixed order, and a missing folder throws.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The live command line need not equal the recorded one: a program may be named without its
// folder, run through an interpreter, or rewrite its arguments into a single title.
TEST(RunRecord, ArgvMatches) {
    struct Case {
        std::vector<std::string> recorded, live;
        bool matches;
    };
    // With several recorded words, the live line must hold the program by path or bare name and
    // must end with the rest: "npm --silent run dev" fits, "npm run dev --host" does not. A record
    // of one word has no such ending to check, so "vite --port 5173" fits "/usr/bin/vite". Names
    // are compared whole, which rules out "npmx" and "vitest". An empty list on either side
    // matches nothing.
    const std::vector<Case> cases = {
        {{"/usr/local/bin/npm", "run", "dev"}, {"/usr/local/bin/npm", "run", "dev"}, true},
        {{"/usr/local/bin/npm", "run", "dev"}, {"npm", "run", "dev"}, true},
        {{"/usr/local/bin/npm", "run", "dev"}, {"node", "/usr/local/bin/npm", "run", "dev"}, true},
        {{"/usr/local/bin/npm", "run", "dev"}, {"npm", "run", "build"}, false},
        {{"/usr/local/bin/npm", "run", "dev"}, {"yarn", "run", "dev"}, false},
        {{"/usr/local/bin/npm", "run", "dev"}, {"npm run dev", "", ""}, true},  // one word, empty ones skipped
        {{"/usr/local/bin/npm", "run", "dev"}, {"npmx", "run", "dev"}, false},
        {{"/usr/local/bin/npm", "run", "dev"}, {"npm", "--silent", "run", "dev"}, true},  // words in between
        {{"/usr/local/bin/npm", "run", "dev"}, {"npm", "xrun", "dev"}, false},
        {{"/usr/local/bin/npm", "run", "dev"}, {"npm", "run", "dev", "--host"}, false},
        {{"/usr/bin/vite"}, {"vite"}, true},
        {{"/usr/bin/vite"}, {"vite", "--port", "5173"}, true},
        {{"/usr/bin/vite"}, {"vitest"}, false},
        // Every recorded word after the first keeps its place, an empty one too.
        {{"/usr/bin/node", "", "server.js"}, {"node", "server.js"}, false},
        {{"/usr/bin/node", "", ""}, {"node", "other.js"}, false},
        {{"/usr/bin/node", "", "server.js"}, {"/usr/bin/node", "", "server.js"}, true},
        {{}, {"vite"}, false},
        {{"/usr/bin/vite"}, {}, false},
    };
    for (const Case& c : cases) {
        RunRecord record = sample();
        record.argv = c.recorded;
        EXPECT_EQ(record.argvMatches(c.live), c.matches) << ::testing::PrintToString(c.recorded) << " / "
                                                         << ::testing::PrintToString(c.live);
    }
}

TEST(RunRecord, JSONFormAndDecoding) {
    RunRecord record = sample();
    EXPECT_EQ(record.version, 1);
    // Pins the exact text: keys in alphabetical order, slashes escaped, startedAt as UTC.
    // 1767225600 is midnight on 1 January 2026, so 1767225700 is 100 seconds later and prints as
    // 00:01:40.
    EXPECT_EQ(platform::writeJSON(*record.toJSON()),
              R"({"argv":["\/usr\/bin\/npm","run","dev"],"cwd":"\/home\/u\/site","leaderStart":1767225600.25,)"
              R"("members":[{"pid":4243,"startTime":1767225600.5}],"ownerPID":999,"pgid":4242,"pid":4242,)"
              R"("spaceID":"space-1","startedAt":"2026-01-01T00:01:40Z","version":1})");
    EXPECT_EQ(RunRecordStore::decode(*platform::writeJSON(*record.toJSON())), record);

    // Members are the one optional field. Unset, the key is left out when writing, and on reading
    // a missing key and a null both give an unset list.
    record.members.reset();
    const std::string withoutMembers = *platform::writeJSON(*record.toJSON());
    EXPECT_EQ(withoutMembers.find("members"), std::string::npos);
    EXPECT_EQ(RunRecordStore::decode(withoutMembers), record);
    platform::Json nullMembers = *record.toJSON();
    nullMembers["members"] = nullptr;
    EXPECT_EQ(RunRecordStore::decode(nullMembers.dump()), record);

    // Each of the other keys is required: without it the whole record decodes to nothing, and no
    // default is filled in.
    for (const char* key : {"version", "spaceID", "pid", "pgid", "leaderStart", "argv", "cwd", "startedAt", "ownerPID"}) {
        platform::Json missing = *record.toJSON();
        missing.erase(key);
        EXPECT_EQ(RunRecordStore::decode(missing.dump()), std::nullopt) << key;
    }
    platform::Json other = *record.toJSON();
    other["version"] = 2;
    EXPECT_EQ(RunRecordStore::decode(other.dump()), std::nullopt);
    other = *record.toJSON();
    // This member has a pid but no start time, and one incomplete member is enough to reject the
    // record.
    other["members"] = platform::Json::array({{{"pid", 1}}});
    EXPECT_EQ(RunRecordStore::decode(other.dump()), std::nullopt);
    for (const char* bad : {"", "not json", "[]", R"({"version":1})"}) EXPECT_EQ(RunRecordStore::decode(bad), std::nullopt);
}

// Equal, and hashed alike, by the case and the values that case has.
TEST(SweepOutcome, EqualityAndHashingByCaseAndValues) {
    using Kind = SweepOutcome::Kind;
    // The right-hand values also fill fields that their case does not use, such as group 7 and
    // pids 1 and 2 for a kept record. Equality has to ignore them, and so does the hash, since
    // equal values with different hashes would break an unordered set.
    const std::vector<std::pair<SweepOutcome, SweepOutcome>> same = {
        {SweepOutcome::keptOwnerAlive("a"), SweepOutcome{Kind::keptOwnerAlive, "a", 7, {1, 2}}},
        {SweepOutcome::discarded("a"), SweepOutcome{Kind::discarded, "a", 7, {}}},
        {SweepOutcome::stoppedGroup("a", 7), SweepOutcome{Kind::stoppedGroup, "a", 7, {3}}},
        {SweepOutcome::stoppedStragglers("a", {1, 2}), SweepOutcome{Kind::stoppedStragglers, "a", 9, {1, 2}}},
    };
    for (const auto& [made, built] : same) {
        EXPECT_EQ(made, built);
        EXPECT_EQ(std::hash<SweepOutcome>{}(made), std::hash<SweepOutcome>{}(built));
    }
    // Close neighbours on purpose: group 7 against the single straggler 7, no stragglers against
    // one, and the same case with another space or group.
    const std::vector<SweepOutcome> distinct = {
        SweepOutcome::keptOwnerAlive("a"),         SweepOutcome::discarded("a"),
        SweepOutcome::discarded("b"),              SweepOutcome::stoppedGroup("a", 7),
        SweepOutcome::stoppedGroup("a", 8),        SweepOutcome::stoppedStragglers("a", {7}),
        SweepOutcome::stoppedStragglers("a", {}),  SweepOutcome::stoppedStragglers("a", {7, 8}),
    };
    // Inserting drops duplicates, so the sizes agree only if no two of the values are equal.
    const std::unordered_set<SweepOutcome> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    // Runs over all ordered pairs, so equality is checked in both directions and for each value
    // with itself.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = 0; j < distinct.size(); ++j) EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " " << j;
    }
}

TEST(RunRecordStore, FileNames) {
    RunRecordStore store("/records", {}, 0.1);
    // A character that may not stand in a name becomes one underscore, counted by character and
    // not by byte: the four bytes of the emoji in "a…z" give "a_z". Dots and slashes are replaced
    // as well, so ".." turns into "__" and cannot lead out of the folder, and an empty ID still
    // gets a visible name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"space-1_A", "space-1_A.json"},
        {"a/b c.d", "a_b_c_d.json"},
        {"", "_.json"},
        {"..", "__.json"},
        {"\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.json"},  // letters of any script
        {"a\xF0\x9F\x98\x80z", "a_z.json"},
    };
    for (const auto& [spaceID, name] : cases) EXPECT_EQ(store.fileURL(spaceID), fs::path("/records") / name) << spaceID;
    // Built from one path, the store takes it as the app's folder and adds "devservers" to it; the
    // longer constructor uses the path as the records folder itself.
    EXPECT_EQ(RunRecordStore(fs::path("/app")).directory(), fs::path("/app/devservers"));
    EXPECT_EQ(RunRecordStore(fs::path("/app")).killWait(), 2.0);
}

TEST(RunRecordStore, WritesPrivateFilesReadsAndDeletesThem) {
    orvek::testing::TempDir dir;
    const fs::path folder = dir / "app" / "devservers";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));  // left wider by someone else: made private on write
    RunRecordStore store(folder, {}, 0.1);

    const RunRecord first = sample("one");
    store.write(first);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(store.fileURL("one")), 0600u);
    EXPECT_EQ(store.read("one"), first);
    RunRecord second = first;
    second.pid = 77;
    store.write(second);
    EXPECT_EQ(store.read("one"), second);
    // Two writes for one space leave one file: the second replaced the first, and no temporary
    // file remains.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"one.json"});

    store.delete_("one");
    store.delete_("one");  // a missing file is not an error
    EXPECT_EQ(store.read("one"), std::nullopt);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});

    // Neither folder exists yet, so the write has to create the missing parent as well and make
    // the records folder private from the start.
    RunRecordStore fresh(dir / "new" / "deeper", {}, 0.1);
    fresh.write(first);
    EXPECT_EQ(modeOf(dir / "new" / "deeper"), 0700u);
    EXPECT_EQ(fresh.read("one"), first);
}

TEST(RunRecordStore, AFailedWriteLeavesNoTemporaryFileAndTheOldRecord) {
    orvek::testing::TempDir dir;
    RunRecordStore store(dir / "records", {}, 0.1);
    store.write(sample("kept"));

    // The rename fails: a non-empty folder sits where the file would go.
    fs::create_directories(store.fileURL("blocked"));
    std::ofstream(store.fileURL("blocked") / "inside") << "x";
    EXPECT_THROW(store.write(sample("blocked")), fs::filesystem_error);

    // The write fails after the temporary file exists: a file size limit below the record's size.
    struct sigaction ignore {}, old {};
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write past the limit
    // fail with EFBIG, which the store can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit limit{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    // Only the soft limit drops to 16 bytes; with the hard limit unchanged, the old value can be
    // restored without privileges.
    limit.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &limit);
    RunRecord changed = sample("kept");
    changed.pid = 1234;
    // The exception is caught by hand so that its code can be checked, and a flag records that it
    // came at all.
    bool threw = false;
    try {
        store.write(changed);
    } catch (const fs::filesystem_error& error) {
        threw = true;
        EXPECT_EQ(error.code().value(), EFBIG);
    }
    // The limit holds for the whole process, so it is lifted before the checks below, whose
    // messages may go to a file. The signal action is put back only after that, while no write can
    // run into the limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_TRUE(threw);

    EXPECT_EQ(namesIn(dir / "records"), (std::vector<std::string>{"blocked.json", "kept.json"}));
    // The record still has pid 4242 and not 1234: the failed write never touched the old file.
    EXPECT_EQ(store.read("kept"), sample("kept"));
}

// Every record written is one the sweep can read; a larger one is refused and leaves nothing behind.
TEST(RunRecordStore, ARecordTooLargeToReadIsNotWritten) {
    orvek::testing::TempDir dir;
    RunRecordStore store(dir / "records", {}, 0.1);
    RunRecord large = sample("large");
    // 41 << 20 is 42991616, so this single argument already makes the record larger than the store
    // accepts.
    large.argv.push_back(std::string(41 << 20, 'x'));
    bool threw = false;
    try {
        store.write(large);
    } catch (const fs::filesystem_error& error) {
        threw = true;
        // Compares whole error codes, so the category must be the generic one as well as the
        // number. The tests that look at value() check the number alone.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::file_too_large));
    }
    EXPECT_TRUE(threw);
    // Listing throws if the folder is missing, so this also needs the write to have created the
    // folder before it refused the record.
    EXPECT_EQ(namesIn(dir / "records"), std::vector<std::string>{});
}

// A records folder that is a symbolic link is refused, and what it names keeps its permissions.
TEST(RunRecordStore, AFolderThatIsALinkIsRefused) {
    orvek::testing::TempDir dir;
    fs::create_directory(dir / "target");
    // Differs from the 0700 that a write gives a real records folder, so a permission change made
    // through the link would show in the check at the end.
    fs::permissions(dir / "target", fs::perms(0755));
    fs::create_directory_symlink(dir / "target", dir / "records");
    RunRecordStore store(dir / "records", {}, 0.1);
    bool threw = false;
    try {
        store.write(sample());
    } catch (const fs::filesystem_error& error) {
        threw = true;
        // ELOOP marks the refusal of a link and sets it apart from other failures, such as a
        // missing folder.
        EXPECT_EQ(error.code().value(), ELOOP);
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(modeOf(dir / "target"), 0755u);
    EXPECT_EQ(namesIn(dir / "target"), std::vector<std::string>{});
}

// Being alive is not enough: pid 1 and this test process both run, but neither runs the host app's
// executable. Pid 0 names no process at all.
TEST(RunRecordStore, OnlyTheHostAppCountsAsALiveOwner) {
    EXPECT_FALSE(RunRecordStore::isLiveOrvek(1));
    EXPECT_FALSE(RunRecordStore::isLiveOrvek(0));
    EXPECT_FALSE(RunRecordStore::isLiveOrvek(::getpid()));
    EXPECT_FALSE(RunRecordStore::isLiveOrvek(::getppid()));  // alive, but another program
}

// An update that replaces the host app's executable leaves the running instance the host app; a program
// whose own file name only ends like the platform's mark of a removed file is not it.
TEST(RunRecordStore, AHostAppWhoseExecutableWasReplacedIsStillLive) {
    orvek::testing::TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> afterStart;
        bool live;
    };
    // Linux adds " (deleted)" to the path in /proc once a running file is removed. A removed
    // "orvek" then reads just like a file really named "orvek (deleted)", so the text alone cannot
    // decide. In the last case the mark is there twice, and taking one away leaves "orvek
    // (deleted)", which is still not the host app.
    const std::vector<Case> cases = {
        {"orvek", [](const fs::path&) {}, true},
        {"orvek", [](const fs::path& file) {  // the update: a new file renamed over the old one
             fs::copy_file("/bin/sleep", file.string() + ".new");
             // The rename swaps the directory entry, and the running process keeps the old file,
             // which no longer has a name. Writing into the running executable instead would fail
             // with ETXTBSY.
             fs::rename(file.string() + ".new", file);
         }, true},
        {"orvek", [](const fs::path& file) { fs::remove(file); }, true},
        {"orvek (deleted)", [](const fs::path&) {}, false},
        {"orvek (deleted)", [](const fs::path& file) { fs::remove(file); }, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + ": " + c.name);
        // The cases reuse names, so each gets a numbered folder of its own.
        const fs::path file = dir / std::to_string(i) / c.name;
        fs::create_directories(file.parent_path());
        fs::copy_file("/bin/sleep", file);
        auto started = ProcessGroup::spawnRaw({file.string(), "60"}, "/", {}, std::nullopt, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<std::int32_t>(started));
        const std::int32_t pid = std::get<std::int32_t>(started);
        // The start returns before the exec is done; then the process runs the copy.
        const std::string path = fs::canonical(file).string();
        // Until the exec is done the child still runs this test's program. Changing the file
        // before that could start the new copy or nothing at all, and the case would test
        // something else. The expected path is resolved beforehand, because /proc reports it
        // without links and the file may be gone after the change.
        ASSERT_TRUE(waitUntil([&] { return ProcessInspector::path(pid) == path; }));
        c.afterStart(file);
        EXPECT_EQ(RunRecordStore::isLiveOrvek(pid), c.live);
        ::kill(pid, SIGKILL);
        // Collects the killed child, so that no zombie is left when the next case starts.
        reap(pid);
    }
}

}  // namespace
}  // namespace orvek::project
