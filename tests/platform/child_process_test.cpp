#include "tests/support/child_process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

ChildProcess shell(const std::string& script, ChildProcess::Options options = {}) {
    options.argv = {"/bin/sh", "-c", script};
    return ChildProcess(options);
}

TEST(ChildProcess, EchoesLinesThroughCat) {
    ChildProcess cat({.argv = {"/bin/cat"}});
    EXPECT_GT(cat.pid(), 0);
    ASSERT_TRUE(cat.writeLine("first"));
    EXPECT_EQ(cat.readLine(), "first");
    const std::string big(200000, 'b');  // larger than a pipe holds: the child must be read as we write
    ASSERT_TRUE(cat.write(big + "\nlast without newline"));
    EXPECT_EQ(cat.readLine(), big);
    cat.closeStdin();
    EXPECT_EQ(cat.readLine(), "last without newline");
    EXPECT_EQ(cat.readLine(), std::nullopt);
    EXPECT_FALSE(cat.timedOut());
    EXPECT_EQ(cat.wait(), 0);
}

TEST(ChildProcess, ReadLineTimesOutAtItsDeadline) {
    ChildProcess cat({.argv = {"/bin/cat"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cat.readLine(0.1), std::nullopt);
    EXPECT_TRUE(cat.timedOut());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(cat.wait(0.05), std::nullopt);  // still running
    // The destructor kills and reaps it.
}

TEST(ChildProcess, EnvironmentDirectoryAndStderr) {
    TempDir dir;
    ::setenv("ORVEK_CHILD_INHERITED", "yes", 1);
    ::setenv("ORVEK_CHILD_UNSET", "present", 1);
    {
        ChildProcess child = shell(
            "echo \"$ORVEK_CHILD_ADDED|$ORVEK_CHILD_INHERITED|${ORVEK_CHILD_UNSET-gone}\"; pwd; echo oops >&2; exit 3",
            {.environment = {{"ORVEK_CHILD_ADDED", "added"}},
             .unsetVariables = {"ORVEK_CHILD_UNSET"},
             .workingDirectory = dir.path()});
        EXPECT_EQ(child.readLine(), "added|yes|gone");
        EXPECT_EQ(child.readLine(), dir.path().string());
        EXPECT_TRUE(child.waitForStderr("oops"));
        EXPECT_EQ(child.wait(), 3);
        EXPECT_EQ(child.stderrText(), "oops\n");
        EXPECT_FALSE(child.waitForStderr("never written", 5));  // stderr ended: no waiting out the time
    }
    {
        ChildProcess child = shell("echo \"${ORVEK_CHILD_INHERITED-none}|$ORVEK_CHILD_ADDED\"",
                                   {.environment = {{"ORVEK_CHILD_ADDED", "only"}}, .clearEnvironment = true});
        EXPECT_EQ(child.readLine(), "none|only");
        EXPECT_EQ(child.wait(), 0);
    }
    {
        // Once wait() has answered, what the child wrote last is there to read.
        ChildProcess child = shell("echo last words >&2");
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(child.stderrText(), "last words\n");
    }
    ::unsetenv("ORVEK_CHILD_INHERITED");
    ::unsetenv("ORVEK_CHILD_UNSET");
}

TEST(ChildProcess, SignalsAndClosedPipes) {
    {
        ChildProcess child({.argv = {"/bin/cat"}});
        child.kill(SIGTERM);
        EXPECT_EQ(child.wait(), 128 + SIGTERM);
        // Writing to a child that is gone fails instead of raising SIGPIPE in the test.
        EXPECT_FALSE(child.write(std::string(1 << 20, 'x')));
    }
    {
        // With standard output closed from the start, the child's write meets a broken pipe; it starts with
        // default signal handling, so SIGPIPE ends it.
        ChildProcess child = shell("echo hello; echo after >&2", {.closeStdout = true});
        EXPECT_EQ(child.wait(), 128 + SIGPIPE);
        EXPECT_EQ(child.readLine(), std::nullopt);
    }
}

TEST(ChildProcess, StartFailuresThrowAndGrandchildrenDoNotHang) {
    EXPECT_THROW(ChildProcess({.argv = {"/nonexistent/program"}}), std::runtime_error);
    EXPECT_THROW(ChildProcess({.argv = {}}), std::invalid_argument);

    const auto start = std::chrono::steady_clock::now();
    {
        // A grandchild keeps both output pipes open long after the child has gone.
        ChildProcess child = shell("sleep 60 & echo started");
        EXPECT_EQ(child.readLine(), "started");
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(child.readRemainingStdout(0.1), "");
        EXPECT_TRUE(child.timedOut());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace orvek::testing
