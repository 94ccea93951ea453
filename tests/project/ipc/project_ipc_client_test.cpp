#include "project/ipc/project_ipc_client.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/project/ipc/line_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

using testing::LineListener;
using testing::LinePeer;
using Kind = ProjectIPCClientError::Kind;

constexpr double generous = 10;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The kind of the client error a call throws, or std::nullopt when it returns.
template <class F>
std::optional<ProjectIPCClientError> failureOf(F&& call) {
    try {
        call();
    } catch (const ProjectIPCClientError& error) {
        return error;
    }
    return std::nullopt;
}

// The client against a host app scripted line by line on a thread of its own.
class ProjectIPCClientTest : public ::testing::Test {
   protected:
    ~ProjectIPCClientTest() override {
        if (host.joinable()) host.join();
    }

    // Accepts a connection and answers its hello; the hello's message is handed back.
    static LinePeer acceptHello(LineListener& listener, Json* hello = nullptr, bool accept = true) {
        LinePeer peer = listener.accept(generous);
        std::optional<Json> first = peer.valid() ? peer.readMessage(generous) : std::nullopt;
        if (hello != nullptr && first) *hello = *first;
        if (accept) {
            peer.sendLine(Json{{"v", 1}, {"type", "hello"}, {"ok", true}});
        } else {
            peer.sendLine(Json{{"v", 1}, {"type", "hello"}, {"ok", false}, {"error", "unauthorized"}});
            peer.close();
        }
        return peer;
    }

    static Json result(int id, Json value) { return Json{{"v", 1}, {"id", id}, {"result", std::move(value)}}; }

    testing::TempDir temp{"orvek-ipc"};
    std::string path = (temp / "host.sock").native();
    std::thread host;
};

