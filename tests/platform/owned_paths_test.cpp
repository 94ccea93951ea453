/*
 * Exercises the file and folder calls against real items in a temporary folder that is made and
 * removed around the test. Calls that change something return 0 or an errno value, while
 * linkStatus returns an empty optional and writes the errno through its pointer.
 */
#include "platform/owned_paths.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/uuid.hpp"

namespace orvek::platform {
namespace {

namespace fs = std::filesystem;

class OwnedPathsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("orvek-owned-" + makeUUID());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(OwnedPathsTest, CreatesOnceAndReportsTheItemItselfNeverTheLinkTarget) {
    const fs::path file = folder_ / "data.db";
    EXPECT_EQ(createFileExclusively(file, 0600), 0);
    EXPECT_EQ(createFileExclusively(file, 0600), EEXIST);
    // The mode differs from the one given at creation, so the 0640 read back below can come only
    // from this call.
    EXPECT_EQ(setPermissions(file, 0640), 0);

    const fs::path sub = folder_ / "run";
    EXPECT_EQ(makeFolder(sub, 0700), 0);
    EXPECT_EQ(makeFolder(sub, 0700), EEXIST);
    fs::create_directory_symlink(sub, folder_ / "link");

    std::optional<LinkStatus> fileStatus = linkStatus(file);
    ASSERT_TRUE(fileStatus);
    EXPECT_EQ(fileStatus->kind, LinkKind::regular);
    EXPECT_EQ(fileStatus->permissions, 0640u);
    EXPECT_EQ(fileStatus->owner, currentUserID());

    std::optional<LinkStatus> subStatus = linkStatus(sub);
    ASSERT_TRUE(subStatus);
    EXPECT_EQ(subStatus->kind, LinkKind::directory);

    // The link points at an existing folder, so a lookup that followed it would report a directory
    // here.
    std::optional<LinkStatus> linkItself = linkStatus(folder_ / "link");
    ASSERT_TRUE(linkItself);
    EXPECT_EQ(linkItself->kind, LinkKind::other);

    int error = 0;
    EXPECT_FALSE(linkStatus(folder_ / "missing", &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(setPermissions(folder_ / "missing", 0600), ENOENT);
    // A missing parent folder is an error; it is not created on the way.
    EXPECT_EQ(createFileExclusively(folder_ / "missing" / "file", 0600), ENOENT);
}

}  // namespace
}  // namespace orvek::platform
