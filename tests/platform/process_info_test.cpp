#include "platform/process_info.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvek::platform {
namespace {

TEST(ProcessInfo, ExecutablePathOfARunningProcess) {
    auto path = executablePath(::getpid());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());

    EXPECT_EQ(executablePath(0), std::nullopt);
    EXPECT_EQ(executablePath(-1), std::nullopt);
    EXPECT_EQ(executablePath(0x3ffffff0), std::nullopt);  // above any pid the kernel hands out
}

// The state shown is the main thread's: a Z or X process counts as ended only with at most one thread left.
TEST(ProcessInfo, AZombieHasAtMostOneThread) {
    const struct {
        char state;
        int threads;
        bool zombie;
    } cases[] = {{'Z', 1, true}, {'X', 0, true}, {'Z', 3, false}, {'X', 2, false}, {'S', 1, false}, {'R', 4, false}};
    for (const auto& c : cases) {
        const std::string line = "42 (a (b) c) " + std::string(1, c.state) + " 1 42 43 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 " +
                                 std::to_string(c.threads) + " 0 12345 0 0\n";
        const auto stat = parseProcessStat(42, line);
        ASSERT_TRUE(stat) << line;
        EXPECT_EQ(stat->parent, 1) << line;
        EXPECT_EQ(stat->group, 42) << line;
        EXPECT_EQ(stat->session, 43) << line;
        EXPECT_EQ(stat->threads, c.threads) << line;
        EXPECT_EQ(stat->startTicks, 12345u) << line;
        EXPECT_EQ(stat->isZombie(), c.zombie) << line;
    }
}

}  // namespace
}  // namespace orvek::platform