TEST_F(ProjectIPCClientTest, NoHostFailsAtOnceAsUnreachable) {
    ProjectIPCClient client(path, "tok");
    auto start = std::chrono::steady_clock::now();
    auto failure = failureOf([&] { client.call("project_status", Json::object(), generous); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::unreachable);
    EXPECT_LT(secondsSince(start), generous / 2);

    ProjectIPCClient tooLong("/tmp/" + std::string(100, 's'), "tok");
    failure = failureOf([&] { tooLong.call("project_status", Json::object(), generous); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::unreachable);
}

TEST_F(ProjectIPCClientTest, SaysHelloThenSendsTheRequest) {
    LineListener listener(path);
    Json hello;
    std::optional<Json> request;
    host = std::thread([&] {
        LinePeer peer = acceptHello(listener, &hello);
        request = peer.readMessage(generous);
        peer.sendLine(result(1, {{"ok", "yes"}}));
        peer.waitForEnd(generous);
    });

    ProjectIPCClient client(path, "the-token");
    EXPECT_EQ(client.call("devserver_logs", Json{{"limit", 5}}, generous), (Json{{"ok", "yes"}}));
    client.disconnect();
    host.join();

    EXPECT_EQ(hello, (Json{{"v", 1}, {"type", "hello"}, {"token", "the-token"}, {"helper", "0.1.0"}}));
    EXPECT_EQ(request, (Json{{"v", 1}, {"id", 1}, {"method", "devserver_logs"}, {"params", {{"limit", 5}}}}));
}

TEST_F(ProjectIPCClientTest, ErrorRepliesKeepTheConnection) {
    struct Case {
        Json error;
        ProjectIPCError expected;
    };
    const std::vector<Case> cases = {
        {{{"code", "busy"}, {"message", "try later"}}, {ProjectIPC::ErrorCode::busy, "try later"}},
        {{{"code", "no_project"}}, {ProjectIPC::ErrorCode::noProject, ""}},
        {{{"code", "teapot"}, {"message", "m"}}, {ProjectIPC::ErrorCode::internal, "m"}},
        {{{"code", 5}, {"message", 7}}, {ProjectIPC::ErrorCode::internal, ""}},
        {Json::object(), {ProjectIPC::ErrorCode::internal, ""}},
    };
    LineListener listener(path);
    std::vector<Json> ids;
    int accepted = 0;
    host = std::thread([&] {
        LinePeer peer = acceptHello(listener);
        ++accepted;
        for (const Case& c : cases) {
            std::optional<Json> request = peer.readMessage(generous);
            if (!request) return;
            ids.push_back((*request)["id"]);
            peer.sendLine(Json{{"v", 1}, {"id", (*request)["id"]}, {"error", c.error}});
        }
        std::optional<Json> last = peer.readMessage(generous);
        if (last) peer.sendLine(result(static_cast<int>(cases.size()) + 1, Json::object()));
        peer.waitForEnd(generous);
    });

    ProjectIPCClient client(path, "tok");
    for (const Case& c : cases) {
        auto failure = failureOf([&] { client.call("project_status", Json::object(), generous); });
        ASSERT_TRUE(failure) << c.error;
        EXPECT_EQ(*failure, ProjectIPCClientError::server(c.expected)) << c.error;
    }
    EXPECT_EQ(client.call("project_status", Json::object(), generous), Json::object());
    client.disconnect();
    host.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(listener.hasPending());  // one connection, one hello
}

TEST_F(ProjectIPCClientTest, DeadConnectionIsReplacedWithinOneCallAndIdsKeepCounting) {
    LineListener listener(path);
    std::promise<void> firstClosed;
    Json secondHello;
    std::optional<Json> retried;
    host = std::thread([&] {
        {
            LinePeer peer = acceptHello(listener);
            std::optional<Json> request = peer.readMessage(generous);
            peer.sendLine(result(1, {{"n", 1}}));
        }  // the host app goes away with the connection
        firstClosed.set_value();
        LinePeer peer = acceptHello(listener, &secondHello);
        retried = peer.readMessage(generous);
        if (retried) peer.sendLine(result((*retried)["id"].get<int>(), {{"n", 2}}));
        peer.waitForEnd(generous);
    });

    ProjectIPCClient client(path, "tok");
    EXPECT_EQ(client.call("project_status", Json::object(), generous), (Json{{"n", 1}}));
    firstClosed.get_future().wait();
    EXPECT_EQ(client.call("preview_url", Json::object(), generous), (Json{{"n", 2}}));
    client.disconnect();
    host.join();
    EXPECT_EQ(secondHello["type"], "hello");
    ASSERT_TRUE(retried);
    // Id 2 went out on the dead connection; the retry carries on from there.
    EXPECT_EQ((*retried)["id"], 3);
    EXPECT_EQ((*retried)["method"], "preview_url");
}

TEST_F(ProjectIPCClientTest, RepliesAreMatchedByIdAcrossReads) {
    LineListener listener(path);
    std::string big(200000, 'x');
    big += "\xC3\xA9";  // a two-byte character, split between two writes below
    host = std::thread([&] {
        LinePeer peer = acceptHello(listener);
        peer.readMessage(generous);
        // Lines for other requests, or without an id, are skipped; the answer to request 1 has its id
        // written as 1.0 (the same number); the answer to request 2 arrives early, in the same write, and
        // must wait in the buffer for the next call.
        peer.send("{\"v\":1,\"id\":99,\"result\":{}}\n{\"v\":1,\"result\":{}}\n{\"v\":1,\"id\":\"1\",\"result\":{}}\n"
                  "{\"v\":1,\"id\":1.5,\"result\":{}}\n{\"v\":1,\"id\":1.0,\"result\":{\"n\":1}}\n" +
                  *platform::writeJSON(result(2, {{"n", 2}})) + "\n");
        peer.readMessage(generous);
        peer.readMessage(generous);
        // Request 3's answer has a null id (the host could not read the id) and comes in two writes.
        std::string line = *platform::writeJSON(Json{{"v", 1}, {"id", nullptr}, {"result", {{"big", big}}}}) + "\n";
        std::size_t cut = line.find("\xC3\xA9") + 1;
        peer.send(line.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // make the split reach the client apart
        peer.send(line.substr(cut));
        peer.waitForEnd(generous);
    });

    ProjectIPCClient client(path, "tok");
    EXPECT_EQ(client.call("project_status", Json::object(), generous), (Json{{"n", 1}}));
    EXPECT_EQ(client.call("project_status", Json::object(), generous), (Json{{"n", 2}}));
    EXPECT_EQ(client.call("project_status", Json::object(), generous), (Json{{"big", big}}));
    client.disconnect();
}

TEST_F(ProjectIPCClientTest, UnreadableRepliesAreBadResponsesAndDropTheConnection) {
    // "ID" stands for the id of the request being answered (ids keep counting across connections).
    const std::vector<std::string> lines = {
        R"({"v":1,"id":ID,"result":[1,2]})",   // a result that is not an object
        R"({"v":1,"id":ID,"error":"busy"})",   // an error that is not an object, and no result
        R"({"v":1,"id":ID})",
        R"([{"v":1,"id":ID,"result":{}}])",
        "not json",
        "",
        std::string(600, '[') + std::string(600, ']'),  // deeper than any parse accepts
    };
    LineListener listener(path);
    int hellos = 0;
    host = std::thread([&] {
        for (const std::string& line : lines) {
            LinePeer peer = acceptHello(listener);
            ++hellos;
            std::optional<Json> request = peer.readMessage(generous);
            std::string reply = line;
            if (std::size_t at = reply.find("ID"); at != std::string::npos && request) {
                reply.replace(at, 2, (*request)["id"].dump());
            }
            peer.send(reply + "\n");
            peer.waitForEnd(generous);  // the client hangs up after a bad reply
        }
    });

    ProjectIPCClient client(path, "tok");
    for (const std::string& line : lines) {
        auto failure = failureOf([&] { client.call("project_status", Json::object(), generous); });
        ASSERT_TRUE(failure) << line.substr(0, 40);
        EXPECT_EQ(failure->kind(), Kind::badResponse) << line.substr(0, 40);
    }
    host.join();
    EXPECT_EQ(hellos, static_cast<int>(lines.size()));
}

TEST_F(ProjectIPCClientTest, OverlongLineIsABadResponse) {
    LineListener listener(path);
    host = std::thread([&] {
        LinePeer peer = acceptHello(listener);
        peer.readMessage(generous);
        peer.send(std::string(ProjectIPC::maxResponseBytes + 2, 'a'));
        peer.waitForEnd(generous);
    });
    ProjectIPCClient client(path, "tok");
    auto failure = failureOf([&] { client.call("project_status", Json::object(), generous); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::badResponse);
}

TEST_F(ProjectIPCClientTest, RefusedHelloIsUnauthorized) {
    LineListener listener(path);
    host = std::thread([&] {
        acceptHello(listener, nullptr, false);
        LinePeer peer = listener.accept(generous);  // a hello answered with a text "true" is no acceptance
        peer.readMessage(generous);
        peer.sendLine(Json{{"v", 1}, {"type", "hello"}, {"ok", "true"}});
        peer.waitForEnd(generous);
    });
    ProjectIPCClient client(path, "wrong");
    for (int i = 0; i < 2; ++i) {
        auto failure = failureOf([&] { client.call("project_status", Json::object(), generous); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Kind::unauthorized);
    }
}

TEST_F(ProjectIPCClientTest, SilentHostTimesOutAndHangUpIsNoticedAtOnce) {
    LineListener listener(path);
    bool clientHungUp = false;
    host = std::thread([&] {
        {
            LinePeer peer = acceptHello(listener);
            peer.readMessage(generous);
            clientHungUp = peer.waitForEnd(generous);  // no answer; the client gives up and closes
        }
        LinePeer peer = acceptHello(listener);
        peer.readMessage(generous);
        peer.close();  // hangs up without answering
    });

    ProjectIPCClient client(path, "tok");
    auto start = std::chrono::steady_clock::now();
    auto failure = failureOf([&] { client.call("project_status", Json::object(), 0.2); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::timeout);
    EXPECT_GE(secondsSince(start), 0.2);
    EXPECT_LT(secondsSince(start), generous / 2);

    // A fresh connection whose host hangs up: reported as unreachable long before the deadline, without
    // a retry (the connection was new).
    start = std::chrono::steady_clock::now();
    failure = failureOf([&] { client.call("project_status", Json::object(), 60); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::unreachable);
    EXPECT_LT(secondsSince(start), generous);
    host.join();
    EXPECT_TRUE(clientHungUp);
    EXPECT_FALSE(listener.hasPending());
}

TEST_F(ProjectIPCClientTest, ConnectToAFullBacklogEndsAtTheDeadline) {
    LineListener listener(path, 0);  // never accepts
    std::vector<platform::UniqueFd> fillers;
    for (int i = 0; i < 64; ++i) {
        platform::UniqueFd fd = platform::makeUnixStreamSocket(true);
        sockaddr_un address = platform::unixAddress(path);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        fillers.push_back(std::move(fd));
    }
    ProjectIPCClient client(path, "tok");
    auto start = std::chrono::steady_clock::now();
    auto failure = failureOf([&] { client.call("project_status", Json::object(), 0.3); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::timeout);
    EXPECT_LT(secondsSince(start), generous / 2);
}

}  // namespace
}  // namespace orvek::project
