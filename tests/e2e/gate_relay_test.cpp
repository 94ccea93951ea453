// orvek-gate end to end: the built program in front of the scripted child, with a real helper-socket
// server as the host app, answered step by step by each test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "platform/uuid.hpp"
#include "tests/support/gate_session.hpp"

namespace orvek::testing {
namespace {

using Json = platform::Json;
using Method = GateHost::Method;
using S = GateSession;

constexpr std::string_view unreachableText =
    "orvek could not check this browser action, so it was not done. orvek may have quit. Nothing was clicked or "
    "sent.";

Json allow(bool track = false) { return Json{{"allow", true}, {"track", track}}; }

bool childGot(const S& session, const std::string& method) {
    for (const Json& line : session.childReceived()) {
        if (line.is_object() && line.value("method", "") == method) return true;
    }
    return false;
}

TEST(GateCommandLine, UsageAndLaunchFailures) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string logged;
    };
    const Case cases[] = {
        {{}, 2, "orvek-gate: usage: orvek-gate -- <command> [args...]"},
        {{"a", "--"}, 2, "orvek-gate: usage: orvek-gate -- <command> [args...]"},
        {{"--", "/nonexistent/tarvel"}, 127, "orvek-gate: could not start the browser tools (/nonexistent/tarvel"},
        {{"--", "no-such-tarvel-command"}, 127, "orvek-gate: could not start the browser tools ("},
    };
    for (const auto& c : cases) {
        ChildProcess::Options options;
        options.argv = {ORVEK_GATE_BIN};
        options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess gate(options);
        EXPECT_EQ(gate.wait(), c.status);
        EXPECT_NE(gate.stderrText().find(c.logged), std::string::npos) << gate.stderrText();
    }
}

TEST(GateCommandLine, ChildCommandEnvironmentAndPath) {
    TempDir dir("orvek-gate-env");
    std::string log = (dir / "child.log").string();
    // Before "--" everything is the gate's; a bare name is found on PATH, as an executable file: an
    // executable FIFO of that name earlier on the PATH is passed over. The gate's variables never reach
    // the child, not even when set empty.
    ASSERT_EQ(::mkfifo((dir / "gate_child").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "gate_child").c_str(), 0755), 0);
    ChildProcess::Options options;
    options.argv = {ORVEK_GATE_BIN, "a", "--", "gate_child", "c", "--"};
    options.environment = {{"PATH", "/nonexistent:" + dir.path().string() + ":" + ORVEK_HELPER_DIR},
                           {"GATE_CHILD_LOG", log},
                           {"GATE_CHILD_EXIT_CODE", "6"},
                           {"ORVEK_GATE_SOCKET", ""},
                           {"ORVEK_GATE_TOKEN", " "},
                           {"ORVEK_GATE_ATTACH", ""},
                           {"ORVEK_GATE_TEST_REPLAY_TIMEOUT", "0.3"},
                           {"KEPT", "yes"}};
    ChildProcess gate(options);
    gate.closeStdin();
    EXPECT_EQ(gate.wait(), 6);
    EXPECT_NE(gate.stderrText().find("orvek-gate: started; gate unavailable: every tool call is refused\n"),
              std::string::npos)
        << gate.stderrText();

    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    Json start = platform::parseJSON(first).value_or(Json())["start"];
    EXPECT_EQ(start["argv"], Json::array({"c", "--"}));
    // Only those three are the gate's: everything else passes through.
    EXPECT_EQ(start["env"]["KEPT"], "yes");
    EXPECT_EQ(start["env"]["ORVEK_GATE_TEST_REPLAY_TIMEOUT"], "0.3");
    for (const char* name : {"ORVEK_GATE_SOCKET", "ORVEK_GATE_TOKEN", "ORVEK_GATE_ATTACH"}) {
        EXPECT_FALSE(start["env"].contains(name)) << name;
    }
}

