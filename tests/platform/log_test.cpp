/*
 * Captures stderr around a few writes and compares the exact bytes, then swaps the system log sink
 * for one that records. The program name and the sink outlive a single call, so each test puts
 * back what it changed before it ends.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "tests/support/captured_stderr.hpp"

namespace orvek::platform {
namespace {

using orvek::testing::CapturedStderr;

TEST(Log, OneEventIsOneLine) {
    CapturedStderr captured;
    setLogProgramName("");
    logLine("before a name");
    setLogProgramName("orvek-test");
    // Every line break byte turns into one space, so "\r\n" leaves two spaces before "end".
    logLine("line one\nline two\r\nend");
    logLine("");
    EXPECT_EQ(captured.finish(), "before a name\norvek-test: line one line two  end\norvek-test: \n");
    setLogProgramName("");
}

TEST(Log, ConcurrentLinesStayWhole) {
    CapturedStderr captured;
    setLogProgramName("orvek-test");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) logLine("thread " + std::to_string(t) + " " + std::string(200, 'a' + t));
        });
    }
    for (auto& thread : threads) thread.join();
    setLogProgramName("");
    std::istringstream lines(captured.finish());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.rfind("orvek-test: thread ", 0), 0u) << line;
        // A thread pads its lines with 200 copies of its own letter, so bytes mixed in from
        // another thread would break the run that ends the line.
        const char letter = line.back();
        ASSERT_EQ(line.substr(line.size() - 200), std::string(200, letter)) << line;
    }
    EXPECT_EQ(count, 800);
}

TEST(Log, SystemLogSinkCanBeReplaced) {
    std::vector<std::string> seen;
    SystemLogSink previous = setSystemLogSink([&](std::string_view m) { seen.emplace_back(m); });
    systemLog("first");
    systemLog("second");
    // The recording sink refers to the local vector, so it must be out of use before the test
    // returns.
    SystemLogSink mine = setSystemLogSink(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(mine);
}

}  // namespace
}  // namespace orvek::platform
