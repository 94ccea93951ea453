#include "project/ipc/project_ipc_server.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_info.hpp"
#include "project/ipc/project_ipc_client.hpp"
#include "tests/project/ipc/line_peer.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;
using testing::LineListener;
using testing::LinePeer;

constexpr double generous = 10;
const std::string goodToken = "good-token";

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string line(const Json& message) { return *platform::writeJSON(message); }

std::string errorLine(const Json& id, std::string_view code, std::string_view message) {
    return line(Json{{"v", 1}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Requests the scripted handler has received, with their reply callbacks, in arrival order.
struct Request {
    std::string spaceKey;
    ProjectIPC::Method method;
    Json params;
    ProjectIPCServer::ReplyCallback reply;
};

class ProjectIPCServerTest : public ::testing::Test {
   protected:
    ~ProjectIPCServerTest() override { server.reset(); }

    // Without a handler script, each request is answered at once with what it was.
    std::unique_ptr<ProjectIPCServer> makeServer(double helloTimeout = ProjectIPC::helloTimeout,
                                                 ProjectIPCServer::PeerCheck peerCheck = [](pid_t) { return true; }) {
        auto authorize = [](const std::string& token) -> std::optional<std::string> {
            if (token == goodToken) return "space-1";
            return std::nullopt;
        };
        auto log = [this](std::string_view note) {
            std::scoped_lock lock(mutex);
            logLines.emplace_back(note);
        };
        auto handler = [this](const std::string& spaceKey, ProjectIPC::Method method, const Json& params,
                              ProjectIPCServer::ReplyCallback reply) {
            if (stopInHandler) {
                stopTarget.load()->stop();  // on the server's own queue
                reply(Json::object());
                return;
            }
            if (answerAtOnce) {
                reply(Json{{"space", spaceKey}, {"method", ProjectIPC::rawValue(method)}, {"params", params}});
                return;
            }
            std::scoped_lock lock(mutex);
            requests.push_back({spaceKey, method, params, std::move(reply)});
            changed.notify_all();
        };
        return std::make_unique<ProjectIPCServer>(socketPath, authorize, std::move(peerCheck), log, handler,
                                                  helloTimeout);
    }

    std::optional<Request> nextRequest(double timeout = generous) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return !requests.empty(); })) {
            return std::nullopt;
        }
        Request request = std::move(requests.front());
        requests.pop_front();
        return request;
    }

    std::vector<std::string> logged() {
        std::scoped_lock lock(mutex);
        return logLines;
    }

    LinePeer helloed() {
        LinePeer peer = LinePeer::connect(socketPath.native());
        peer.sendLine(Json{{"v", 1}, {"type", "hello"}, {"token", goodToken}, {"helper", "0.1.0"}});
        EXPECT_EQ(peer.readLine(), R"({"ok":true,"type":"hello","v":1})");
        return peer;
    }

    static mode_t modeOf(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    testing::TempDir temp{"orvek-ipc"};
    fs::path socketPath = temp / "run" / "project.sock";
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Request> requests;
    std::vector<std::string> logLines;
    bool answerAtOnce = true;
    bool stopInHandler = false;
    std::atomic<ProjectIPCServer*> stopTarget{nullptr};
    std::unique_ptr<ProjectIPCServer> server;
};

TEST_F(ProjectIPCServerTest, StartsPrivatelyAndStopsCleanlyTwice) {
    server = makeServer();
    server->start();
    server->start();
    EXPECT_EQ(modeOf(socketPath), static_cast<mode_t>(0600));
    EXPECT_EQ(fs::symlink_status(socketPath).type(), fs::file_type::socket);
    EXPECT_EQ(modeOf(socketPath.parent_path()), static_cast<mode_t>(0700));

    LinePeer peer = helloed();
    server->stop();
    EXPECT_TRUE(peer.waitForEnd());
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
    server->stop();

    server->start();  // a stopped server starts again
    ProjectIPCClient client(socketPath.native(), goodToken);
    EXPECT_EQ(client.call("project_status", Json::object(), generous)["space"], "space-1");
}

TEST_F(ProjectIPCServerTest, StartingLeavesTheFileModesOfOtherThreadsAlone) {
    // The host app makes folders on another thread while the server starts and stops: they must get the
    // mode their own umask gives, and the socket file must still be private after every start.
    const mode_t previous = ::umask(022);
    int made = 0;
    std::vector<mode_t> narrowed;
    std::jthread maker([&](std::stop_token stop) {
        const fs::path folder = temp / "made";
        while (!stop.stop_requested()) {
            if (::mkdir(folder.c_str(), 0777) != 0) continue;
            struct stat status {};
            if (::lstat(folder.c_str(), &status) == 0 && (status.st_mode & 07777) != 0755) {
                narrowed.push_back(status.st_mode & 07777);
            }
            ::rmdir(folder.c_str());
            made += 1;
        }
    });
    server = makeServer();
    int widerSockets = 0;
    for (int i = 0; i < 3000; ++i) {
        server->start();
        struct stat status {};
        if (::lstat(socketPath.c_str(), &status) != 0 || (status.st_mode & 07777) != 0600) widerSockets += 1;
        server->stop();
    }
    maker.request_stop();
    maker.join();
    ::umask(previous);
    EXPECT_EQ(narrowed.size(), 0u) << "of " << made << " folders, the first with mode " << std::oct
                                   << (narrowed.empty() ? 0 : narrowed.front());
    EXPECT_EQ(widerSockets, 0);
}