TEST(GateRelay, WithoutHostEveryToolCallIsRefusedAndTheRestRelayed) {
    S session({.withHost = false});
    session.send(S::initialize(0));
    EXPECT_EQ(session.read()["result"]["serverInfo"]["name"], "gate-child");
    session.send(S::toolCall(1, "echo"));
    Json refusal = session.read();
    EXPECT_EQ(refusal["id"], 1);
    EXPECT_EQ(refusal["result"]["isError"], true);
    EXPECT_EQ(resultText(refusal), unreachableText);
    // Batches holding a tool call are refused whole; unreadable lines get nothing.
    session.sendRaw(R"([{"id":2,"method":"tools/call"},{"id":"b","method":"tools/list"}])");
    Json batch = session.read();
    ASSERT_TRUE(batch.is_array());
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["error"]["code"], -32600);
    EXPECT_EQ(batch[1]["id"], "b");
    // So are batches nested in a batch, at any depth.
    session.sendRaw(R"([[{"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{}}}]])");
    EXPECT_EQ(session.read(), Json::array());
    session.sendRaw("");
    session.sendRaw("{not json");
    session.send(S::request(3, "tools/list"));
    EXPECT_EQ(session.read()["id"], 3);
    // An empty line from the child is relayed as an empty line.
    session.send(S::request(4, "test/say", {{"line", ""}}));
    EXPECT_EQ(session.gate().readLine(), "");
    EXPECT_TRUE(session.gate().waitForStderr("dropped a message that is not one readable JSON-RPC message"));

    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    EXPECT_FALSE(childGot(session, "tools/call"));
    for (const Json& event : session.childLog()) {
        EXPECT_EQ(event.value("got", "").find("tools\\/call"), std::string::npos) << event;
    }
    // The child saw each relayed line re-encoded: compact, keys sorted, slashes escaped.
    EXPECT_EQ(session.childLog()[2]["got"], R"({"id":3,"jsonrpc":"2.0","method":"tools\/list","params":{}})");
}

TEST(GateRelay, IdsGoBackAsWrittenAndBytesAfterAMessageMakeItUnreadable) {
    S session({});
    // Relayed: the child gets the id as written, and its answer carries it back.
    session.sendRaw(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"tools/list"})");
    EXPECT_EQ(session.gate().readLine(), R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})");

    // The gate's own replies: a ping while a decision is pending, and the refusal.
    session.sendRaw(R"({"jsonrpc":"2.0","id":2.50,"method":"tools/call","params":{"name":"echo"}})");
    auto check = session.host().next();
    ASSERT_TRUE(check);
    session.sendRaw(R"({"jsonrpc":"2.0","id":-18446744073709551616,"method":"ping"})");
    EXPECT_EQ(session.gate().readLine(), R"({"id":-18446744073709551616,"jsonrpc":"2.0","result":{}})");
    check->reply(Json{{"allow", false}, {"message", "no"}});
    EXPECT_EQ(session.gate().readLine(),
              R"({"id":2.50,"jsonrpc":"2.0","result":{"content":[{"text":"no","type":"text"}],"isError":true}})");

    // The whole line is the message: a NUL byte and text after the value make it unreadable.
    session.sendRaw(std::string("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\0this is not JSON", 57));
    session.send(S::request(8, "ping"));
    EXPECT_EQ(session.read()["id"], 8);
    EXPECT_TRUE(session.gate().waitForStderr("orvek-gate: dropped a message that is not one readable JSON-RPC message"));
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    for (const Json& line : session.childReceived()) EXPECT_NE(line.value("id", Json()), 7);
}

