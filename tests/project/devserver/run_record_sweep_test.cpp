/*
 * Starts real shell process groups, writes run records that describe them, and checks which
 * processes a sweep of the record store then stops, which records it drops or keeps, and what it
 * logs. A test with a group reads its "up" line through recordFor before writing the record, so
 * that the sweep meets a group that is fully started. The fixture holds the temporary folder, an
 * owner pid that no process has, and the log lines the store's callback collects under a lock.
 * Where a test wants a leader's exit status it calls wait before groupGone, because groupGone
 * reaps whatever child has ended and the status would be lost.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/date.hpp"
#include "platform/process_info.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"
#include "project/devserver/run_record_store.hpp"
#include "tests/project/devserver/process_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;
using testing::ShellGroup;
using testing::waitUntil;
using Kind = SweepOutcome::Kind;

// A group whose every process ignores SIGTERM, and one that ends on it.
constexpr const char* stubborn = "trap '' TERM; sleep 60 & sleep 60 & echo up; wait";
// The echo comes after both background sleeps, so reading "up" means the shell has already forked
// them; the final wait keeps the shell alive as leader of the group.
constexpr const char* polite = "sleep 60 & sleep 60 & echo up; wait";

// Real process groups swept by a store whose owners are all dead. The test process is made a subreaper,
// so that the processes the sweep orphans come back to it and are reaped here: nothing of them may stay
// in /proc.
class Sweep : public ::testing::Test {
   protected:
    Sweep() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Orphans that have already ended are collected while this process is still the subreaper;
    // those still running are not waited for.
    ~Sweep() override {
        reapAll();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // By default every owner counts as dead, so records are open to the sweep. The log callback
    // captures this fixture, so a store must not be used after the test object is gone.
    RunRecordStore store(double killWait = 1.0, RunRecordStore::OwnerTest owner = [](std::int32_t) { return false; }) {
        return RunRecordStore(folder(), std::move(owner), killWait, [this](std::string_view line) {
            std::scoped_lock lock(logLock_);
            logged_.emplace_back(line);
        });
    }
    // Only names the path and creates nothing, which lets LinksAreNotFollowed put a link there
    // first.
    fs::path folder() const { return dir_ / "devservers"; }

    // Consumes the group's "up" line, so it can be called once per group. The leader's pid serves
    // as pid and as group id, and members stay unset until a test fills them.
    RunRecord recordFor(ShellGroup& group, const std::string& script, std::string spaceID = "space") {
        EXPECT_EQ(group.readLine(), "up");
        const double start = ProcessInspector::startTime(group.pid()).value_or(0);
        // The JSON form of startedAt has whole seconds, so the fraction is cut here; otherwise a
        // record read back would differ from the one written.
        return RunRecord(std::move(spaceID), group.pid(), group.pid(), start, {"/bin/sh", "-c", script},
                         dir_.path().string(), std::floor(platform::nowSeconds()), deadOwner_, std::nullopt);
    }

    // Nothing of the group is left in /proc, not even a zombie.
    bool groupGone(std::int32_t pgid) {
        // Reaping is repeated on every pass, since an orphan that ends between two passes becomes
        // a zombie that still shows its group id in /proc.
        return waitUntil([&] {
            reapAll();
            for (const platform::ProcessStat& process : platform::readAllProcessStats()) {
                if (process.group == pgid) return false;
            }
            return true;
        });
    }
    // Asks for any child, so it also takes the status of a ShellGroup leader or of a spawned owner
    // that has ended.
    static void reapAll() {
        // Stops at 0, when the remaining children are still running, and at -1, when there are
        // none.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    std::vector<std::string> logged() {
        std::scoped_lock lock(logLock_);
        return logged_;
    }

    orvek::testing::TempDir dir_;
    // The value is 1073741808, still positive as a 32-bit pid but far over the 4194304 pids that
    // Linux can be set to allow.
    const std::int32_t deadOwner_ = 0x3ffffff0;  // above any pid the kernel hands out

   private:
    std::mutex logLock_;
    std::vector<std::string> logged_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Sweep, AGroupIgnoringTermIsKilledOnlyAfterTheWait) {
    // An empty trap action sets SIGTERM to ignored, and fork and exec pass that on, so both sleeps
    // ignore it like their shell and only SIGKILL ends the group.
    ShellGroup group(stubborn, dir_.path());
    RunRecordStore records = store(1.0);
    records.write(recordFor(group, stubborn));

    // Timed from after the record is written, so the lower bound of 1.0 s covers the sweep alone
    // and not the start of the group.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedGroup("space", group.pid())});
    EXPECT_GE(secondsSince(start), 1.0);
    // If wait yields nothing, 0 stands for a normal exit, which cannot pass for death by SIGKILL.
    EXPECT_EQ(ProcessGroup::terminatingSignal(group.wait().value_or(0)), SIGKILL);
    EXPECT_TRUE(groupGone(group.pid()));
    EXPECT_FALSE(fs::exists(records.fileURL("space")));
    EXPECT_EQ(logged(), std::vector<std::string>{"orvek project: stopped a dev server left from the last run"});
}

TEST_F(Sweep, AGroupThatEndsOnTermEndsTheWaitEarly) {
    ShellGroup group(polite, dir_.path());
    // The wait of 20 s and the bound of 10 s below lie far apart: a sweep that slept through the
    // whole wait fails clearly, while a slow machine still passes.
    RunRecordStore records = store(20.0);
    records.write(recordFor(group, polite));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedGroup("space", group.pid())});
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(ProcessGroup::terminatingSignal(group.wait().value_or(0)), SIGTERM);
    EXPECT_TRUE(groupGone(group.pid()));
}

// The crashed host app's run went on forking after its record was last written: the children it moved to
// sessions of their own are in neither the group nor the record, but still the recorded leader's.
TEST_F(Sweep, ALeaderFoundAsRecordedIsStoppedWithTheFamilyItForkedSinceTheRecord) {
    // The marker is the sleep time as well as the word processesMarked looks for. With pid 4242 it
    // is 514242, a sleep of almost six days, so no child ends by itself during the test.
    const std::string marker = "51" + std::to_string(::getpid());
    // Each setsid gives its sleep a session and a group of its own, so a signal to the recorded
    // group does not reach it. A new one starts about every 5 ms, even while the sweep is at work.
    const std::string script = "echo up; while :; do setsid sleep " + marker + " & sleep 0.005; done";
    ShellGroup group(script, dir_.path());
    RunRecord record = recordFor(group, script);
    record.members = ProcessInspector::family(group.pid(), {});
    RunRecordStore records = store(1.0);
    records.write(record);
    // Waits until far more processes run than the record lists: with 3 recorded members, at least
    // 23 marked ones. The sweep then cannot pass by working through the recorded members alone.
    ASSERT_TRUE(waitUntil([&] { return testing::processesMarked(marker).size() >= record.members->size() + 20; }));

    EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedGroup("space", group.pid())});
    bool allGone = waitUntil([&] {
        reapAll();
        return testing::processesMarked(marker).empty();
    }, 5);
    // Counted before the cleanup below, so that the failure message tells how many survived; the
    // cleanup keeps survivors from sleeping on for days after a failed test.
    const std::size_t left = testing::processesMarked(marker).size();
    for (const ProcessIdentity& process : testing::processesMarked(marker)) process.signal(SIGKILL);
    EXPECT_TRUE(allGone) << left << " processes of the run outlived the sweep";
}

TEST_F(Sweep, AnotherLeaderIsLeftAloneAndOnlyAMemberOutsideTheGroupIsStopped) {
    ShellGroup group(polite, dir_.path());
    const RunRecord record = recordFor(group, polite);
    // An identity is a pid together with a start time. The pid after the leader's may well be in
    // use by one of its sleeps, but the start time keeps the entry from naming that process.
    const ProcessIdentity staleMember{group.pid() + 1, record.leaderStart + 0.5};  // no such process now

    struct Case {
        const char* name;
        std::function<void(RunRecord&)> change;
    };
    // Each change spoils one of the things a leader is recognised by, while pid and group id still
    // name the live group. One mismatch must be enough to keep the sweep from signalling it.
    const std::vector<Case> cases = {
        {"started 5 s away", [](RunRecord& r) { r.leaderStart -= 5; }},
        {"other arguments", [](RunRecord& r) { r.argv = {"/bin/sh", "-c", "sleep 61"}; }},
        {"another folder", [](RunRecord& r) { r.cwd = "/"; }},
    };
    RunRecordStore records = store(5.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exec replaces the shell, so this group is a single process whose pid is also the one
        // to expect in the outcome.
        ShellGroup extra("echo up; exec sleep 60", dir_.path());  // a member that moved to a group of its own
        ASSERT_EQ(extra.readLine(), "up");
        // A fresh copy for each case, so that only one field is wrong at a time.
        RunRecord changed = record;
        c.change(changed);
        // The start time belongs to the process and survives its exec, so it is valid whether the
        // shell or already the sleep is running.
        changed.members = std::vector<ProcessIdentity>{staleMember, {extra.pid(), *ProcessInspector::startTime(extra.pid())}};
        records.write(changed);
        EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedStragglers("space", {extra.pid()})});
        EXPECT_EQ(ProcessGroup::terminatingSignal(extra.wait().value_or(0)), SIGTERM);
        EXPECT_TRUE(ProcessGroup::isGroupAlive(group.pid()));  // the group was not signalled
    }
}

TEST_F(Sweep, ALeaderThatEndedLeavesItsGroupMembersInItsFolderToStop) {
    // All three sleeps share the group, but the one in the subshell changes to / first. Group
    // membership alone must not be enough for it to be stopped.
    const char* script = "sleep 60 & sleep 60 & (cd / && exec sleep 60) & echo up; wait";
    ShellGroup group(script, dir_.path());
    RunRecord record = recordFor(group, script);
    ASSERT_TRUE(waitUntil([&] { return ProcessInspector::children(group.pid()).size() == 3; }));
    std::vector<std::int32_t> inFolder, elsewhere;
    for (std::int32_t pid : ProcessInspector::children(group.pid())) {
        ASSERT_TRUE(waitUntil([&] {
            const auto arguments = ProcessInspector::arguments(pid);
            return arguments && arguments->front() == "sleep";  // the exec is done, and so is the cd before it
        }));
        (ProcessInspector::currentDirectory(pid) == "/" ? elsewhere : inFolder).push_back(pid);
    }
    // Outcomes compare their pids in order, so the expected list is put in ascending order.
    std::sort(inFolder.begin(), inFolder.end());
    ASSERT_EQ(inFolder.size(), 2u);
    ASSERT_EQ(elsewhere.size(), 1u);
    ::kill(group.pid(), SIGKILL);
    // Reaping the leader removes its pid from /proc before the sweep; its children pass to this
    // process as the subreaper and keep their group id.
    group.wait();

    RunRecordStore records = store(5.0);
    records.write(record);
    EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedStragglers("space", inFolder)});
    for (std::int32_t pid : inFolder) EXPECT_FALSE(ProcessInspector::isAlive(pid));
    EXPECT_TRUE(ProcessInspector::isAlive(elsewhere[0]));
    ::kill(elsewhere[0], SIGKILL);
    EXPECT_TRUE(groupGone(group.pid()));
}

// A server started with as long a command line as the machine allows gets a record the sweep acts on.
TEST_F(Sweep, ARecordOfALongCommandLineIsActedOn) {
    std::vector<std::string> arguments = {"sh"};
    // Ten words of 120000 bytes each stay under the 131072 bytes Linux allows for one argument,
    // and together make up 1.2 million bytes.
    for (int i = 0; i < 10; ++i) arguments.push_back(std::string(120000, char('a' + i)));
    ShellGroup group(polite, dir_.path(), arguments);
    RunRecord record = recordFor(group, polite);
    // The shell receives these words after its script, so the recorded argv must hold them too or
    // the leader would not match its record.
    record.argv.insert(record.argv.end(), arguments.begin(), arguments.end());
    RunRecordStore records = store(5.0);
    records.write(record);
    // The long words alone take 1200000 bytes, so a larger file shows that none of them was cut.
    ASSERT_GT(fs::file_size(records.fileURL("space")), std::uintmax_t(1200000));
    EXPECT_EQ(records.read("space"), record);
    EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedGroup("space", group.pid())});
    EXPECT_TRUE(groupGone(group.pid()));
}

// Symbolic links are never followed: a records folder that is one is left alone, and so is what a record
// that is one names.
TEST_F(Sweep, LinksAreNotFollowed) {
    const std::int32_t nobody = 0x3ffffff0;
    RunRecord record("one", nobody, nobody, 1, {"/bin/true"}, "/", 1767225600, deadOwner_);
    const fs::path elsewhere = dir_ / "elsewhere";
    RunRecordStore(elsewhere, {}, 1.0).write(record);
    // With a living owner, following the link would show at once: the sweep would report "one" as
    // kept instead of returning an empty list.
    const RunRecordStore::OwnerTest ownerAlive = [](std::int32_t) { return true; };

    fs::create_directory_symlink(elsewhere, folder());
    EXPECT_EQ(store(1.0, ownerAlive).sweep(), std::vector<SweepOutcome>{});
    EXPECT_EQ(store(1.0, ownerAlive).read("one"), std::nullopt);
    // Removes the link itself; the folder it names stays, with its record, for the second half.
    fs::remove(folder());

    fs::create_directory(folder());
    fs::create_symlink(elsewhere / "one.json", folder() / "linked.json");
    EXPECT_EQ(store(1.0, ownerAlive).read("linked"), std::nullopt);
    // The outcome carries the file's name, "linked", and not the "one" inside the record behind
    // it. The link is deleted while its target, read again below, stays whole.
    EXPECT_EQ(store(1.0, ownerAlive).sweep(), std::vector<SweepOutcome>{SweepOutcome::discarded("linked")});
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_EQ(RunRecordStore(elsewhere, {}, 1.0).read("one"), record);
}

TEST_F(Sweep, RecordsThatNameNothingToStop) {
    RunRecordStore records = store(5.0);
    RunRecord ours("own-group", ::getpid(), ::getpgrp(), ProcessInspector::startTime(::getpid()).value_or(0),
                   {"/bin/true"}, "/", platform::nowSeconds(), deadOwner_);
    records.write(ours);  // our own group: never signalled
    RunRecord low = ours;
    low.spaceID = "low";
    // Only the pid is changed; the group id is still that of this test process, so a signal sent
    // in error would hit the test itself.
    low.pid = 1;
    records.write(low);
    ShellGroup ended("exit 0", dir_.path());
    // Reaped here, so neither the pid nor the group exists when the sweep looks for them.
    ended.wait();
    RunRecord gone = ours;
    gone.spaceID = "gone";
    gone.pid = gone.pgid = ended.pid();
    records.write(gone);

    // The order is that of the file names, not the order in which the records were written.
    EXPECT_EQ(records.sweep(), (std::vector<SweepOutcome>{SweepOutcome::discarded("gone"), SweepOutcome::discarded("low"),
                                                           SweepOutcome::discarded("own-group")}));
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(Sweep, UnusableFilesAreRemovedAndOtherNamesLeftAlone) {
    RunRecordStore records = store(5.0);
    RunRecord record("v", 4242, 4242, 1, {"/bin/true"}, "/", 1767225600, deadOwner_);
    records.write(record);
    // The content is still a valid record, so it is the name alone that makes the sweep pass over
    // it.
    fs::rename(records.fileURL("v"), folder() / "keep.txt");  // not a record name
    platform::Json v2 = *record.toJSON();
    v2["version"] = 2;
    platform::Json noPid = *record.toJSON();
    noPid.erase("pid");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"b-version2.json", v2.dump()}, {"a-nopid.json", noPid.dump()}, {"c-text.json", "not json"},
        {".hidden.json", v2.dump()},    {".1234.tmp", "partial"},       {"notes.json.bak", "x"}};
    for (const auto& [name, text] : files) std::ofstream(folder() / name) << text;

    // These names come from the files: the two JSON records both hold the space ID "v".
    EXPECT_EQ(records.sweep(), (std::vector<SweepOutcome>{SweepOutcome::discarded("a-nopid"), SweepOutcome::discarded("b-version2"),
                                                           SweepOutcome::discarded("c-text")}));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".1234.tmp", ".hidden.json", "keep.txt", "notes.json.bak"}));
    // A folder that does not exist gives an empty result and no exception.
    EXPECT_EQ(RunRecordStore(dir_ / "never-made", {}, 1.0).sweep(), std::vector<SweepOutcome>{});
}

TEST_F(Sweep, ALiveHostAppKeepsItsRecordAndItsServer) {
    // The host app's executable by its bundle path: a copy of sleep placed there.
    const fs::path app = dir_ / "orvek.app" / "Contents" / "MacOS";
    fs::create_directories(app);
    fs::copy_file("/bin/sleep", app / "orvek");
    auto owner = ProcessGroup::spawnRaw({(app / "orvek").string(), "60"}, "/", {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(owner));
    const std::int32_t ownerPID = std::get<std::int32_t>(owner);
    EXPECT_TRUE(RunRecordStore::isLiveOrvek(ownerPID));

    ShellGroup group(polite, dir_.path());
    RunRecord record = recordFor(group, polite);
    record.ownerPID = ownerPID;
    RunRecordStore records = store(5.0, {});  // the default owner test
    records.write(record);
    // A living owner settles the matter before the group is considered, although the leader
    // matches its record and could be stopped.
    EXPECT_EQ(records.sweep(), std::vector<SweepOutcome>{SweepOutcome::keptOwnerAlive("space")});
    EXPECT_EQ(records.read("space"), record);
    EXPECT_TRUE(ProcessGroup::isGroupAlive(group.pid()));

    // Naming this very process as the owner makes it an orphan, whatever the owner test says.
    record.ownerPID = ::getpid();
    RunRecordStore trusting = store(5.0, [](std::int32_t) { return true; });
    // Same space ID, so this replaces the record that the first sweep kept.
    trusting.write(record);
    EXPECT_EQ(trusting.sweep(), std::vector<SweepOutcome>{SweepOutcome::stoppedGroup("space", group.pid())});

    ::kill(ownerPID, SIGKILL);
    // Until it is reaped the killed owner remains a zombie with a valid pid; afterwards the pid
    // names nothing.
    testing::reap(ownerPID);
    EXPECT_FALSE(RunRecordStore::isLiveOrvek(ownerPID));
}

}  // namespace
}  // namespace orvek::project
