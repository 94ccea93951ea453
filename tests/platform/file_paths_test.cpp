#include "platform/file_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace orvek::platform {
namespace {

// A pipe holding the bytes, its writing end closed: reading it ends where the bytes end, and, like a file
// of /proc, it reports no size.
UniqueFd pipeHolding(const std::string& bytes) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    EXPECT_EQ(::write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return reader;
}

TEST(ReadToEnd, ReadsOnToTheEndOrOnePastTheLimit) {
    const struct {
        std::size_t held;      // bytes in the pipe
        std::string before;    // already in the buffer
        std::size_t limit;
        std::size_t expected;  // the reported size
        std::size_t result;    // bytes in the buffer afterwards
    } cases[] = {
        {0, "", 100, 0, 0},
        {100, "", 100, 0, 100},
        {101, "", 100, 0, 101},
        {50000, "", 100, 0, 101},
        {50000, "", 60000, 0, 50000},     // grows well past its first step
        {50000, "", 60000, 10, 50000},    // holds more than it reports
        {40000, "abc", 60000, 0, 40003},  // appends to what was read before
        {10, std::string(200, 'x'), 100, 0, 200},  // over the limit already: nothing more is read
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.held) + " bytes, limit " + std::to_string(test.limit));
        std::string held(test.held, 'a');
        for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<char>('a' + i % 26);
        UniqueFd fd = pipeHolding(held);
        std::string bytes = test.before;
        ASSERT_TRUE(readToEnd(fd.get(), bytes, test.limit, test.expected));
        ASSERT_EQ(bytes.size(), test.result);
        EXPECT_EQ(bytes, (test.before + held).substr(0, test.result));
    }
}

TEST(ReadToEnd, AReadErrorIsReportedWithWhatWasRead) {
    UniqueFd fd(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));  // reading from its start fails with EIO
    ASSERT_TRUE(fd.valid());
    std::string bytes = "kept";
    EXPECT_FALSE(readToEnd(fd.get(), bytes, 100));
    EXPECT_EQ(bytes, "kept");
}

}  // namespace
}  // namespace orvek::platform