TEST(GateDecisions, AllowRefuseAndTrackWithNotes) {
    S session({});
    session.send(S::toolCall(1, "echo", {{"a", "x/y"}}));
    auto check = session.host().next();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->method, Method::gateCheck);
    EXPECT_EQ(check->params["tool"], "echo");
    EXPECT_EQ(check->params["arguments"], R"({"a":"x\/y"})");
    std::string callID = check->params["call"];
    EXPECT_TRUE(platform::isUUID(callID));
    check->reply(allow(true));

    // The tracked response waits for gate_done, whose notes join the result.
    auto done = session.host().next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, Method::gateDone);
    EXPECT_EQ(done->params, Json({{"call", callID}}));
    done->reply(Json{{"notes", {"first", "second"}}});
    Json response = session.read();
    EXPECT_EQ(response["id"], 1);
    EXPECT_EQ(resultText(response, 0), R"(echo {"a":"x/y"})");
    EXPECT_EQ(resultText(response, 1), "first\nsecond");

    // Refusals: the host's message, else the default; "allow" must be the Boolean true.
    const std::pair<Json, std::string> refusals[] = {
        {Json{{"allow", false}, {"message", "Not on this page."}}, "Not on this page."},
        {Json{{"allow", "true"}}, "orvek did not allow this browser action. Nothing was done."},
        {Json::object(), "orvek did not allow this browser action. Nothing was done."},
    };
    int id = 10;
    for (const auto& [reply, text] : refusals) {
        session.send(S::toolCall(id, "echo"));
        auto refused = session.host().next();
        ASSERT_TRUE(refused);
        refused->reply(reply);
        Json answer = session.read();
        EXPECT_EQ(answer["id"], id);
        EXPECT_EQ(answer["result"]["isError"], true);
        EXPECT_EQ(resultText(answer), text);
        ++id;
    }
    // A host error counts as no answer.
    session.send(S::toolCall(20, "echo"));
    session.host().next()->reply(project::ProjectIPCError(project::ProjectIPC::ErrorCode::busy, "busy"));
    EXPECT_EQ(resultText(session.read()), unreachableText);
    EXPECT_TRUE(session.gate().waitForStderr(
        "orvek-gate: gate check failed; call refused (orvek answered with an error (busy): busy)\n"));

    // Untracked: no gate_done, and the child's response passes unchanged.
    session.send(S::toolCall(21, "echo"));
    session.host().next()->reply(allow(false));
    Json plain = session.read();
    EXPECT_EQ(plain["id"], 21);
    EXPECT_EQ(plain["result"]["content"].size(), 1u);

    // A failed gate_done leaves the response without notes, and the log says why.
    session.send(S::toolCall(22, "echo"));
    session.host().next()->reply(allow(true));
    session.host().next()->reply(project::ProjectIPCError(project::ProjectIPC::ErrorCode::internal, "gone"));
    Json unnoted = session.readResponse(22);
    EXPECT_EQ(unnoted["result"]["content"].size(), 1u);
    EXPECT_TRUE(session.gate().waitForStderr(
        "orvek-gate: could not report a finished call (orvek answered with an error (internal): gone)\n"));

    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    std::size_t dones = 0;
    for (const auto& [method, params] : session.host().seen()) dones += method == Method::gateDone;
    EXPECT_EQ(dones, 2u);
    std::vector<Json> calls;
    for (const Json& line : session.childReceived()) {
        if (line.value("method", "") == "tools/call") calls.push_back(line["id"]);
    }
    EXPECT_EQ(calls, (std::vector<Json>{1, 21, 22}));
}

TEST(GateDecisions, LargeArgumentsReachTheHostAndAllowedCallsGoThrough) {
    S session({});
    session.host().setAutoReply([](Method method, const Json&) -> std::optional<GateHost::Reply> {
        if (method == Method::gateCheck) return GateHost::Reply(allow());
        return std::nullopt;
    });
    auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"6,000 slashes", std::string(6000, '/')},
        {"5,000 quotes", std::string(5000, '"')},
        {"4,100 backslashes", std::string(4100, '\\')},
        {"9,000 characters of JSON text", repeated(R"({"a":"b/c"},)", 750)},
        {"four-byte characters past the argument limit", "x" + repeated("\xF0\x9F\x98\x80", 3100)},
        {"letters at the argument limit", std::string(12274, 'a')},
        {"letters past it", std::string(12275, 'a')},
    };
    int id = 1;
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        Json arguments = {{"message", message}};
        session.send(S::toolCall(id, "echo", arguments));
        Json answer = session.readResponse(id);
        EXPECT_FALSE(answer["result"].value("isError", false)) << resultText(answer);
        EXPECT_EQ(resultText(answer), "echo " + arguments.dump());
        ++id;
    }
    std::size_t checks = 0;
    for (const auto& [method, params] : session.host().seen()) checks += method == Method::gateCheck;
    EXPECT_EQ(checks, std::size(cases));
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
}

