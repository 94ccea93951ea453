// orvek-gate under random interleavings: an agent that mixes tool calls, cancellations, pings,
// notifications, requests and responses, against a host that allows or refuses each call at random and
// answers after random short delays. However the lines interleave, the child must receive exactly the
// allowed calls, each once, and never a refused call or one cancelled before it was allowed. In attach
// mode the host also refuses or grants the tab at random, so the child is switched while lines flow.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tests/support/gate_session.hpp"

namespace orvek::testing {
namespace {

using Json = platform::Json;
using Method = GateHost::Method;
using S = GateSession;

struct PlannedCall {
    bool allow = false;
    bool cancelled = false;
};

constexpr std::string_view noTabText = "Pick a tab first.";

void runInterleaving(unsigned seed, bool attachMode) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (attachMode ? " attach" : ""));
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

    S session({.attachNonce = attachMode ? "property" : ""});
    std::map<std::string, PlannedCall> calls;  // by the call's id text
    std::set<std::string> pings, requests, cancelledRequests;
    std::set<std::string> allowedByHost;       // calls the host saw a gate_check for and allowed
    std::mutex hostLock;

    // The host: answers every request after a short random delay, allowing calls as planned.
    std::atomic<bool> stop{false};
    std::thread host([&] {
        std::mt19937 delays(seed * 7 + 1);
        while (!stop) {
            auto request = session.host().next(0.05);
            if (!request) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(delays() % 2000));
            if (request->method == Method::gateAttach) {
                if (delays() % 10 < 7) {
                    request->reply(Json{{"attached", true}, {"endpoint", "ws://127.0.0.1:1"}, {"target", "tab"}});
                } else {
                    request->reply(Json{{"attached", false}, {"message", noTabText}});
                }
                continue;
            }
            if (request->method != Method::gateCheck) {
                request->reply(Json{{"notes", Json::array({"n"})}});
                continue;
            }
            auto arguments = platform::parseJSON(request->params["arguments"].get<std::string>()).value_or(Json());
            bool allow = arguments.value("allow", false);
            if (allow) {
                std::scoped_lock lock(hostLock);
                allowedByHost.insert(arguments.value("label", ""));
            }
            request->reply(Json{{"allow", allow}, {"track", delays() % 2 == 0}});
        }
    });

    // Brought up the way an agent starts: in attach mode, the first child that serves a call gets this
    // initialize replayed, and its answer must not reach the agent a second time.
    requests.insert("init");
    session.send(S::initialize("init"));
    session.send(S::notification("notifications/initialized"));

    std::vector<std::string> callIDs, requestIDs;
    for (int i = 0; i < 150; ++i) {
        int kind = static_cast<int>(random() % 100);
        std::string id = "x" + std::to_string(i);
        if (kind < 35) {
            calls[id].allow = chance(60);
            session.send(S::toolCall(id, "echo", {{"label", id}, {"allow", calls[id].allow}}));
            callIDs.push_back(id);
        } else if (kind < 50 && !callIDs.empty()) {
            // Cancel one of the last few calls: often still held, sometimes already decided.
            std::size_t back = std::min<std::size_t>(callIDs.size(), 1 + random() % 3);
            std::string target = callIDs[callIDs.size() - back];
            calls[target].cancelled = true;
            session.send(S::cancel(target));
        } else if (kind < 62) {
            pings.insert(id);
            session.send(S::request(id, "ping"));
        } else if (kind < 75) {
            requests.insert(id);
            requestIDs.push_back(id);
            session.send(S::request(id, "tools/list"));
        } else if (kind < 82 && !requestIDs.empty()) {
            std::string target = requestIDs[random() % requestIDs.size()];
            cancelledRequests.insert(target);
            session.send(S::cancel(target));
        } else if (kind < 90) {
            session.send(Json{{"jsonrpc", "2.0"}, {"id", "child-" + id}, {"result", Json::object()}});
        } else {
            session.send(S::notification("notifications/progress", {{"n", i}}));
        }
        if (chance(30)) std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
    // Calls are settled in order, and the child answers in order: once this one is answered, every
    // earlier call has been refused, dropped, or answered by the child.
    calls["final"].allow = true;
    session.send(S::toolCall("final", "echo", {{"label", "final"}, {"allow", true}}));

    std::map<std::string, std::vector<Json>> responses;
    auto record = [&](const Json& line) {
        std::string id = line["id"].is_string() ? line["id"].get<std::string>() : line["id"].dump();
        responses[id].push_back(line);
        return id;
    };
    for (;;) {
        Json line = session.read();
        ASSERT_FALSE(line.is_null()) << "gate went quiet";
        ASSERT_TRUE(line.is_object() && line.contains("id")) << line.dump();
        if (record(line) == "final") break;
    }
    // A child replaced by a tab switch may still be relaying its last answers.
    session.gate().closeStdin();
    for (Json line = session.read(); !line.is_null(); line = session.read()) record(line);
    EXPECT_EQ(session.gate().wait(), 0);
    stop = true;
    host.join();

    std::map<std::string, int> reachedChild;
    for (const Json& line : session.childReceived()) {
        if (line.value("method", "") == "tools/call") ++reachedChild[line["id"].get<std::string>()];
    }
    // For each request: how many children got it, and the last child (in start order) that did; for
    // each cancelled request, the first child that got the cancellation.
    std::map<std::string, std::size_t> requestsReachedChild;
    std::map<std::string, int> lastChildWithRequest, firstChildWithCancellation;
    int child = -1;
    for (const Json& event : session.childLog()) {
        if (event.contains("start")) ++child;
        if (!event.contains("got")) continue;
        Json line = platform::parseJSON(event["got"].get<std::string>()).value_or(Json());
        if (line.value("method", "") == "tools/list") {
            std::string id = line["id"];
            ++requestsReachedChild[id];
            lastChildWithRequest[id] = child;
        } else if (line.value("method", "") == "notifications/cancelled" && line["params"]["requestId"].is_string()) {
            firstChildWithCancellation.try_emplace(line["params"]["requestId"].get<std::string>(), child);
        }
    }
    for (const auto& [id, plan] : calls) {
        SCOPED_TRACE("call " + id);
        int reached = reachedChild.count(id) ? reachedChild[id] : 0;
        EXPECT_LE(reached, 1);
        if (!plan.allow) {
            EXPECT_EQ(reached, 0);
        }
        // A call reaches the child only after the host allowed that exact call.
        if (reached) {
            EXPECT_TRUE(allowedByHost.count(id));
        }
        if (!plan.cancelled) {
            ASSERT_EQ(responses[id].size(), 1u);
            if (resultText(responses[id][0]) == noTabText) {
                EXPECT_EQ(reached, 0);
                continue;
            }
            EXPECT_EQ(reached, plan.allow ? 1 : 0);
            EXPECT_EQ(responses[id][0]["result"].value("isError", false), !plan.allow);
        } else {
            EXPECT_LE(responses[id].size(), 1u);
            // A cancelled call reaches the child only when the cancellation came too late to stop it; then
            // the cancellation follows it there.
            if (reached) {
                bool followed = false;
                bool seenCall = false;
                for (const Json& line : session.childReceived()) {
                    if (line.value("method", "") == "tools/call" && line["id"] == id) seenCall = true;
                    if (seenCall && line.value("method", "") == "notifications/cancelled" &&
                        line["params"]["requestId"] == id) {
                        followed = true;
                    }
                }
                EXPECT_TRUE(followed);
            }
        }
    }
    for (const auto& id : pings) EXPECT_EQ(responses[id].size(), 1u) << id;
    for (const auto& id : requests) {
        // A request that a replaced child answered just as the switch replayed it is answered twice.
        EXPECT_LE(responses[id].size(), attachMode && id != "init" ? 2u : 1u) << id;
        if (attachMode && cancelledRequests.count(id)) {
            // One the agent cancelled is replayed to no later child: no child started after the cancellation
            // got it, and it is answered at most once by each child it reached (not at all when it
            // reached none, cancelled during a switch).
            if (auto cancelled = firstChildWithCancellation.find(id); cancelled != firstChildWithCancellation.end() &&
                                                                      lastChildWithRequest.count(id)) {
                EXPECT_LE(lastChildWithRequest[id], cancelled->second) << id;
            }
            EXPECT_LE(responses[id].size(), requestsReachedChild[id]) << id;
        } else {
            EXPECT_GE(responses[id].size(), 1u) << id;
        }
    }
}

TEST(GateProperty, RandomInterleavingsLetThroughExactlyTheAllowedCalls) {
    for (unsigned seed = 1; seed <= 6; ++seed) runInterleaving(seed, false);
}

TEST(GateProperty, RandomInterleavingsAcrossTabSwitches) {
    for (unsigned seed = 1; seed <= 6; ++seed) runInterleaving(seed, true);
}

}  // namespace
}  // namespace orvek::testing
