// orvek-project's own behaviour between its standard input, output and error: start-up line, the line loop,
// the end of input and a standard output that went away.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "tests/support/child_process.hpp"

namespace orvek {
namespace {

using testing::ChildProcess;

// Runs the program once per test and checks its exact output, log text and exit status. launch
// removes the three ORVEK variables from the inherited environment, so a test sees only the values
// it passes in. Those values must win over the removal: the first test sets ORVEK_PROJECT_SOCKET
// and expects it in the start-up line. Closing standard input is the normal way to end the child,
// and a closed standard output is the other.
std::unique_ptr<ChildProcess> launch(std::map<std::string, std::string> environment = {}, bool closeStdout = false) {
    ChildProcess::Options options;
    options.argv = {ORVEK_PROJECT_BIN};
    options.unsetVariables = {"ORVEK_PROJECT_SOCKET", "ORVEK_PROJECT_TOKEN", "ORVEK_SPACE_ID"};
    options.environment = std::move(environment);
    options.closeStdout = closeStdout;
    return std::make_unique<ChildProcess>(options);
}

void expectEveryLogLineIsPrefixed(const std::string& text) {
    ASSERT_FALSE(text.empty());
    // Checked apart from the loop, because getline also accepts a last line without a newline and
    // would hide a log line that was cut off.
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("orvek-project: ", 0), 0u) << line;
}

TEST(ProjectProgram, EmptyInputEndsAtOnceAfterTheStartupLine) {
    // Values are trimmed: the socket path loses its space and newline, and a space id of blanks
    // counts as unset and is printed as a dash.
    auto program = launch({{"ORVEK_PROJECT_SOCKET", " /tmp/orvek-x.sock\n"}, {"ORVEK_SPACE_ID", "   "}});
    program->closeStdin();
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(program->readRemainingStdout(), "");
    EXPECT_EQ(program->stderrText(),
              "orvek-project: v0.1.0 protocol 2025-06-18 socket=/tmp/orvek-x.sock space=- "
              "(no token; tools will report orvek as not reachable)\n");
}

TEST(ProjectProgram, WritesOneLinePerReplyAndNothingForTheRest) {
    auto program = launch({{"ORVEK_PROJECT_TOKEN", "t"}, {"ORVEK_SPACE_ID", "s-1"}});
    // Four blank lines, a notification and a response (a result but no method) get no reply. Both
    // pings do, although one ends in a carriage return and newline and the other has no jsonrpc
    // member.
    ASSERT_TRUE(program->write("   \n\t\n\r\n\n"
                               "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n"
                               "{\"id\":\"b\",\"method\":\"ping\"}\n"));
    EXPECT_EQ(program->readLine(), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(program->readLine(), R"({"id":"b","jsonrpc":"2.0","result":{}})");
    program->closeStdin();
    EXPECT_EQ(program->readRemainingStdout(), "");
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(program->stderrText(), "orvek-project: v0.1.0 protocol 2025-06-18 socket=- space=s-1\n");
}

TEST(ProjectProgram, LastLineWithoutNewlineIsAnswered) {
    auto program = launch();
    ASSERT_TRUE(program->write(R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})"));
    program->closeStdin();
    EXPECT_EQ(program->readRemainingStdout(),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(program->wait(), 0);
}

TEST(ProjectProgram, InvalidUTF8InsideAStringIsRepaired) {
    auto program = launch();
    // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that the bracket does
    // not continue. Each becomes one U+FFFD, the bytes ef bf bd, and the bracket is kept.
    ASSERT_TRUE(program->writeLine("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"a\xff\xc3(b\"}}"));
    EXPECT_EQ(program->readLine(),
              "{\"error\":{\"code\":-32602,\"message\":\"Unknown tool: a\xef\xbf\xbd\xef\xbf\xbd(b\"},"
              "\"id\":1,\"jsonrpc\":\"2.0\"}");
}

TEST(ProjectProgram, ClosedStandardOutputEndsTheProgramQuietly) {
    auto program = launch({}, /*closeStdout=*/true);
    ASSERT_TRUE(program->waitForStderr("protocol"));
    program->writeLine(R"({"id":1,"method":"ping"})");
    // Errno 32 is EPIPE. The write has to fail with it rather than let SIGPIPE kill the process,
    // or neither this line nor exit code 0 would appear. Standard input is still open, so the
    // failed write alone ends the program.
    EXPECT_TRUE(program->waitForStderr("orvek-project: stdout closed (errno 32); exiting\n"));
    EXPECT_EQ(program->wait(), 0);
    expectEveryLogLineIsPrefixed(program->stderrText());
}

}  // namespace
}  // namespace orvek