TEST_F(ProjectIPCServerTest, AStartThatFailsAfterTheSocketExistsLeavesNothingListening) {
    // In a child of its own, at a descriptor limit that leaves the event loop no descriptor once the
    // listening socket is made. UndefinedBehaviorSanitizer's type checks probe memory through a pipe, which
    // cannot be made at that limit: in the sanitizer build the child runs without them.
    const fs::path suppressions = temp / "ubsan-suppressions";
    std::ofstream(suppressions) << "vptr:*\n";
    const char* inherited = std::getenv("UBSAN_OPTIONS");
    const std::string ubsanOptions =
        (inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "") + "suppressions=" + suppressions.native();
    testing::ChildProcess child({.argv = {std::string(ORVEK_HELPER_DIR) + "/ipc_server_fd_limit", socketPath.native()},
                                 .environment = {{"UBSAN_OPTIONS", ubsanOptions}}});
    std::vector<std::string> lines;
    while (std::optional<std::string> next = child.readLine(generous)) lines.push_back(*next);
    EXPECT_EQ(child.wait(generous), 0) << child.stderrText();
    EXPECT_EQ(lines, (std::vector<std::string>{"first: socket: listen: " + std::string(std::strerror(EMFILE)),
                                               "file: no", "answers: no", "second: started", "answers: yes"}));
}

TEST_F(ProjectIPCServerTest, StaleSocketIsReplacedAndALiveOneIsLeftAlone) {
    fs::create_directory(socketPath.parent_path());
    fs::permissions(socketPath.parent_path(), fs::perms(0700));
    {
        // Bound and closed without ever listening: what a crashed run leaves behind.
        platform::UniqueFd fd = platform::makeUnixStreamSocket(false);
        sockaddr_un address = platform::unixAddress(socketPath.native());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    server = makeServer();
    server->start();

    auto second = makeServer();
    try {
        second->start();
        ADD_FAILURE() << "a second server started on a live socket";
    } catch (const ProjectIPCSetupError& error) {
        EXPECT_EQ(error, ProjectIPCSetupError::socket("another orvek is listening"));
    }
    second.reset();
    ProjectIPCClient client(socketPath.native(), goodToken);
    EXPECT_EQ(client.call("project_status", Json::object(), generous)["space"], "space-1");
}

TEST_F(ProjectIPCServerTest, ListenerWithAFullBacklogCountsAsLive) {
    fs::create_directory(socketPath.parent_path());
    fs::permissions(socketPath.parent_path(), fs::perms(0700));
    LineListener busy(socketPath.native(), 0);  // never accepts
    std::vector<platform::UniqueFd> fillers;
    for (int i = 0; i < 64; ++i) {
        platform::UniqueFd fd = platform::makeUnixStreamSocket(true);
        sockaddr_un address = platform::unixAddress(socketPath.native());
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        fillers.push_back(std::move(fd));
    }
    server = makeServer();
    EXPECT_THROW(server->start(), ProjectIPCSetupError);
    EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath)));
}

TEST_F(ProjectIPCServerTest, RefusesUnsafePlaces) {
    server = makeServer();
    fs::create_directory(socketPath.parent_path());
    fs::permissions(socketPath.parent_path(), fs::perms(0700));
    std::ofstream(socketPath) << "not a socket";
    try {
        server->start();
        ADD_FAILURE() << "started over a regular file";
    } catch (const ProjectIPCSetupError& error) {
        EXPECT_EQ(error, ProjectIPCSetupError::unsafeSocketPath(socketPath.native()));
    }
    EXPECT_TRUE(fs::is_regular_file(socketPath));
    fs::remove(socketPath);

    // A link (to a folder, or even to a live socket of ours) or a folder is never taken for the socket.
    ProjectIPCServer other(temp / "other" / "s.sock", {}, {}, {}, {});
    other.start();
    fs::create_directory_symlink(temp.path(), socketPath);
    fs::path linkToSocket = temp / "run" / "link.sock";
    fs::create_symlink(other.socketURL(), linkToSocket);
    for (const fs::path& taken : {socketPath, linkToSocket}) {
        ProjectIPCServer onTaken(taken, {}, {}, {}, {});
        try {
            onTaken.start();
            ADD_FAILURE() << "started over " << taken;
        } catch (const ProjectIPCSetupError& error) {
            EXPECT_EQ(error, ProjectIPCSetupError::unsafeSocketPath(taken.native()));
        }
        EXPECT_TRUE(fs::is_symlink(taken));  // left as it was
    }
    fs::remove(socketPath);
    fs::create_directory(socketPath);
    try {
        server->start();
        ADD_FAILURE() << "started over a folder";
    } catch (const ProjectIPCSetupError& error) {
        EXPECT_EQ(error, ProjectIPCSetupError::unsafeSocketPath(socketPath.native()));
    }
    EXPECT_TRUE(fs::is_directory(socketPath));

    fs::path wide = temp / "wide";
    fs::create_directory(wide);
    fs::permissions(wide, fs::perms(0755));
    ProjectIPCServer inWide(wide / "s.sock", {}, {}, {}, {});
    try {
        inWide.start();
        ADD_FAILURE() << "started in a folder others can read";
    } catch (const ProjectIPCSetupError& error) {
        EXPECT_EQ(error, ProjectIPCSetupError::unsafeDirectory(wide.native()));
    }

    ProjectIPCServer tooLong(temp / std::string(110, 'l') / "s.sock", {}, {}, {}, {});
    try {
        tooLong.start();
        ADD_FAILURE() << "started on an overlong path";
    } catch (const ProjectIPCSetupError& error) {
        EXPECT_EQ(error, ProjectIPCSetupError::socket("socket path too long"));
    }
}

