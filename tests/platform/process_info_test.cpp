#include "platform/process_info.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace orvek::platform