TEST(GateDecisions, CallsAreDecidedOneAtATimeAndPingsAnsweredWhileWaiting) {
    S session({});
    session.send(S::request(1, "ping"));
    EXPECT_EQ(session.read()["id"], 1);
    session.send(S::toolCall(2, "echo"));
    session.send(S::toolCall(3, "echo"));
    auto first = session.host().next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->params["tool"], "echo");
    // While the host decides, the gate answers pings itself and the second call waits its turn.
    session.send(S::request("p", "ping"));
    EXPECT_EQ(session.read(), Json({{"id", "p"}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
    EXPECT_FALSE(session.host().next(0.2));
    first->reply(allow());
    EXPECT_EQ(session.read()["id"], 2);
    session.host().next()->reply(allow());
    EXPECT_EQ(session.read()["id"], 3);

    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    std::vector<Json> pings;
    for (const Json& line : session.childReceived()) {
        if (line.value("method", "") == "ping") pings.push_back(line["id"]);
    }
    EXPECT_EQ(pings, std::vector<Json>{1});
}

TEST(GateDecisions, CancellationsOfHeldCallsStayAtTheGate) {
    S session({});
    // Cancelled while its check is pending, then allowed with tracking: gate_done at once, nothing sent.
    session.send(S::toolCall(1, "echo"));
    auto pending = session.host().next();
    ASSERT_TRUE(pending);
    // Cancelled while still in the queue: the host is never asked.
    session.send(S::toolCall(2, "echo"));
    session.send(S::cancel(1));
    session.send(S::cancel(2));
    // A cancellation of anything else is passed on.
    session.send(S::request(3, "test/hold"));
    session.send(S::cancel(3));
    ASSERT_TRUE(session.waitForChildMethod("notifications/cancelled"));
    pending->reply(allow(true));
    auto done = session.host().next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, Method::gateDone);
    EXPECT_EQ(done->params["call"], pending->params["call"]);
    done->reply(Json::object());

    session.send(S::toolCall(4, "echo"));
    auto fourth = session.host().next();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->method, Method::gateCheck);
    fourth->reply(allow());
    // The first line the agent gets is the answer to 4: nothing came for 1 or 2.
    EXPECT_EQ(session.read()["id"], 4);

    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    std::vector<Json> received;
    for (const Json& line : session.childReceived()) received.push_back(line);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]["id"], 3);
    EXPECT_EQ(received[1]["params"]["requestId"], 3);
    EXPECT_EQ(received[2]["id"], 4);
}

TEST(GateEnding, EndOfInputWhileADecisionIsPending) {
    S session({.environment = {{"GATE_CHILD_EXIT_CODE", "5"}}});
    session.send(S::toolCall(1, "echo"));
    auto pending = session.host().next();
    ASSERT_TRUE(pending);
    // The child's input closes at once, so it ends and the gate with it, with the child's status.
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 5);
    EXPECT_EQ(session.gate().readRemainingStdout(), "");
    EXPECT_FALSE(childGot(session, "tools/call"));
    pending->reply(allow());
}

TEST(GateEnding, ChildEndsWithAHalfLineAndTrackedCallsOpen) {
    S session({});
    for (int id : {1, 2}) {
        session.send(S::toolCall(id, "hold"));
        session.host().next()->reply(allow(true));
    }
    ASSERT_TRUE(session.waitForChildLog([](const std::vector<Json>& log) {
        int calls = 0;
        for (const Json& event : log) calls += event.contains("got") && event["got"].get<std::string>().find("hold") != std::string::npos;
        return calls == 2;
    }));
    session.host().setAutoReply([](Method, const Json&) { return std::optional<GateHost::Reply>(Json::object()); });
    session.send(S::request(3, "test/half", {{"text", "{\"partial\":"}, {"code", 3}}));
    EXPECT_EQ(session.gate().readLine(), "{\"partial\":");
    EXPECT_EQ(session.gate().wait(), 3);
    std::vector<std::string> doneCalls;
    std::vector<std::string> checkCalls;
    for (const auto& [method, params] : session.host().seen()) {
        if (method == Method::gateDone) doneCalls.push_back(params["call"]);
        if (method == Method::gateCheck) checkCalls.push_back(params["call"]);
    }
    std::sort(doneCalls.begin(), doneCalls.end());
    std::sort(checkCalls.begin(), checkCalls.end());
    EXPECT_EQ(doneCalls, checkCalls);
}