TEST_F(ProjectIPCServerTest, SilentConnectionIsClosedAfterTheHelloTimeout) {
    server = makeServer(0.2);
    server->start();
    LinePeer peer = LinePeer::connect(socketPath.native());
    EXPECT_TRUE(peer.waitForEnd(generous));
    EXPECT_EQ(peer.pending(), "");
    EXPECT_TRUE(logged().empty());

    // A connection that said hello in time is not affected.
    LinePeer helloedPeer = helloed();
    LinePeer watcher = LinePeer::connect(socketPath.native());
    EXPECT_TRUE(watcher.waitForEnd(generous));  // well past the timeout of the helloed peer too
    helloedPeer.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "last_check"}});
    EXPECT_TRUE(helloedPeer.readLine());
}

TEST_F(ProjectIPCServerTest, BadHellosAreRefusedAndClosed) {
    server = makeServer();
    server->start();
    const std::string refusal = R"({"error":"unauthorized","ok":false,"type":"hello","v":1})";
    const std::vector<std::string> hellos = {
        line(Json{{"v", 1}, {"type", "hello"}, {"token", "wrong"}}),
        line(Json{{"v", 1}, {"type", "hello"}}),
        line(Json{{"v", 1}, {"type", "hello"}, {"token", 5}}),
        line(Json{{"v", 2}, {"type", "hello"}, {"token", goodToken}}),
        line(Json{{"v", 1}, {"type", "Hello"}, {"token", goodToken}}),
        line(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}}),  // a request before any hello
        "[1]",
        "garbage",
    };
    for (const std::string& hello : hellos) {
        LinePeer peer = LinePeer::connect(socketPath.native());
        peer.send(hello + "\n");
        EXPECT_EQ(peer.readLine(), refusal) << hello;
        EXPECT_TRUE(peer.waitForEnd()) << hello;
    }
    EXPECT_EQ(logged(), std::vector<std::string>(hellos.size(), "orvek project: helper refused"));
}

TEST_F(ProjectIPCServerTest, PeerCheckDecidesWhoMayConnect) {
    std::vector<pid_t> asked;
    server = makeServer(ProjectIPC::helloTimeout, [&](pid_t pid) {
        asked.push_back(pid);
        return false;
    });
    server->start();
    LinePeer peer = LinePeer::connect(socketPath.native());
    EXPECT_TRUE(peer.waitForEnd());
    EXPECT_EQ(peer.pending(), "");
    server->stop();  // the note follows the close: wait for the queue
    EXPECT_EQ(logged(), std::vector<std::string>{"orvek project: helper refused"});
    EXPECT_EQ(asked, std::vector<pid_t>{::getpid()});
}

