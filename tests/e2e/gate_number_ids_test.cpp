// orvek-gate end to end in front of a child that writes JSON as a JavaScript runtime does
// (tests/helpers/gate_js_child.mjs): its answers carry each number id as JavaScript prints its value, not
// as the agent wrote it, and the gate must still know them for answers to the agent's requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gate_session.hpp"

namespace orvek::testing {
namespace {

using Json = platform::Json;
using Method = GateHost::Method;
using S = GateSession;

std::vector<std::string> jsChild() {
#ifdef ORVEK_NODE_BIN
    return {ORVEK_NODE_BIN, std::string(ORVEK_SOURCE_DIR) + "/tests/helpers/gate_js_child.mjs"};
#else
    return {};
#endif
}

// The lines each child received, as written, by child in start order.
std::vector<std::vector<std::string>> receivedByChild(const S& session) {
    std::vector<std::vector<std::string>> children;
    for (const Json& event : session.childLog()) {
        if (event.contains("start")) children.emplace_back();
        if (event.contains("got") && !children.empty()) children.back().push_back(event["got"]);
    }
    return children;
}

TEST(GateNumberIds, ATrackedCallAnsweredWithItsIdsValueIsFinishedAtItsResponse) {
    if (jsChild().empty()) GTEST_SKIP() << "node is not installed";
    S session({.child = jsChild()});
    session.sendRaw(R"({"jsonrpc":"2.0","id":2.50,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
    auto check = session.host().next();
    ASSERT_TRUE(check);
    ASSERT_EQ(check->method, Method::gateCheck);
    check->reply(Json{{"allow", true}, {"track", true}});

    // The child answers with 2.5: the same id, so the host hears of the finished call now, not when the
    // child's output ends, and its notes reach the agent.
    auto done = session.host().next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, Method::gateDone);
    EXPECT_EQ(done->params, Json({{"call", check->params["call"]}}));
    done->reply(Json{{"notes", {"checked by orvek"}}});
    Json response = session.read();
    EXPECT_EQ(response["id"], 2.5);
    EXPECT_EQ(resultText(response, 0), "ran echo");
    EXPECT_EQ(resultText(response, 1), "checked by orvek");

    // The child got the id as the agent wrote it.
    auto received = receivedByChild(session);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 1u);
    EXPECT_NE(received[0][0].find(R"("id":2.50,)"), std::string::npos) << received[0][0];
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
}

TEST(GateNumberIds, ARestartedChildsAnswerToTheReplayedInitializeIsKnownByItsValue) {
    if (jsChild().empty()) GTEST_SKIP() << "node is not installed";
    S session({.attachNonce = "session-js", .child = jsChild()});
    session.sendRaw(R"({"jsonrpc":"2.0","id":0.50,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    Json first = session.read();
    EXPECT_EQ(first["id"], 0.5);
    EXPECT_EQ(first["result"]["serverInfo"]["name"], "gate-js-child");
    session.send(S::notification("notifications/initialized"));

    session.send(S::toolCall(1, "echo"));
    auto attach = session.host().next();
    ASSERT_TRUE(attach);
    ASSERT_EQ(attach->method, Method::gateAttach);
    attach->reply(Json{{"attached", true}, {"endpoint", "ws://127.0.0.1:9222/devtools"}, {"target", "tab-1"}});

    // The new child's answer to the replayed initialize (id 0.5) ends the switch at once and never reaches
    // the agent: the next line the agent gets is the allowed call's result.
    auto check = session.host().next();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->method, Method::gateCheck);
    check->reply(Json{{"allow", true}});
    Json called = session.read();
    EXPECT_EQ(called["id"], 1);
    EXPECT_EQ(resultText(called), "ran echo");

    auto received = receivedByChild(session);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_GE(received[1].size(), 3u);
    EXPECT_NE(received[1][0].find(R"("id":0.50,"jsonrpc":"2.0","method":"initialize")"), std::string::npos)
        << received[1][0];
    session.gate().closeStdin();
    EXPECT_EQ(session.gate().wait(), 0);
    EXPECT_EQ(session.gate().stderrText().find("did not start"), std::string::npos) << session.gate().stderrText();
}

}  // namespace
}  // namespace orvek::testing