TEST(GateEnding, ChildKilledBySignalGivesTheSignalNumber) {
    S session({.withHost = false});
    session.send(S::request(1, "test/exit", {{"signal", SIGTERM}}));
    EXPECT_EQ(session.gate().wait(), SIGTERM);
}

// Once the agent no longer reads, the first line the gate writes ends it with status 0, whichever thread
// writes it: the reader relaying the child's answer, or the worker refusing a call. The child would end
// with 5, and input stays open, so only the failed write can end the gate.
TEST(GateEnding, ClosedStandardOutputEndsTheGateWithStatusZero) {
    const std::string lines[] = {
        R"({"id":1,"jsonrpc":"2.0","method":"ping"})",
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        ChildProcess::Options options;
        options.argv = {ORVEK_GATE_BIN, "--", S::childPath()};
        options.environment = {{"GATE_CHILD_EXIT_CODE", "5"}};
        options.unsetVariables = {"ORVEK_GATE_SOCKET", "ORVEK_GATE_TOKEN", "ORVEK_GATE_ATTACH"};
        options.closeStdout = true;
        ChildProcess gate(options);
        ASSERT_TRUE(gate.waitForStderr("orvek-gate: started"));
        ASSERT_TRUE(gate.writeLine(line));
        EXPECT_EQ(gate.wait(), 0) << gate.stderrText();
    }
}

// A child that stops reading while it writes a lot must not stall the relay: writes to it never block a
// thread that the relay of its output needs.
TEST(GateRelay, ChildThatStopsReadingDoesNotStallTheRelay) {
    S session({.withHost = false});
    constexpr int floodLines = 3000;
    session.send(S::request(1, "test/flood", {{"count", floodLines}, {"first", 1000}, {"bytes", 2000}}));
    // Meanwhile the agent keeps writing: far more than the pipe to the child holds.
    std::string filler(4000, 'x');
    for (int i = 0; i < 1000; ++i) session.send(S::notification("notifications/progress", {{"filler", filler}}));
    session.send(S::request(2, "ping"));
    int flooded = 0;
    for (;;) {
        Json line = session.read();
        ASSERT_FALSE(line.is_null()) << "relay stalled after " << flooded << " lines";
        if (line["id"] == 2) break;
        flooded += line["id"].get<int>() >= 1000;
    }
    EXPECT_EQ(flooded, floodLines);
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
}

// An agent may hand the gate pipes that are non-blocking (the flag belongs to the pipe, shared with
// whoever else holds it). No input yet, or a full output pipe, is then a wait, not the end of the session.
TEST(GateRelay, NonBlockingStandardInputAndOutput) {
    int toGate[2], fromGate[2];
    ASSERT_EQ(::pipe2(toGate, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromGate, O_CLOEXEC), 0);
    for (int fd : {toGate[0], fromGate[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toGate[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromGate[1], STDOUT_FILENO);
    std::string gatePath = ORVEK_GATE_BIN, child = S::childPath(), separator = "--";
    char* argv[] = {gatePath.data(), separator.data(), child.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, gatePath.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toGate[0]);
    ::close(fromGate[1]);

    // Let the gate find its input empty before anything comes.
    pollfd quiet{fromGate[0], POLLIN, 0};
    EXPECT_EQ(::poll(&quiet, 1, 300), 0);
    // Far more output than the pipe holds, read only after it has filled.
    std::string request = R"({"id":1,"method":"test/flood","params":{"bytes":2000,"count":300,"first":100}})"
                          "\n";
    ASSERT_EQ(::write(toGate[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Waits until the output pipe is full: sixteen of these lines fill its sixteen buffers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int queued = 0; queued < 30000 && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_EQ(::ioctl(fromGate[0], FIONREAD, &queued), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(toGate[1]);

    std::string output;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fromGate[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fromGate[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 301);
    EXPECT_NE(output.find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos);
}

}  // namespace
}  // namespace orvek::testing
