// Each of the three programs with a standard output in non-blocking mode whose reader comes a second late:
// the pipe fills, writes fail with EAGAIN for a while, and still every request is answered, in order.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::testing {
namespace {

struct ProgramCase {
    const char* name;
    std::vector<std::string> argv;
};

void PrintTo(const ProgramCase& program, std::ostream* out) { *out << program.name; }

class SlowReaderTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(SlowReaderTest, AnswersEveryRequestOnceTheReaderComes) {
    TempDir folder("orvek-slow-reader");
    ChildProcess::Options options;
    options.argv = GetParam().argv;
    options.clearEnvironment = true;
    options.environment = {{"HOME", folder.path().string()},
                           {"ORVEK_MEMORY_DB", (folder / "memory.sqlite").string()},
                           {"PATH", "/usr/bin:/bin"}};
    options.nonBlockingStdout = true;
    options.stdoutReadDelay = 1.0;
    ChildProcess child(options);

    // Replies of about 4 KB each: 60 of them are several times what the pipe holds.
    constexpr int requests = 60;
    const std::string padding(4000, 'x');
    for (int i = 0; i < requests; ++i) {
        ASSERT_TRUE(child.writeLine(R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + padding +
                                    R"(","method":"ping"})"));
    }
    for (int i = 0; i < requests; ++i) {
        auto line = child.readLine();
        ASSERT_TRUE(line) << "no reply to request " << i << "; stderr: " << child.stderrText();
        auto reply = platform::parseJSON(*line);
        ASSERT_TRUE(reply) << line->substr(0, 200);
        EXPECT_EQ((*reply)["id"], std::to_string(i) + padding);
        EXPECT_TRUE(reply->contains("result")) << line->substr(0, 200);
    }
    child.closeStdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderrText().find("stdout closed"), std::string::npos) << child.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SlowReaderTest,
    ::testing::Values(ProgramCase{"project", {ORVEK_PROJECT_BIN}}, ProgramCase{"memory", {ORVEK_MEMORY_BIN}},
                      ProgramCase{"gate", {ORVEK_GATE_BIN, "--", std::string(ORVEK_HELPER_DIR) + "/gate_child"}}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvek::testing
