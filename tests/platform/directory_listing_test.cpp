#include "platform/directory_listing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/restricted_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::platform {
namespace {

namespace fs = std::filesystem;
using testing::wrongInChild;

TEST(DirectoryListingTest, OpensOnlyARealSubfolderOfItsOwn) {
    const testing::TempDir dir("orvek-listing");
    fs::create_directories(dir / "top/sub/inner");
    std::ofstream(dir / "top/sub/inner/file") << "x";
    std::ofstream(dir / "top/file") << "x";
    fs::create_directory_symlink(dir / "top/sub", dir / "top/link");

    std::optional<DirectoryListing> top = DirectoryListing::open((dir / "top").string(), false);
    ASSERT_TRUE(top);
    std::optional<DirectoryListing> sub = top->openSubfolder("sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->names(), std::vector<std::string>{"inner"});

    for (const char* refused : {"link", "file", "missing", "", ".", "..", "sub/inner", "/tmp"})
        EXPECT_FALSE(top->openSubfolder(refused)) << refused;

    // Once open, a folder is itself: moving it and putting a link in its place changes nothing below it.
    fs::rename(dir / "top/sub", dir / "moved");
    fs::create_directory_symlink(dir / "moved/inner", dir / "top/sub");
    std::optional<DirectoryListing> inner = sub->openSubfolder("inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->names(), std::vector<std::string>{"file"});
    EXPECT_FALSE(top->openSubfolder("sub"));
}

int descendantCases(const fs::path& dir) {
    int wrong = 0;
    std::optional<DirectoryListing> top = DirectoryListing::open((dir / "top").string(), false);
    if (!top) return 101;
    auto opened = top->openDescendant("a/b/c");
    if (!std::holds_alternative<DirectoryListing>(opened) ||
        std::get<DirectoryListing>(opened).names() != std::vector<std::string>{"file"})
        ++wrong;
    for (const char* refused : {"a/link/c", "a/link", "a/b/out", "a/b/out/top", "a/plain", "a/../a/b", "../top",
                                "/tmp", "", "a/missing/c"}) {
        auto failure = top->openDescendant(refused);
        if (!std::holds_alternative<DirectoryListing::Failure>(failure) ||
            std::get<DirectoryListing::Failure>(failure) != DirectoryListing::Failure::unavailable)
            ++wrong;
    }
    return wrong;
}

TEST(DirectoryListingTest, OpensADescendantOnlyThroughRealFolders) {
    const testing::TempDir dir("orvek-listing");
    fs::create_directories(dir / "top/a/b/c");
    std::ofstream(dir / "top/a/b/c/file") << "x";
    std::ofstream(dir / "top/a/plain") << "x";
    fs::create_directory_symlink(dir / "top/a/b", dir / "top/a/link");
    fs::create_directory_symlink(dir.path(), dir / "top/a/b/out");

    std::optional<DirectoryListing> top = DirectoryListing::open((dir / "top").string(), false);
    ASSERT_TRUE(top);
    auto opened = top->openDescendant("a/b/c");
    ASSERT_TRUE(std::holds_alternative<DirectoryListing>(opened));
    EXPECT_EQ(std::get<DirectoryListing>(opened).names(), std::vector<std::string>{"file"});
    for (const char* refused : {"a/link/c", "a/link", "a/b/out", "a/b/out/top", "a/plain", "a/../a/b", "../top",
                                "/tmp", "", "a/missing/c"}) {
        auto failure = top->openDescendant(refused);
        ASSERT_TRUE(std::holds_alternative<DirectoryListing::Failure>(failure)) << refused;
        EXPECT_EQ(std::get<DirectoryListing::Failure>(failure), DirectoryListing::Failure::unavailable);
    }
    // The same where the kernel lacks openat2 or a filter refuses it.
    for (int error : {ENOSYS, EPERM}) {
        EXPECT_EQ(wrongInChild(error, false, [&] { return descendantCases(dir.path()); }), 0) << error;
    }
}

// The cases of the file test below, each one that goes wrong named on standard error.
int descendantFileCases(const fs::path& dir) {
    constexpr std::uint64_t limit = 4;
    int wrong = 0;
    const std::string top = (dir / "top").string();
    auto opened = DirectoryListing::openDescendantFile(top, "a/b/file", limit);
    char bytes[8] = {};
    if (!std::holds_alternative<OpenedFile>(opened) || std::get<OpenedFile>(opened).size != 3 ||
        ::read(std::get<OpenedFile>(opened).fd.get(), bytes, sizeof bytes) != 3 || std::string(bytes) != "abc") {
        std::fprintf(stderr, "a/b/file not opened as itself\n");
        ++wrong;
    }
    const std::vector<std::pair<std::string, FileReadFailure>> refused = {
        {"a/b/file-link", FileReadFailure::cannotOpen},   // a link to a file inside
        {"a/link/file", FileReadFailure::cannotOpen},     // a link to a folder inside, on the way
        {"a/out/outside", FileReadFailure::cannotOpen},   // a link out, on the way
        {"a/b/big-link", FileReadFailure::cannotOpen},    // a link to a file too large
        {"a/b", FileReadFailure::cannotOpen},
        {"a/b/pipe", FileReadFailure::cannotOpen},        // a FIFO without a writer: refused, not waited on
        {"a/b/locked", FileReadFailure::cannotOpen},      // unreadable
        {"a/b/missing", FileReadFailure::cannotOpen},
        {"a/../a/b/file", FileReadFailure::cannotOpen},
        {"./a/b/file", FileReadFailure::cannotOpen},
        {"../top/a/b/file", FileReadFailure::cannotOpen},
        {(dir / "top/a/b/file").string(), FileReadFailure::cannotOpen},
        {"", FileReadFailure::cannotOpen},
        {"a/b/big", FileReadFailure::tooLarge},
        {"a/b/big-locked", FileReadFailure::tooLarge},    // unreadable, and named too large all the same
    };
    for (const auto& [path, failure] : refused) {
        auto result = DirectoryListing::openDescendantFile(top, path, limit);
        if (!std::holds_alternative<FileReadFailure>(result) || std::get<FileReadFailure>(result) != failure) {
            std::fprintf(stderr, "%s: not refused as it should be\n", path.c_str());
            ++wrong;
        }
    }
    return wrong;
}

TEST(DirectoryListingTest, OpensADescendantFileOnlyThroughRealFoldersAndNotAsALink) {
    const testing::TempDir dir("orvek-listing");
    fs::create_directories(dir / "top/a/b");
    std::ofstream(dir / "top/a/b/file") << "abc";
    std::ofstream(dir / "top/a/b/big") << "12345";
    std::ofstream(dir / "top/a/b/locked") << "abc";
    std::ofstream(dir / "top/a/b/big-locked") << "12345";
    std::ofstream(dir / "outside") << "out";
    fs::permissions(dir / "top/a/b/locked", fs::perms::none);
    fs::permissions(dir / "top/a/b/big-locked", fs::perms::none);
    ASSERT_EQ(::mkfifo((dir / "top/a/b/pipe").c_str(), 0644), 0);
    fs::create_symlink(dir / "top/a/b/file", dir / "top/a/b/file-link");
    fs::create_symlink(dir / "top/a/b/big", dir / "top/a/b/big-link");
    fs::create_directory_symlink(dir / "top/a/b", dir / "top/a/link");
    fs::create_directory_symlink(dir.path(), dir / "top/a/out");
    // Where the cases run as nobody, it must be able to walk to the files; the folder and one on the way may be
    // entered by it but not listed.
    for (const fs::path& folder : {dir.path(), dir / "top", dir / "top/a"})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    // With openat2, and name by name where the kernel lacks it.
    for (int refusal : {0, ENOSYS}) {
        EXPECT_EQ(wrongInChild(refusal, true, [&] { return descendantFileCases(dir.path()); }), 0) << refusal;
    }
}

}  // namespace
}  // namespace orvek::platform