TEST_F(ProjectIPCServerTest, MalformedRequestsGetErrorsAndTheConnectionStays) {
    server = makeServer();
    server->start();
    LinePeer peer = helloed();
    const std::string method100(100, 'm');
    const std::pair<std::string, std::string> cases[] = {
        {"[1]", errorLine(nullptr, "bad_request", "Not a version 1 message")},
        {"", errorLine(nullptr, "bad_request", "Not a version 1 message")},
        {"{not json", errorLine(nullptr, "bad_request", "Not a version 1 message")},
        {std::string(600, '[') + std::string(600, ']'), errorLine(nullptr, "bad_request", "Not a version 1 message")},
        {R"({"v":2,"id":1,"method":"project_status"})", errorLine(nullptr, "bad_request", "Not a version 1 message")},
        {R"({"v":true,"id":1,"method":"project_status"})", errorLine(nullptr, "bad_request", "Not a version 1 message")},
        {R"({"v":1,"method":"project_status"})", errorLine(nullptr, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":2.5,"method":"project_status"})", errorLine(nullptr, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":1e300,"method":"project_status"})", errorLine(nullptr, "bad_request", "Missing id or method")},
        // A whole number written with a fraction or an exponent is the integer it names.
        {R"({"v":1,"id":4.0,"method":"nope"})", errorLine(4, "unknown_method", "Unknown method nope")},
        {R"({"v":1,"id":-1e2})", errorLine(-100, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":null,"method":"project_status"})", errorLine(nullptr, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":[1],"method":"project_status"})", errorLine(nullptr, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":7})", errorLine(7, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":7,"method":3})", errorLine(7, "bad_request", "Missing id or method")},
        {R"({"v":1,"id":"a","method":"nope"})", errorLine("a", "unknown_method", "Unknown method nope")},
        {R"({"v":1,"id":8,"method":"Project_Status"})",
         errorLine(8, "unknown_method", "Unknown method Project_Status")},
        {R"({"v":1,"id":9,"method":")" + method100 + "\"}",
         errorLine(9, "unknown_method", "Unknown method " + method100.substr(0, 64))},
        // 64 characters, not bytes: each "é" is two bytes.
        {R"({"v":1,"id":10,"method":")" + repeat("\xC3\xA9", 70) + "\"}",
         errorLine(10, "unknown_method", "Unknown method " + repeat("\xC3\xA9", 64))},
        // Well-formed requests: text ids come back as given, params that are no object become {}.
        {R"({"v":1,"id":"a","method":"preview_url","params":{"x":1}})",
         line(Json{{"v", 1}, {"id", "a"}, {"result", {{"space", "space-1"}, {"method", "preview_url"}, {"params", {{"x", 1}}}}}})},
        {R"({"v":1,"id":5.0,"method":"preview_url"})",
         line(Json{{"v", 1}, {"id", 5}, {"result", {{"space", "space-1"}, {"method", "preview_url"}, {"params", Json::object()}}}})},
        {R"({"v":1.0,"id":11,"method":"gate_check","params":[1]})",
         line(Json{{"v", 1}, {"id", 11}, {"result", {{"space", "space-1"}, {"method", "gate_check"}, {"params", Json::object()}}}})},
    };
    for (const auto& [request, reply] : cases) {
        ASSERT_TRUE(peer.send(request + "\n")) << request;
        EXPECT_EQ(peer.readLine(), reply) << request;
    }
}

TEST_F(ProjectIPCServerTest, InvalidUTF8IsRepairedBeforeParsing) {
    server = makeServer();
    server->start();
    LinePeer peer = helloed();
    peer.send("{\"v\":1,\"id\":1,\"method\":\"last_check\",\"params\":{\"t\":\"a\xff" "b\"}}\n");
    EXPECT_EQ(peer.readLine(),
              line(Json{{"v", 1}, {"id", 1}, {"result", {{"space", "space-1"}, {"method", "last_check"},
                                                         {"params", {{"t", "a\xEF\xBF\xBD" "b"}}}}}}));
}

TEST_F(ProjectIPCServerTest, OversizedLinesAreRefusedAndClosed) {
    server = makeServer();
    server->start();
    const std::string refusal = errorLine(nullptr, "bad_request", "Request longer than 16384 bytes");

    // Exactly the limit is still read as a line (and fails as a message).
    LinePeer atLimit = helloed();
    atLimit.send(std::string(ProjectIPC::maxRequestBytes, ' ') + "\n");
    EXPECT_EQ(atLimit.readLine(), errorLine(nullptr, "bad_request", "Not a version 1 message"));

    for (const std::string& bytes : {std::string(ProjectIPC::maxRequestBytes + 1, ' ') + "\n",
                                     std::string(20000, 'x')}) {
        LinePeer peer = helloed();
        peer.send(bytes);
        EXPECT_EQ(peer.readLine(), refusal);
        EXPECT_TRUE(peer.waitForEnd());
    }
}

TEST_F(ProjectIPCServerTest, RequestsAreAnsweredInOrderOneAtATime) {
    answerAtOnce = false;
    server = makeServer();
    server->start();
    LinePeer peer = helloed();
    peer.send(line(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}}) + "\n" +
              line(Json{{"v", 1}, {"id", 2}, {"method", "devserver_logs"}, {"params", {{"limit", 3}}}}) + "\n");

    std::optional<Request> first = nextRequest();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method, ProjectIPC::Method::projectStatus);
    EXPECT_EQ(first->spaceKey, "space-1");
    EXPECT_FALSE(nextRequest(0.2));  // the second waits for the first's reply

    first->reply(Json{{"n", 1}});
    first->reply(Json{{"n", "again"}});  // only the first reply counts
    EXPECT_EQ(peer.readLine(), line(Json{{"v", 1}, {"id", 1}, {"result", {{"n", 1}}}}));

    std::optional<Request> second = nextRequest();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->method, ProjectIPC::Method::devserverLogs);
    EXPECT_EQ(second->params, (Json{{"limit", 3}}));
    std::thread([reply = second->reply] { reply(ProjectIPCError(ProjectIPC::ErrorCode::busy, "later")); }).join();
    EXPECT_EQ(peer.readLine(), errorLine(2, "busy", "later"));
    EXPECT_FALSE(peer.readLine(0.2));  // nothing more: the duplicate reply wrote nothing
}

TEST_F(ProjectIPCServerTest, RequestsLeftInTheSocketAreReadWithoutNewInput) {
    // The whole burst sits in the socket while the first request is with the handler: far more than the
    // server reads ahead, so the rest must be read later although no new bytes arrive to announce it.
    answerAtOnce = false;
    server = makeServer();
    server->start();
    LinePeer peer = helloed();
    const int count = 150;
    const std::string pad(1000, 'p');
    std::string burst;
    for (int id = 1; id <= count; ++id) {
        burst += line(Json{{"v", 1}, {"id", id}, {"method", "preview_url"}, {"params", {{"pad", pad}}}}) + "\n";
    }
    ASSERT_TRUE(peer.send(burst));
    for (int id = 1; id <= count; ++id) {
        std::optional<Request> request = nextRequest();
        ASSERT_TRUE(request) << "request " << id << " was never read";
        request->reply(Json{{"n", id}});
        EXPECT_EQ(peer.readLine(), line(Json{{"v", 1}, {"id", id}, {"result", {{"n", id}}}}));
    }
}

