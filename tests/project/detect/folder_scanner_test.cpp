#include "project/detect/folder_scanner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;
using Clock = FolderScanner::Clock;

void write(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> paths(const FolderSnapshot& snapshot) {
    std::set<std::string> result;
    for (const auto& [path, stamp] : snapshot.files) result.insert(path);
    return result;
}

// A clock that stands still unless a test moves it; it counts its readings.
struct FakeClock {
    Clock::time_point time{std::chrono::seconds(1000)};
    int readings = 0;
    // Each reading after the first `still` ones moves the clock on by `step` first.
    int still = 1 << 30;
    Clock::duration step{};
    FolderScanner::Now now() {
        return [this] {
            if (readings++ >= still) time += step;
            return time;
        };
    }
};

TEST(FolderScannerTest, EmptyAndUnreadableRoots) {
    const testing::TempDir dir("orvek-scan");
    EXPECT_EQ(FolderScanner::snapshot(dir.path()), FolderSnapshot{});
    EXPECT_EQ(FolderScanner::snapshot(dir / "missing"), FolderSnapshot{});
    write(dir / "file");
    EXPECT_EQ(FolderScanner::snapshot(dir / "file"), FolderSnapshot{});  // a file is no folder to list
}

TEST(FolderScannerTest, SkipsBuildFoldersByExactName) {
    const testing::TempDir dir("orvek-scan");
    for (const char* name : {"src/a.ts", "src/b.ts", "node_modules/x.js", "build", "Build/y.js", "src/dist/z.js",
                             "src/.git/HEAD", "src/lib/node_modules", ".env", "web/.venv/bin/python",
                             "web/__pycache__/m.pyc", "web/Coverage/c.txt", "web/.svelte-kit/k"})
        write(dir / name);
    EXPECT_EQ(paths(FolderScanner::snapshot(dir.path())),
              (std::set<std::string>{"src/a.ts", "src/b.ts", "build", "Build/y.js", "src/lib/node_modules", ".env",
                                     "web/Coverage/c.txt"}));
    EXPECT_EQ(FolderScanner::skippedDirectories().size(), 16u);
}

TEST(FolderScannerTest, StampsAreTheEntrysOwn) {
    const testing::TempDir dir("orvek-scan");
    write(dir / "a.txt", "hello");
    const timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);
    fs::create_directories(dir / "target");
    write(dir / "target/inner.txt");
    fs::create_directory_symlink("target", dir / "latest");
    fs::create_symlink("nowhere/at/all", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    // A FIFO is only looked at, never opened, so the snapshot cannot wait on it.
    auto pending = std::async(std::launch::async, [&] { return FolderScanner::snapshot(dir.path()); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const FolderSnapshot snapshot = pending.get();

    EXPECT_EQ(paths(snapshot), (std::set<std::string>{"a.txt", "latest", "dangling", "target/inner.txt"}));
    EXPECT_EQ(snapshot.files.at("a.txt"), (FileStamp{5, 1700000000123456789}));
    // Links are recorded with their own size (the length of what they point to) and never followed.
    EXPECT_EQ(snapshot.files.at("latest").size, 6);
    EXPECT_EQ(snapshot.files.at("dangling").size, 14);
    EXPECT_FALSE(snapshot.truncated);
}

TEST(FolderScannerTest, LinkCyclesCannotOccur) {
    const testing::TempDir dir("orvek-scan");
    write(dir / "a/file");
    fs::create_directory_symlink("..", dir / "a/up");
    fs::create_directory_symlink(dir.path(), dir / "self");
    EXPECT_EQ(paths(FolderScanner::snapshot(dir.path())), (std::set<std::string>{"a/file", "a/up", "self"}));
}

TEST(FolderScannerTest, FileLimitFollowsTheWalkOrder) {
    const testing::TempDir dir("orvek-scan");
    for (const char* name : {"a", "b", "c"}) write(dir / name);
    FakeClock clock;
    FolderSnapshot three = FolderScanner::snapshot(dir.path(), clock.now(), 2, std::chrono::seconds(1));
    EXPECT_EQ(paths(three), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(three.truncated);

    fs::remove(dir / "c");
    FolderSnapshot two = FolderScanner::snapshot(dir.path(), clock.now(), 2, std::chrono::seconds(1));
    EXPECT_EQ(paths(two), (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(two.truncated);

    // A folder's files come before its subfolders, and subfolders are entered in descending name order.
    fs::remove(dir / "b");
    write(dir / "m/x");
    write(dir / "z/y");
    write(dir / "z/k/q");
    FolderSnapshot ordered = FolderScanner::snapshot(dir.path(), clock.now(), 3, std::chrono::seconds(1));
    EXPECT_EQ(paths(ordered), (std::set<std::string>{"a", "z/y", "z/k/q"}));
    EXPECT_TRUE(ordered.truncated);
    // Folders, links to folders and skipped folders do not count against the limit.
    fs::create_directories(dir / "node_modules/p");
    fs::create_directories(dir / "empty");
    FolderSnapshot exact = FolderScanner::snapshot(dir.path(), clock.now(), 4, std::chrono::seconds(1));
    EXPECT_EQ(exact.files.size(), 4u);
    EXPECT_FALSE(exact.truncated);
}

TEST(FolderScannerTest, TimeBudgetIsTestedOncePerFolder) {
    const testing::TempDir dir("orvek-scan");
    write(dir / "root.txt");
    write(dir / "a/one");
    write(dir / "b/two");

    // A jump of 0.6 s between the start and the first folder: nothing at all.
    FakeClock jump{.still = 1, .step = std::chrono::milliseconds(600)};
    const FolderSnapshot none = FolderScanner::snapshot(dir.path(), jump.now());
    EXPECT_EQ(none.files.size(), 0u);
    EXPECT_TRUE(none.truncated);

    // Each folder reads the clock once.
    FakeClock exact{.still = 1, .step = std::chrono::milliseconds(125)};
    const FolderSnapshot complete = FolderScanner::snapshot(dir.path(), exact.now());
    EXPECT_FALSE(complete.truncated);
    EXPECT_EQ(complete.files.size(), 3u);
    EXPECT_EQ(exact.readings, 4);  // the start, then the root, b and a

    // At b exactly the budget has passed, which is not past it; at a it is: the root and b are in, a is not.
    FakeClock late{.still = 1, .step = std::chrono::milliseconds(250)};
    const FolderSnapshot partial = FolderScanner::snapshot(dir.path(), late.now());
    EXPECT_EQ(paths(partial), (std::set<std::string>{"root.txt", "b/two"}));
    EXPECT_TRUE(partial.truncated);
}

// A chain of folders d0/d1/... with left/in and right/in at its bottom, and outside the project a folder with
// what lies below one of the chain's folders, its files named out. The clock is read just before each folder
// is listed: right before `right` is, the chain's folder at `swapped` (its length: `right` itself) is moved
// aside inside the project and a link to the outside folder takes its place.
TEST(FolderScannerTest, NoFolderIsEnteredThroughALinkAtAnyDepth) {
    struct Case {
        std::size_t depth;
        std::optional<std::size_t> swapped;
        std::set<std::string> found;  // below the chain
    };
    const std::size_t deep = 100;
    const std::set<std::string> both{"left/in", "right/in"};
    for (const Case& c : std::vector<Case>{
             {3, std::nullopt, both},
             // Neither through the link nor where the real folder went, which is no longer its path.
             {3, 0, {}},
             {3, 2, {}},
             {3, 3, {"left/in"}},
             {deep, std::nullopt, both},
             {deep, 10, {}},
             {deep, deep - 5, {}},
         }) {
        const testing::TempDir dir("orvek-scan");
        const fs::path root = dir / "project";
        std::vector<fs::path> chain{root / "d0"};
        for (std::size_t i = 1; i < c.depth; ++i) chain.push_back(chain.back() / ("d" + std::to_string(i)));
        chain.push_back(chain.back() / "right");
        write(chain[c.depth - 1] / "left/in");
        write(chain[c.depth] / "in");
        std::string chainText;
        for (std::size_t i = 0; i < c.depth; ++i) chainText += "d" + std::to_string(i) + "/";

        const fs::path outside = dir / "outside";
        fs::create_directories(outside);
        if (c.swapped) {
            fs::path below = outside;
            for (std::size_t i = *c.swapped + 1; i < c.depth; ++i) below /= "d" + std::to_string(i);
            if (*c.swapped < c.depth) {
                write(below / "left/out");
                write(below / "right/out");
            } else {
                write(outside / "out");
            }
        }

        int readings = 0;
        const Clock::time_point still{std::chrono::seconds(1000)};
        auto now = [&]() {
            // The start, the root, the chain, then right.
            if (++readings == static_cast<int>(c.depth) + 3 && c.swapped) {
                const fs::path& target = chain[*c.swapped];
                fs::rename(target, target.parent_path() / "moved");
                fs::create_directory_symlink(outside, target);
            }
            return still;
        };
        const FolderSnapshot snapshot = FolderScanner::snapshot(root, now, 1000, std::chrono::seconds(10));
        std::set<std::string> found;
        for (const std::string& path : paths(snapshot)) {
            EXPECT_EQ(path.rfind(chainText, 0), 0u) << path;
            found.insert(path.substr(std::min(path.size(), chainText.size())));
        }
        EXPECT_EQ(found, c.found) << "depth " << c.depth << ", swapped " << c.swapped.value_or(0);
        EXPECT_FALSE(snapshot.truncated);
    }
}

// root/a/b/inroot, and just before a/b is opened root/a is moved outside the project and a file is made in
// its b there: a folder that has left the root is not listed, whatever was seen of it. Moved back before
// a/b is opened, it lies under the root again and is listed with what it now holds.
TEST(FolderScannerTest, AFolderMovedOutOfTheRootIsNotWalked) {
    for (bool movedBack : {false, true}) {
        const testing::TempDir dir("orvek-scan");
        const fs::path root = dir / "project";
        write(root / "a/b/inroot");
        fs::create_directories(dir / "outside");

        int readings = 0;
        auto now = [&]() {
            // The start, the root, a, then a/b.
            if (++readings == 4) {
                fs::rename(root / "a", dir / "outside/a");
                write(dir / "outside/a/b/OUTSIDE_NEW");
                if (movedBack) fs::rename(dir / "outside/a", root / "a");
            }
            return Clock::time_point{std::chrono::seconds(1000)};
        };
        const FolderSnapshot snapshot = FolderScanner::snapshot(root, now, 1000, std::chrono::seconds(10));
        EXPECT_EQ(readings, 4);  // the move happened
        const std::set<std::string> expected =
            movedBack ? std::set<std::string>{"a/b/OUTSIDE_NEW", "a/b/inroot"} : std::set<std::string>{};
        EXPECT_EQ(paths(snapshot), expected) << "moved back " << movedBack;
        EXPECT_FALSE(snapshot.truncated);
    }
}

// A chain of `depth` nested folders "d" below `root`, the file "f" in each, made one name at a time so that
// it may run deeper than any path the kernel takes whole.
void makeChain(const fs::path& root, std::size_t depth) {
    fs::create_directories(root);
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (std::size_t i = 0; i < depth; ++i) {
        const int file = ::openat(folder, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
        const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(next, 0);
        folder = next;
    }
    ::close(folder);
}

std::set<std::string> chainFiles(std::size_t depth) {
    std::set<std::string> files;
    std::string folder;
    for (std::size_t i = 0; i < depth; ++i, folder += "d/") files.insert(folder + "f");
    return files;
}

TEST(FolderScannerTest, AChainDeeperThanAnyPathIsWalkedWhole) {
    const testing::TempDir dir("orvek-scan");
    const std::size_t depth = 2100;  // "d/" 2100 times is past PATH_MAX
    makeChain(dir / "project", depth);
    const FolderSnapshot snapshot =
        FolderScanner::snapshot(dir / "project", Clock::now, 100000, std::chrono::hours(1));
    EXPECT_EQ(paths(snapshot), chainFiles(depth));
    EXPECT_FALSE(snapshot.truncated);
    std::error_code ignored;
    fs::remove_all(dir / "project", ignored);
}

// Runs `scan` while the process may open only `spare` descriptors more than it holds now: a new descriptor
// takes the lowest free number, and none may reach the limit, here the free number after `spare` free ones.
FolderSnapshot withSpareDescriptors(int spare, const std::function<FolderSnapshot()>& scan) {
    int limit = 0;
    for (int free = 0;; ++limit) {
        if (::fcntl(limit, F_GETFD) >= 0) continue;  // in use
        if (free == spare) break;
        ++free;
    }
    rlimit before{};
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) throw std::runtime_error("getrlimit");
    rlimit narrow = before;
    narrow.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &narrow) != 0) throw std::runtime_error("setrlimit");
    FolderSnapshot snapshot = scan();
    if (::setrlimit(RLIMIT_NOFILE, &before) != 0) throw std::runtime_error("setrlimit");
    return snapshot;
}

// A chain of `depth` folders "d" with the file "f" in each and, beside each folder of the chain, a folder "e"
// holding "g", so that every folder on the way waits for a sibling. Gives the files made.
std::set<std::string> makeForkedChain(const fs::path& root, std::size_t depth) {
    makeChain(root, depth);
    std::set<std::string> files = chainFiles(depth);
    fs::path folder = root;
    std::string relative;
    for (std::size_t i = 0; i < depth; ++i, folder /= "d", relative += "d/") {
        write(folder / "e/g");
        files.insert(relative + "e/g");
    }
    return files;
}

TEST(FolderScannerTest, AProcessShortOfDescriptorsStillSeesEveryFolder) {
    const testing::TempDir dir("orvek-scan");
    const std::set<std::string> expected = makeForkedChain(dir / "project", 32);
    const FolderSnapshot snapshot = withSpareDescriptors(6, [&] {
        return FolderScanner::snapshot(dir / "project", Clock::now, 100000, std::chrono::hours(1));
    });
    EXPECT_EQ(paths(snapshot), expected);
    EXPECT_FALSE(snapshot.truncated);
}

TEST(FolderScannerTest, ASnapshotShortOfDescriptorsIsCompleteOrTruncated) {
    const testing::TempDir dir("orvek-scan");
    const std::set<std::string> expected = makeForkedChain(dir / "project", 150);
    for (int spare : {0, 1, 2, 3, 8}) {  // with none, not even the root can be opened
        const FolderSnapshot snapshot = withSpareDescriptors(spare, [&] {
            return FolderScanner::snapshot(dir / "project", Clock::now, 100000, std::chrono::hours(1));
        });
        const std::set<std::string> found = paths(snapshot);
        EXPECT_TRUE(std::includes(expected.begin(), expected.end(), found.begin(), found.end())) << spare;
        if (!snapshot.truncated) {
            EXPECT_EQ(found.size(), expected.size()) << spare << " spare, not truncated";
        }
    }
}

FolderSnapshot snapshotOf(std::initializer_list<std::pair<const std::string, FileStamp>> files, bool truncated) {
    FolderSnapshot snapshot;
    snapshot.files = files;
    snapshot.truncated = truncated;
    return snapshot;
}

TEST(FolderScannerTest, ChangesBetweenSnapshots) {
    using V = std::vector<std::string>;
    const FileStamp one{1, 10}, newer{1, 20}, longer{2, 10};
    struct Case {
        const char* what;
        FolderSnapshot old, now;
        std::int64_t limit;
        V changed;
    };
    const FolderSnapshot base = snapshotOf({{"src/a.ts", one}, {"src/b.ts", one}, {"x", one}}, false);
    for (const Case& c : std::vector<Case>{
             {"equal", base, base, 10, {}},
             {"touched and deleted", base, snapshotOf({{"src/a.ts", newer}, {"x", one}}, false), 10,
              V{"src/a.ts", "src/b.ts"}},
             {"limit 1", base, snapshotOf({{"src/a.ts", newer}, {"x", one}}, false), 1, V{"src/a.ts"}},
             {"limit 0", base, snapshotOf({{"src/a.ts", newer}}, false), 0, {}},
             {"negative limit", base, snapshotOf({{"src/a.ts", newer}}, false), -5, {}},
             {"size change", base, snapshotOf({{"src/a.ts", one}, {"src/b.ts", longer}, {"x", one}}, false), 10,
              V{"src/b.ts"}},
             {"added", base, snapshotOf({{"src/a.ts", one}, {"src/b.ts", one}, {"x", one}, {"new", one}}, false), 10,
              V{"new"}},
             {"added after a truncated old",
              snapshotOf({{"src/a.ts", one}}, true),
              snapshotOf({{"src/a.ts", newer}, {"new", one}}, false), 10, V{"src/a.ts"}},
             {"missing from a truncated new", base, snapshotOf({{"src/a.ts", newer}}, true), 10, V{"src/a.ts"}},
             {"mixed, sorted and cut", snapshotOf({{"c", one}, {"a", one}, {"e", one}}, false),
              snapshotOf({{"a", newer}, {"b", one}, {"d", one}, {"e", one}}, false), 3, V{"a", "b", "c"}},
         }) {
        EXPECT_EQ(FolderScanner::changes(c.old, c.now, c.limit), c.changed) << c.what;
    }
}

TEST(FolderScannerTest, ChangesOnARealFolder) {
    const testing::TempDir dir("orvek-scan");
    write(dir / "src/a.ts", "a");
    write(dir / "src/b.ts", "b");
    const FolderSnapshot before = FolderScanner::snapshot(dir.path());
    const timespec later[2] = {{UTIME_OMIT, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/a.ts").c_str(), later, 0), 0);
    fs::remove(dir / "src/b.ts");
    const FolderSnapshot after = FolderScanner::snapshot(dir.path());
    EXPECT_EQ(FolderScanner::changes(before, after, 100), (std::vector<std::string>{"src/a.ts", "src/b.ts"}));
    EXPECT_EQ(FolderScanner::changes(before, after, 1), (std::vector<std::string>{"src/a.ts"}));
}

}  // namespace
}  // namespace orvek::project
