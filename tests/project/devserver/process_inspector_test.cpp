/*
 * Checks what is read about processes against real children started here and against hand-made
 * process tables. The live tests start a shell or helper, wait until the process tree has the
 * wanted shape, and only then compare parents, paths, arguments and descendants. A pid paired with
 * its start time forms an identity, and further tests show that this pair decides whether a
 * process counts as the same one, gets a signal or stays in a family. The last test covers the
 * JSON form of that pair. Real children are killed or reaped before their test ends, because one
 * test expects an exact list of everything below the test process.
 */
#include "project/devserver/process_inspector.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "project/devserver/process_group.hpp"
#include "tests/project/devserver/process_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

using testing::reap;
using testing::ShellGroup;
using testing::waitUntil;

// Matches on the pid alone, so a different start time still counts as a hit.
bool contains(const std::vector<ProcessIdentity>& list, std::int32_t pid) {
    return std::any_of(list.begin(), list.end(), [&](const ProcessIdentity& p) { return p.pid == pid; });
}

TEST(ProcessInspector, FactsOfAProcessWhoseNameHoldsSpacesAndParentheses) {
    // The kernel's command name comes from the file name: "w) (x y)" tests the parse after the last ")".
    orvek::testing::TempDir dir;
    const std::filesystem::path odd = dir / "w) (x y)";
    std::filesystem::create_symlink("/bin/sh", odd);
    // The current directory is reported with links resolved, so the expected folder must be
    // resolved too, in case the temporary path runs through a link.
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    // The shell stays the sleeper's parent because it waits for it. The script ends in a shell
    // comment holding a lone 0xC3 byte, the start of an unfinished UTF-8 sequence: harmless to the
    // shell, but it tests how arguments that are not valid text are read.
    auto started = ProcessGroup::spawnRaw({odd.string(), "-c", "sleep 30 & wait # caf\xC3"}, dir.path(), {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(started));
    const std::int32_t pid = std::get<std::int32_t>(started);
    // The start returns while the exec is still setting the new program up (its argument vector reads
    // empty until then); once the shell has started its sleeper, it is done.
    ASSERT_TRUE(waitUntil([&] { return ProcessInspector::groupMembers(pid).size() == 2; }));

    auto info = ProcessInspector::bsdInfo(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent, ::getpid());
    EXPECT_EQ(info->group, pid);
    EXPECT_EQ(ProcessInspector::parent(pid), ::getpid());
    // Start times are seconds since the Unix epoch, so they compare with the system clock; five
    // seconds leave room for a slow start.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(ProcessInspector::startTime(pid));
    EXPECT_NEAR(*ProcessInspector::startTime(pid), now, 5.0);
    EXPECT_TRUE(ProcessInspector::isAlive(pid));
    // The path names the resolved executable, while the first argument below keeps the link's name
    // as it was passed.
    EXPECT_EQ(ProcessInspector::path(pid), std::filesystem::canonical("/bin/sh").string());
    EXPECT_EQ(ProcessInspector::currentDirectory(pid), folder);
    // The stray byte comes back as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(ProcessInspector::arguments(pid), (std::vector<std::string>{odd.string(), "-c", "sleep 30 & wait # caf\xEF\xBF\xBD"}));
    const std::vector<std::int32_t> sleeper = ProcessInspector::children(pid);
    ASSERT_EQ(sleeper.size(), 1u);
    // The list is exact and parent first, so any other living child of the test process would
    // break it.
    EXPECT_EQ(ProcessInspector::descendants(::getpid()),
              (std::vector<ProcessIdentity>{{pid, info->startTime}, {sleeper[0], *ProcessInspector::startTime(sleeper[0])}}));

    ::kill(-pid, SIGKILL);
    // Until it is reaped, a killed child keeps its process entry, and bsdInfo would still find it
    // as a zombie.
    reap(pid);
    EXPECT_FALSE(ProcessInspector::isAlive(pid));
    EXPECT_EQ(ProcessInspector::bsdInfo(pid), std::nullopt);
    for (std::int32_t none : {0, -1}) {
        EXPECT_EQ(ProcessInspector::bsdInfo(none), std::nullopt);
        EXPECT_FALSE(ProcessInspector::isAlive(none));
        EXPECT_EQ(ProcessInspector::path(none), std::nullopt);
        EXPECT_EQ(ProcessInspector::currentDirectory(none), std::nullopt);
        EXPECT_EQ(ProcessInspector::arguments(none), std::nullopt);
    }
    // An existing path is normalised; one that does not exist comes back unchanged.
    EXPECT_EQ(ProcessInspector::canonicalPath(folder + "/./"), folder);
    EXPECT_EQ(ProcessInspector::canonicalPath("/no/such/place"), "/no/such/place");
}

// A program whose main thread ended while another runs on reads as a zombie in the kernel's record of it,
// but it still runs, and so does the child it started.
TEST(ProcessInspector, AProcessWhoseMainThreadEndedIsAlive) {
    const std::string helper = std::string(ORVEK_HELPER_DIR) + "/leaderless_process";
    // The shell prints the helper's wait status last, which lets the test see how the helper ended
    // although it is not the test's own child.
    ShellGroup group("'" + helper + "' --fork & wait $!; echo $?");
    const std::int32_t child = std::stoi(group.readLine().value_or("0"));
    ASSERT_GT(child, 1);
    const std::vector<std::int32_t> programs = ProcessInspector::children(group.pid());
    ASSERT_EQ(programs.size(), 1u);
    const std::int32_t program = programs[0];
    // Before the main thread has ended, the checks below would pass without touching the case they
    // are for.
    ASSERT_TRUE(waitUntil([&] {
        const auto info = ProcessInspector::bsdInfo(program);
        return info && info->state == 'Z' && info->threads > 1;
    }));

    EXPECT_TRUE(ProcessInspector::isAlive(program));
    const ProcessIdentity identity{program, ProcessInspector::startTime(program).value_or(0)};
    EXPECT_TRUE(identity.isSameProcessAlive());
    EXPECT_EQ(ProcessInspector::descendants(group.pid()),
              (std::vector<ProcessIdentity>{identity, {child, ProcessInspector::startTime(child).value_or(0)}}));
    // With no leader given, the remembered identity brings in itself and its child.
    EXPECT_EQ(ProcessInspector::family(std::nullopt, {identity}).size(), 2u);

    identity.signal(SIGTERM);
    // A shell reports death by signal as 128 plus its number, here 128 + 15 = 143. Reading this
    // line also proves the shell has reaped the program, so the next check cannot run too early.
    EXPECT_EQ(group.readLine(), std::to_string(128 + SIGTERM));  // what the shell's wait saw
    EXPECT_FALSE(identity.isSameProcessAlive());
}

TEST(ProcessIdentity, OnlyTheRightStartTimeLetsASignalThrough) {
    // With exec the sleeper takes over the shell's pid, so the signals below reach it directly.
    ShellGroup group("exec sleep 30");
    const std::int32_t pid = group.pid();
    ASSERT_GT(pid, 1);
    const double start = ProcessInspector::startTime(pid).value_or(0);
    const ProcessIdentity right{pid, start};
    EXPECT_TRUE(right.isSameProcessAlive());
    // The offsets bracket a tolerance of about a millisecond: 0.0009 still matches, 0.0011 does
    // not.
    EXPECT_FALSE((ProcessIdentity{pid, start + 0.01}.isSameProcessAlive()));
    EXPECT_FALSE((ProcessIdentity{pid, start - 0.0011}.isSameProcessAlive()));
    EXPECT_TRUE((ProcessIdentity{pid, start + 0.0009}.isSameProcessAlive()));

    // Were the stale identity's SIGKILL sent, it would have ended the process before the SIGTERM.
    ProcessIdentity{pid, start + 0.01}.signal(SIGKILL);
    right.signal(SIGTERM);
    EXPECT_EQ(ProcessGroup::terminatingSignal(group.wait().value_or(0)), SIGTERM);
    EXPECT_FALSE(right.isSameProcessAlive());
}

TEST(ProcessInspector, FamilyKeepsAReparentedGrandchildAndDropsStaleIdentities) {
    // The subshell starts a sleeper, prints its pid and exits, so the sleeper leaves the leader's tree.
    ShellGroup group("(sleep 30 & echo $!); echo sub-done; exec sleep 30");
    const std::int32_t leader = group.pid();
    const std::int32_t grandchild = std::stoi(group.readLine().value_or("0"));
    ASSERT_EQ(group.readLine(), "sub-done");
    ASSERT_GT(grandchild, 1);
    // The sleeper leaves the tree only once it has a new parent; after that, family can find it
    // through the remembered identity alone.
    ASSERT_TRUE(waitUntil([&] { return !contains(ProcessInspector::descendants(leader), grandchild); }));
    const ProcessIdentity remembered{grandchild, ProcessInspector::startTime(grandchild).value_or(0)};
    // Same pid with a start five seconds earlier, as if the number had been reused.
    const ProcessIdentity stale{grandchild, remembered.startTime - 5};

    const std::vector<ProcessIdentity> family = ProcessInspector::family(leader, {stale, remembered, remembered});
    EXPECT_EQ(family, (std::vector<ProcessIdentity>{remembered}));  // the leader itself is never listed
    EXPECT_EQ(ProcessInspector::family(std::nullopt, {stale}), std::vector<ProcessIdentity>{});
    EXPECT_EQ(ProcessInspector::family(std::nullopt, {ProcessIdentity{0, 0}, ProcessIdentity{-4, 0}}),
              std::vector<ProcessIdentity>{});
}

TEST(ProcessInspector, DescendantsAreDepthFirstSkipEndedProcessesAndStopAtTheLimit) {
    using platform::ProcessStat;
    auto process = [](pid_t pid, pid_t parent, char state = 'S') {
        return ProcessStat{pid, state, parent, pid, 0, double(pid)};
    };
    // 10 -> {11 -> {12}, 13 (zombie) -> {14}}: an ended process is not listed and not descended into.
    const std::vector<ProcessStat> small = {process(10, 1), process(11, 10), process(12, 11), process(13, 10, 'Z'),
                                            process(14, 13)};
    // Process 14 is missing too, since the only way to it leads through the zombie 13.
    EXPECT_EQ(ProcessInspector::descendants(10, small), (std::vector<ProcessIdentity>{{11, 11.0}, {12, 12.0}}));
    EXPECT_EQ(ProcessInspector::descendants(12, small), std::vector<ProcessIdentity>{});

    std::vector<ProcessStat> wide = {process(100, 1)};
    // Pids 101 to 2600 are children of 100 (2600 - 2500 = 100), and each has one child, 2601 under
    // 101 up to 5100 under 2600. That makes 5000 descendants, so the limit is exercised only while
    // maxDescendants is below that.
    for (pid_t pid = 101; pid <= 5100; ++pid) wide.push_back(process(pid, pid < 2600 ? 100 : pid - 2500));
    EXPECT_EQ(ProcessInspector::descendants(100, wide).size(), ProcessInspector::maxDescendants);
}

TEST(ProcessIdentity, JSONHasExactlyPidAndStartTime) {
    const ProcessIdentity identity{4242, 1767225600.123456};
    EXPECT_EQ(platform::writeJSON(identity.toJSON()), R"({"pid":4242,"startTime":1767225600.123456})");
    EXPECT_EQ(ProcessIdentity::fromJSON(identity.toJSON()), identity);
    // A whole number is accepted as a start time.
    EXPECT_EQ(ProcessIdentity::fromJSON(*platform::parseJSON(R"({"pid":7,"startTime":12})")), (ProcessIdentity{7, 12.0}));
    // The pid 4294967296 is 2^32: cut to 32 bits it would become 0, so it has to be refused
    // instead of narrowed.
    for (const char* bad : {R"({"pid":7})", R"({"startTime":1.5})", R"({"pid":7.5,"startTime":1})",
                            R"({"pid":"7","startTime":1})", R"({"pid":7,"startTime":true})",
                            R"({"pid":4294967296,"startTime":1})", "[7,1.5]"}) {
        EXPECT_EQ(ProcessIdentity::fromJSON(*platform::parseJSON(bad)), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace orvek::project