TEST_F(ProjectIPCServerTest, RepliesThatCannotBeSentBecomeInternalErrors) {
    answerAtOnce = false;
    server = makeServer();
    server->start();
    LinePeer peer = helloed();

    peer.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
    nextRequest()->reply(Json{{"text", std::string("\xff")}});
    EXPECT_EQ(peer.readLine(), errorLine(1, "internal", "Unserialisable response"));

    peer.sendLine(Json{{"v", 1}, {"id", "big"}, {"method", "project_status"}});
    nextRequest()->reply(Json{{"text", std::string(ProjectIPC::maxResponseBytes, 'x')}});
    EXPECT_EQ(peer.readLine(), errorLine("big", "internal", "Response too large"));

    // The largest reply that fits still goes out whole.
    peer.sendLine(Json{{"v", 1}, {"id", 3}, {"method", "project_status"}});
    std::string frame = line(Json{{"v", 1}, {"id", 3}, {"result", {{"text", ""}}}});
    std::string fill(ProjectIPC::maxResponseBytes - frame.size() - 1, 'y');
    nextRequest()->reply(Json{{"text", fill}});
    EXPECT_EQ(peer.readLine(), line(Json{{"v", 1}, {"id", 3}, {"result", {{"text", fill}}}}));
}

TEST_F(ProjectIPCServerTest, LateRepliesDoNoHarm) {
    answerAtOnce = false;
    server = makeServer();
    server->start();
    {
        LinePeer peer = helloed();
        peer.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "devserver_restart"}});
        ASSERT_TRUE(nextRequest());
    }
    // The helper has gone; its reply waits. Another helper is served meanwhile.
    LinePeer peer = helloed();
    peer.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
    std::optional<Request> current = nextRequest();
    ASSERT_TRUE(current);
    current->reply(Json::object());
    EXPECT_EQ(peer.readLine(), line(Json{{"v", 1}, {"id", 1}, {"result", Json::object()}}));

    peer.sendLine(Json{{"v", 1}, {"id", 2}, {"method", "project_status"}});
    std::optional<Request> pending = nextRequest();
    ASSERT_TRUE(pending);
    server->stop();
    pending->reply(Json::object());  // after stop: the connection is closed
    server.reset();
    pending->reply(Json::object());  // the callback outlives the server
    EXPECT_TRUE(peer.waitForEnd());
}

TEST_F(ProjectIPCServerTest, HandlerMayStopTheServer) {
    stopInHandler = true;
    server = makeServer();
    stopTarget = server.get();
    server->start();
    std::vector<LinePeer> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(helloed());
    // Stopping from the server's own queue, with connections open, closes every one of them; the reply
    // that follows finds its connection closed.
    peers[1].sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
    for (LinePeer& peer : peers) EXPECT_TRUE(peer.waitForEnd());
    EXPECT_EQ(peers[1].pending(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
}

// Tells when a server's teardown is over: its core, and with it the callbacks that hold a token, is gone
// then. (A release ends every connection at once, before the teardown has run.)
class TeardownWatch {
   public:
    std::shared_ptr<void> token() {
        return std::shared_ptr<void>(nullptr, [this](void*) {
            std::scoped_lock lock(mutex_);
            over_ = true;
            changed_.notify_all();
        });
    }
    bool waitUntilOver() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(generous), [&] { return over_; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool over_ = false;
};

// A host app that holds the server by its only handle and lets go of it from inside one of its callbacks.
struct ReleasingHost {
    void release() {
        std::unique_ptr<ProjectIPCServer> last;
        {
            std::scoped_lock lock(mutex);
            last = std::move(server);
        }
        last.reset();  // on the server's own queue
        std::scoped_lock lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Every callback comes here first: none may come once the server has gone.
    void reached(std::string_view callback) {
        bool now;
        {
            std::scoped_lock lock(mutex);
            if (released) calledAfterRelease.emplace_back(callback);
            now = callback == releaseIn;
        }
        if (now) release();
    }
    bool waitForRelease() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(generous), [&] { return released; });
    }

    std::string releaseIn;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<ProjectIPCServer> server;
    bool released = false;
    std::vector<std::string> calledAfterRelease;
    ProjectIPCServer::ReplyCallback heldReply;
};

TEST(ProjectIPCServerReleaseTest, MayBeLetGoFromInsideEachCallback) {
    const struct {
        std::string releaseIn;
        bool peerAllowed;
        std::string hello;  // empty: no hello is sent
        bool request;
    } cases[] = {
        {"peerCheck", true, "", false},
        {"peerCheck", false, "", false},  // the refusal is not logged to a host that has gone
        {"log", false, "", false},         // the note of a refused peer
        {"authorize", true, goodToken, false},
        {"log", true, "wrong-token", false},  // the note of a refused hello
        {"handler", true, goodToken, true},
        {"reply", true, goodToken, true},      // the handler answers at once, then lets go
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.releaseIn + (test.peerAllowed ? "" : " (peer refused)"));
        testing::TempDir temp{"orvek-ipc"};
        const fs::path socketPath = temp / "run" / "project.sock";
        ReleasingHost host;
        host.releaseIn = test.releaseIn;
        host.server = std::make_unique<ProjectIPCServer>(
            socketPath,
            [&host](const std::string& token) -> std::optional<std::string> {
                host.reached("authorize");
                if (token == goodToken) return "space-1";
                return std::nullopt;
            },
            [&host, allowed = test.peerAllowed](pid_t) {
                host.reached("peerCheck");
                return allowed;
            },
            [&host](std::string_view) { host.reached("log"); },
            [&host](const std::string&, ProjectIPC::Method, const Json&, ProjectIPCServer::ReplyCallback reply) {
                host.heldReply = reply;
                if (host.releaseIn == "reply") {
                    reply(Json::object());
                    host.reached("reply");
                    return;
                }
                host.reached("handler");
            });
        host.server->start();

        LinePeer peer = LinePeer::connect(socketPath.native());
        if (!test.hello.empty()) {
            peer.sendLine(Json{{"v", 1}, {"type", "hello"}, {"token", test.hello}, {"helper", "0.1.0"}});
        }
        if (test.request) {
            EXPECT_EQ(peer.readLine(), R"({"ok":true,"type":"hello","v":1})");
            peer.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
        }
        ASSERT_TRUE(host.waitForRelease());
        EXPECT_TRUE(peer.waitForEnd(generous));
        EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
        if (host.heldReply) host.heldReply(Json::object());  // a reply that comes after the server went is dropped
        std::scoped_lock lock(host.mutex);
        EXPECT_EQ(host.calledAfterRelease, std::vector<std::string>{});
    }
}

// A host app whose callback hops to the app's main thread and waits there, as work for its interface does,
// while that main thread lets go of the server.
struct HoppingHost {
    // Every callback comes here first. Once armed, the one named in `hopIn` waits (at most `hopLimit`) for
    // the main thread, which is free again only once its release has returned.
    void reached(std::string_view callback) {
        std::unique_lock lock(mutex);
        if (released) calledAfterRelease.emplace_back(callback);
        if (!armed || callback != hopIn || hopped) return;
        hopped = true;
        changed.notify_all();
        sawMainThread = changed.wait_for(lock, hopLimit, [&] { return mainThreadFree; });
        hopReturned = true;
        changed.notify_all();
    }
    bool waitFor(const bool& event) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(generous), [&] { return event; });
    }
    void set(bool& event) {
        std::scoped_lock lock(mutex);
        event = true;
        changed.notify_all();
    }

    static constexpr std::chrono::seconds hopLimit{5};
    std::string hopIn;  // empty: no callback hops
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool hopped = false;
    bool released = false;
    bool mainThreadFree = false;
    bool sawMainThread = false;
    bool hopReturned = false;
    std::vector<std::string> calledAfterRelease;
};

