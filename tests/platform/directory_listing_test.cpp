#include "platform/directory_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace orvek::platform {
namespace {

namespace fs = std::filesystem;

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
        ASSERT_TRUE(std::holds_alternative<DirectoryListing::OpenFailure>(failure)) << refused;
        EXPECT_EQ(std::get<DirectoryListing::OpenFailure>(failure), DirectoryListing::OpenFailure::unavailable);
    }
}

}  // namespace
}  // namespace orvek::platform
