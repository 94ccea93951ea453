#include "platform/directory_listing.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

// In a child whose kernel answers openat2 with `error` when `refuseOpenat2` (as container filters that
// predate the call do), the cases below; the child's exit status is the number of cases that went wrong.
int descendantCases(const fs::path& dir, bool refuseOpenat2, int error) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (refuseOpenat2) {
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(100);
        }
        int wrong = 0;
        std::optional<DirectoryListing> top = DirectoryListing::open((dir / "top").string(), false);
        if (!top) ::_exit(101);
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
        ::_exit(wrong);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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
    for (int error : {ENOSYS, EPERM}) EXPECT_EQ(descendantCases(dir.path(), true, error), 0) << error;
}

}  // namespace
}  // namespace orvek::platform