TEST(ProjectIPCServerReleaseTest, LetGoOfOnTheThreadACallbackWaitsForReturnsAtOnce) {
    for (const std::string hopIn : {"peerCheck", "log", "authorize", "handler", ""}) {
        SCOPED_TRACE(hopIn.empty() ? "no call under way" : hopIn);
        testing::TempDir temp{"orvek-ipc"};
        const fs::path socketPath = temp / "run" / "project.sock";
        HoppingHost host;
        host.hopIn = hopIn;
        TeardownWatch teardown;
        auto server = std::make_unique<ProjectIPCServer>(
            socketPath,
            [&host](const std::string& token) -> std::optional<std::string> {
                host.reached("authorize");
                if (token == goodToken) return "space-1";
                return std::nullopt;
            },
            [&host](pid_t) {
                host.reached("peerCheck");
                std::scoped_lock lock(host.mutex);
                return !(host.armed && host.hopIn == "log");  // a refused peer is logged
            },
            [&host, over = teardown.token()](std::string_view) { host.reached("log"); },
            [&host](const std::string&, ProjectIPC::Method, const Json&, ProjectIPCServer::ReplyCallback reply) {
                host.reached("handler");
                reply(Json::object());
            });
        server->start();
        // A helper that is connected all along: it is closed by the teardown, after the socket file is gone.
        LinePeer bystander = LinePeer::connect(socketPath.native());
        bystander.sendLine(Json{{"v", 1}, {"type", "hello"}, {"token", goodToken}, {"helper", "0.1.0"}});
        ASSERT_EQ(bystander.readLine(), R"({"ok":true,"type":"hello","v":1})");

        host.set(host.armed);
        LinePeer newcomer;
        if (hopIn == "handler") {
            bystander.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
        } else if (!hopIn.empty()) {
            newcomer = LinePeer::connect(socketPath.native());
            if (hopIn == "authorize") newcomer.sendLine(Json{{"v", 1}, {"type", "hello"}, {"token", goodToken}});
        }
        if (!hopIn.empty()) {
            ASSERT_TRUE(host.waitFor(host.hopped));
        }

        host.set(host.released);
        const auto began = std::chrono::steady_clock::now();
        server.reset();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        if (hopIn.empty()) {
            // Nothing held the queue: the teardown has run.
            EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
            EXPECT_TRUE(bystander.waitForEnd(0));
        }
        host.set(host.mainThreadFree);

        if (!hopIn.empty()) {
            ASSERT_TRUE(host.waitFor(host.hopReturned));
            std::scoped_lock lock(host.mutex);
            EXPECT_TRUE(host.sawMainThread) << "the release took " << took.count() << " ms";
        }
        // The teardown follows the call on the queue.
        EXPECT_TRUE(teardown.waitUntilOver());
        EXPECT_TRUE(bystander.waitForEnd(generous));
        EXPECT_EQ(bystander.pending(), "");  // the request let go of is not answered
        EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
        if (newcomer.valid()) {
            EXPECT_TRUE(newcomer.waitForEnd(generous));
            EXPECT_EQ(newcomer.pending(), "");  // nor is a hello
        }
        std::scoped_lock lock(host.mutex);
        EXPECT_EQ(host.calledAfterRelease, std::vector<std::string>{});
    }
}

// A handler's call that holds the queue until the thread that lets go of the server is free again, as a
// host's call that hops to its main thread does.
struct HeldCall {
    void hold() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return free; });
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(generous), [&] { return reached; });
    }
    void letRun() {
        std::scoped_lock lock(mutex);
        free = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool free = false;
};

std::optional<std::string> authorizeGoodToken(const std::string& token) {
    if (token == goodToken) return "space-1";
    return std::nullopt;
}

