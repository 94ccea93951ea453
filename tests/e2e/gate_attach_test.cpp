// orvek-gate end to end in attach mode: the first tool call asks the host app for the agent's tab and
// restarts the child for it, bringing the new child up to date before the call goes through.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/unique_fd.hpp"

#include "tests/support/gate_session.hpp"

namespace orvek::testing {
namespace {

using Json = platform::Json;
using Method = GateHost::Method;
using S = GateSession;

constexpr std::string_view startFailedText =
    "orvek could not start its browser tools for this tab, so nothing was done in the page. Carry on without the "
    "browser and say what you couldn't check.";

Json attachTo(const std::string& target, Json notes = Json::array()) {
    return Json{{"attached", true}, {"endpoint", "ws://127.0.0.1:9222/devtools"}, {"target", target}, {"notes", notes}};
}

// The lines each child received, by child in start order.
std::vector<std::vector<Json>> receivedByChild(const S& session) {
    std::vector<std::vector<Json>> children;
    for (const Json& event : session.childLog()) {
        if (event.contains("start")) children.emplace_back();
        if (event.contains("got") && !children.empty()) {
            children.back().push_back(platform::parseJSON(event["got"].get<std::string>()).value_or(Json()));
        }
    }
    return children;
}

std::vector<Json> startRecords(const S& session) {
    std::vector<Json> starts;
    for (const Json& event : session.childLog()) {
        if (event.contains("start")) starts.push_back(event["start"]);
    }
    return starts;
}

// Waits until the process has ended and let go of its descriptors. A child's end of output can reach the
// gate a moment before its end of input is released, so a test that needs writes to fail must wait for this.
bool waitUntilEnded(pid_t pid, int timeoutMillis = 30000) {
    platform::UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return errno == ESRCH;
    pollfd entry{pidfd.get(), POLLIN, 0};
    int n;
    do {
        n = ::poll(&entry, 1, timeoutMillis);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Brings the first child up: initialize (answered), initialized, and one request it never answers.
void bringUp(S& session) {
    session.send(S::initialize(0));
    EXPECT_EQ(session.read()["id"], 0);
    session.send(S::notification("notifications/initialized"));
    session.send(S::request(1, "test/hold"));
}

TEST(GateAttach, SwitchesTheChildToTheTabAndReplaysWhatItMissed) {
    TempDir release("orvek-gate-release");
    std::string releaseFile = (release / "go").string();
    S session({.attachNonce = "session-7"});
    bringUp(session);
    // A request the agent gave up on is not replayed.
    session.send(S::request(6, "test/hold"));
    session.send(S::cancel(6));
    ASSERT_TRUE(session.waitForChildMethod("notifications/cancelled"));

    session.send(S::toolCall(2, "echo", {{"q", 1}}));
    auto attach = session.host().next();
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->method, Method::gateAttach);
    EXPECT_EQ(attach->params, Json({{"session", "session-7"}}));
    attach->reply(attachTo("wait-initialize:" + releaseFile, {"attach note"}));

    // The new child holds its answer to the replayed initialize until released; meanwhile agent lines
    // wait in the backlog and pings are answered by the gate.
    ASSERT_TRUE(session.waitForChildLog([](const std::vector<Json>& log) {
        int starts = 0;
        bool replayed = false;
        for (const Json& event : log) {
            starts += event.contains("start");
            replayed = replayed || (starts == 2 && event.contains("got"));
        }
        return replayed;
    }));
    session.send(S::notification("notifications/roots/list_changed"));
    session.send(S::request(4, "tools/list"));
    session.send(S::request(5, "ping"));
    EXPECT_EQ(session.read(), Json({{"id", 5}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
    std::ofstream(releaseFile).put('\n');

    auto check = session.host().next();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->method, Method::gateCheck);
    check->reply(Json{{"allow", true}, {"track", true}});
    auto done = session.host().next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, Method::gateDone);
    done->reply(Json{{"notes", {"done note"}}});

    Json listed = session.readResponse(4);
    EXPECT_TRUE(listed.contains("result"));
    Json called = session.readResponse(2);
    EXPECT_EQ(resultText(called, 0), R"(echo {"q":1})");
    EXPECT_EQ(resultText(called, 1), "attach note\ndone note");
    for (const Json& line : session.skipped) EXPECT_NE(line.value("id", Json()), 0) << "replayed answer leaked";

    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);

    auto starts = startRecords(session);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(starts[0]["env"].contains("TARVEL_CDP_ENDPOINT"));
    EXPECT_EQ(starts[1]["env"]["TARVEL_CDP_ENDPOINT"], "ws://127.0.0.1:9222/devtools");
    EXPECT_EQ(starts[1]["env"]["TARVEL_CDP_TARGET_ID"], "wait-initialize:" + releaseFile);
    EXPECT_FALSE(starts[1]["env"].contains("ORVEK_GATE_ATTACH"));

    auto children = receivedByChild(session);
    ASSERT_EQ(children.size(), 2u);
    std::vector<std::string> second;
    for (const Json& line : children[1]) {
        second.push_back(line.value("method", "") + "#" + (line.contains("id") ? line["id"].dump() : "-"));
    }
    EXPECT_EQ(second, (std::vector<std::string>{"initialize#0", "notifications/initialized#-", "test/hold#1",
                                                "tools/list#4", "notifications/roots/list_changed#-",
                                                "tools/call#2"}));
}

TEST(GateAttach, FailedSwitchRefusesAndTheNextCallSwitchesAgain) {
    S session({.attachNonce = "s"});
    bringUp(session);
    session.send(S::toolCall(2, "echo"));
    session.host().next()->reply(attachTo("die-on-initialize"));
    // The dying child ends the wait at once, long before the replay's time limit.
    auto started = std::chrono::steady_clock::now();
    Json refused = session.readResponse(2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(refused["result"]["isError"], true);
    EXPECT_EQ(resultText(refused), startFailedText);
    EXPECT_TRUE(session.gate().waitForStderr("orvek-gate: the browser tools did not start for the tab; call refused"));

    // Until a switch succeeds, lines to the dead child are lost with a note.
    ASSERT_TRUE(waitUntilEnded(pid_t(startRecords(session).back()["pid"].get<int>())));
    session.send(S::request(3, "tools/list"));
    EXPECT_TRUE(session.gate().waitForStderr("orvek-gate: browser tools closed their input"));

    session.send(S::toolCall(4, "echo"));
    auto again = session.host().next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->method, Method::gateAttach);
    again->reply(attachTo("tab-2"));
    session.host().next()->reply(Json{{"allow", true}});
    EXPECT_EQ(session.readResponse(4)["id"], 4);

    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    auto children = receivedByChild(session);
    ASSERT_EQ(children.size(), 3u);
    // The third child gets the open requests again (1 was never answered, 3 never reached a child).
    std::vector<Json> ids;
    for (const Json& line : children[2]) ids.push_back(line.value("id", Json()));
    EXPECT_EQ(ids, (std::vector<Json>{0, nullptr, 1, 3, 4}));
}

TEST(GateAttach, RefusedOrUnansweredAttach) {
    S session({.attachNonce = "s"});
    const std::pair<GateHost::Reply, std::string> cases[] = {
        {Json{{"attached", false}, {"message", "Open a tab first."}}, "Open a tab first."},
        {Json{{"attached", true}, {"target", "t"}}, "orvek did not allow this browser action. Nothing was done."},
        {project::ProjectIPCError(project::ProjectIPC::ErrorCode::internal, "x"),
         "orvek could not check this browser action, so it was not done. orvek may have quit. Nothing was clicked "
         "or sent."},
    };
    int id = 1;
    for (const auto& [reply, text] : cases) {
        session.send(S::toolCall(id, "echo"));
        auto attach = session.host().next();
        ASSERT_TRUE(attach);
        EXPECT_EQ(attach->method, Method::gateAttach);
        attach->reply(reply);
        Json refused = session.readResponse(id);
        EXPECT_EQ(resultText(refused), text);
        ++id;
    }
    EXPECT_TRUE(session.gate().waitForStderr(
        "orvek-gate: no answer about the tab; call refused (orvek answered with an error (internal): x)\n"));
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    EXPECT_EQ(startRecords(session).size(), 1u);
}

TEST(GateAttach, AnswerToTheReplayAfterItsTimeLimitIsSwallowedAndTheIdFreedForLaterRequests) {
    TempDir release("orvek-gate-release");
    std::string releaseFile = (release / "go").string();
    S session({.attachNonce = "s", .replayTimeout = 0.3});
    bringUp(session);
    session.send(S::toolCall(2, "echo"));
    session.host().next()->reply(attachTo("wait-initialize:" + releaseFile));
    EXPECT_EQ(resultText(session.readResponse(2)), startFailedText);

    // The silent child is still the current one. Once released it answers the replayed initialize (id 0)
    // and then a request that reuses that id: only the request's answer reaches the agent.
    session.send(S::request(0, "tools/list"));
    std::ofstream(releaseFile).put('\n');
    Json answer = session.readResponse(0);
    EXPECT_EQ(answer["result"], Json::object()) << answer;
    session.send(S::request(9, "ping"));
    EXPECT_EQ(session.readResponse(9)["result"], Json::object());
    for (const Json& line : session.skipped) EXPECT_NE(line.value("id", Json()), 0) << "replayed answer leaked";
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
}

}  // namespace
}  // namespace orvek::testing
