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

}  // namespace
}  // namespace orvek::platform