const Json helloMessage{{"v", 1}, {"type", "hello"}, {"token", goodToken}, {"helper", "0.1.0"}};
const std::string helloOK = R"({"ok":true,"type":"hello","v":1})";

TEST(ProjectIPCServerReleaseTest, ATeardownRemovesOnlyTheSocketFileItBound) {
    // Another server's socket took the path while this one's teardown was still to run on its queue.
    testing::TempDir temp{"orvek-ipc"};
    const fs::path socketPath = temp / "run" / "project.sock";
    auto call = std::make_shared<HeldCall>();
    TeardownWatch teardown;
    auto server = std::make_unique<ProjectIPCServer>(
        socketPath, authorizeGoodToken, [](pid_t) { return true; }, [over = teardown.token()](std::string_view) {},
        [call](const std::string&, ProjectIPC::Method, const Json&, ProjectIPCServer::ReplyCallback reply) {
            call->hold();
            reply(Json::object());
        });
    server->start();
    LinePeer helper = LinePeer::connect(socketPath.native());
    helper.sendLine(helloMessage);
    ASSERT_EQ(helper.readLine(), helloOK);
    helper.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
    ASSERT_TRUE(call->waitUntilHeld());

    server.reset();
    ASSERT_EQ(::unlink(socketPath.c_str()), 0);
    LineListener newcomer(socketPath.native());
    call->letRun();
    ASSERT_TRUE(teardown.waitUntilOver());
    ASSERT_TRUE(fs::is_socket(fs::symlink_status(socketPath)));
    LinePeer::connect(socketPath.native());
    EXPECT_TRUE(newcomer.accept(generous).valid());
}

TEST(ProjectIPCServerReleaseTest, ATeardownAfterAReleaseLeavesTheSocketOfTheServerStartedAfterIt) {
    // A host that lets go of its server while a call is under way, then starts the next one on the same path
    // at once, retrying while the old one still listens: the old teardown, which runs after the release has
    // returned, must not take the new server's socket file with it.
    testing::TempDir temp{"orvek-ipc"};
    const fs::path socketPath = temp / "run" / "project.sock";
    auto makeServer = [&](const std::shared_ptr<HeldCall>& call, TeardownWatch& teardown) {
        return std::make_unique<ProjectIPCServer>(
            socketPath, authorizeGoodToken, [](pid_t) { return true; }, [over = teardown.token()](std::string_view) {},
            [call](const std::string&, ProjectIPC::Method, const Json&, ProjectIPCServer::ReplyCallback reply) {
                call->hold();
                reply(Json::object());
            });
    };
    auto call = std::make_shared<HeldCall>();
    auto teardown = std::make_unique<TeardownWatch>();
    auto server = makeServer(call, *teardown);
    server->start();

    constexpr int rounds = 3000;
    int unreachable = 0;
    for (int round = 0; round < rounds; ++round) {
        platform::UniqueFd fd;
        if (platform::connectUnix(socketPath.native(), platform::Deadline::after(generous), fd) !=
            platform::ConnectResult::connected) {
            unreachable += 1;
            server->stop();  // as the host's next restart would, so the rounds go on
            server->start();
            ASSERT_EQ(platform::connectUnix(socketPath.native(), platform::Deadline::after(generous), fd),
                      platform::ConnectResult::connected);
        }
        LinePeer helper(std::move(fd));
        helper.sendLine(helloMessage);
        ASSERT_EQ(helper.readLine(), helloOK);
        helper.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}});
        ASSERT_TRUE(call->waitUntilHeld());

        auto nextCall = std::make_shared<HeldCall>();
        auto nextTeardown = std::make_unique<TeardownWatch>();
        auto next = makeServer(nextCall, *nextTeardown);
        server.reset();  // returns at once: the handler's call is under way
        call->letRun();
        call = nextCall;
        server = std::move(next);
        platform::Deadline deadline = platform::Deadline::after(generous);
        for (;;) {
            try {
                server->start();
                break;
            } catch (const ProjectIPCSetupError& error) {
                ASSERT_EQ(error.payload(), "another orvek is listening");
                ASSERT_FALSE(deadline.expired());
            }
        }
        ASSERT_TRUE(teardown->waitUntilOver());
        ASSERT_TRUE(helper.waitForEnd(generous));
        teardown = std::move(nextTeardown);
    }
    EXPECT_EQ(unreachable, 0) << "of " << rounds << " restarts";
}

TEST(ProjectIPCServerReleaseTest, AReleaseDoesNotWaitForHelpersThatDoNotRead) {
    testing::TempDir temp{"orvek-ipc"};
    const fs::path socketPath = temp / "run" / "project.sock";
    auto server = std::make_unique<ProjectIPCServer>(
        socketPath, authorizeGoodToken, [](pid_t) { return true; }, [](std::string_view) {},
        [](const std::string&, ProjectIPC::Method, const Json&, ProjectIPCServer::ReplyCallback reply) {
            reply(Json{{"pad", std::string(900000, 'p')}});  // more than a socket holds
        });
    server->start();

    // Three helpers that say hello and ask, then never read again.
    std::vector<LinePeer> helpers;
    for (int i = 0; i < 3; ++i) {
        helpers.push_back(LinePeer::connect(socketPath.native()));
        helpers.back().sendLine(helloMessage);
        ASSERT_EQ(helpers.back().readLine(), helloOK);
    }
    const std::string request = line(Json{{"v", 1}, {"id", 1}, {"method", "devserver_logs"}}) + "\n";
    for (LinePeer& helper : helpers) ASSERT_TRUE(helper.send(request + request + request));
    // A reply is being written (so the handler's call has returned and nothing holds the release back).
    std::vector<pollfd> entries;
    for (LinePeer& helper : helpers) entries.push_back(pollfd{helper.fd(), POLLIN, 0});
    ASSERT_EQ(::poll(entries.data(), entries.size(), int(generous * 1000)) > 0, true);

    // Each reply that a helper does not read would hold the queue for the 5 s a write may wait.
    const auto began = std::chrono::steady_clock::now();
    server.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
    for (LinePeer& helper : helpers) EXPECT_TRUE(helper.waitForEnd(0.5));
}

TEST(ProjectIPCServerReleaseTest, NothingIsWrittenOnceAReleaseHasReturned) {
    // Released while the handler's call for helper X waits for the releasing thread, the server returns at
    // once. What the queue still holds then (a reply the host gave Y before the release, the server's own
    // answers to Y's lines read before it and to a line Z sends during it) must never reach a helper.
    testing::TempDir temp{"orvek-ipc"};
    const fs::path socketPath = temp / "run" / "project.sock";
    auto heldX = std::make_shared<HeldCall>();
    std::mutex mutex;
    std::condition_variable changed;
    ProjectIPCServer::ReplyCallback replyY;
    auto server = std::make_unique<ProjectIPCServer>(
        socketPath, authorizeGoodToken, [](pid_t) { return true; }, [](std::string_view) {},
        [&mutex, &changed, &replyY, heldX](const std::string&, ProjectIPC::Method, const Json& params,
                                          ProjectIPCServer::ReplyCallback reply) {
            if (params.value("who", "") == "x") {
                heldX->hold();
                reply(Json{{"to", "x"}});
                return;
            }
            std::scoped_lock lock(mutex);
            replyY = std::move(reply);
            changed.notify_all();
        });
    server->start();
    auto helloed = [&] {
        LinePeer peer = LinePeer::connect(socketPath.native());
        peer.sendLine(helloMessage);
        EXPECT_EQ(peer.readLine(), helloOK);
        return peer;
    };
    LinePeer x = helloed(), y = helloed(), z = helloed();

    ASSERT_TRUE(y.send(line(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}, {"params", {{"who", "y"}}}}) +
                       "\nnot a message\n" + line(Json{{"v", 1}, {"id", 2}, {"method", "no_such_method"}}) + "\n"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::duration<double>(generous), [&] { return bool(replyY); }));
    }
    ASSERT_TRUE(x.sendLine(Json{{"v", 1}, {"id", 1}, {"method", "project_status"}, {"params", {{"who", "x"}}}}));
    ASSERT_TRUE(heldX->waitUntilHeld());
    replyY(Json{{"to", "y"}});  // reaches the queue behind X's call
    ASSERT_TRUE(z.send("not a message either\n"));

    server.reset();
    heldX->letRun();
    for (LinePeer* peer : {&x, &y, &z}) {
        EXPECT_TRUE(peer->waitForEnd(generous));
        EXPECT_EQ(peer->pending(), "");
    }
}

TEST_F(ProjectIPCServerTest, ClientReconnectsAfterTheHostRestarts) {
    server = makeServer();
    server->start();
    ProjectIPCClient client(socketPath.native(), goodToken);
    EXPECT_EQ(client.call("project_status", Json::object(), generous)["method"], "project_status");
    server->stop();
    server->start();
    EXPECT_EQ(client.call("last_check", Json{{"include_screenshot", true}}, generous),
              (Json{{"space", "space-1"}, {"method", "last_check"}, {"params", {{"include_screenshot", true}}}}));
}

TEST_F(ProjectIPCServerTest, ClientRequestOverTheLimitIsRefusedAndTheNextCallReconnects) {
    server = makeServer();
    server->start();
    ProjectIPCClient client(socketPath.native(), goodToken);
    try {
        client.call("devserver_logs", Json{{"pad", std::string(20000, 'p')}}, generous);
        ADD_FAILURE() << "an oversized request was answered";
    } catch (const ProjectIPCClientError& error) {
        // Either the refusal was read, or the connection broke before the whole line went out.
        if (error.kind() == ProjectIPCClientError::Kind::server) {
            EXPECT_EQ(error.serverError(), ProjectIPCError(ProjectIPC::ErrorCode::badRequest,
                                                           "Request longer than 16384 bytes"));
        } else {
            EXPECT_EQ(error.kind(), ProjectIPCClientError::Kind::unreachable);
        }
    }
    EXPECT_EQ(client.call("preview_url", Json::object(), generous)["method"], "preview_url");
}

TEST(ProjectIPCServerExecutableCheckTest, AcceptsOnlyTheSameExecutable) {
    std::optional<std::string> self = platform::executablePath(::getpid());
    ASSERT_TRUE(self);
    testing::TempDir temp{"orvek-ipc"};
    fs::path link = temp / "alias";
    fs::create_symlink(*self, link);

    EXPECT_TRUE(ProjectIPCServer::executableCheck(*self)(::getpid()));
    EXPECT_TRUE(ProjectIPCServer::executableCheck(link.native())(::getpid()));
    EXPECT_FALSE(ProjectIPCServer::executableCheck("/bin/sh")(::getpid()));
    EXPECT_FALSE(ProjectIPCServer::executableCheck(*self)(0x7ffffff0));  // no such process
}

}  // namespace
}  // namespace orvek::project
