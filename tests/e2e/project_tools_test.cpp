// orvek-project as a child process over pipes, answering every tool by asking our own host-side socket
// server with a scripted handler.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json.hpp"
#include "project/ipc/project_ipc.hpp"
#include "tests/e2e/scripted_project_host.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek {
namespace {

using platform::Json;
using project::ProjectIPC::ErrorCode;
using project::ProjectIPC::Method;
using testing::ChildProcess;
using testing::ScriptedProjectHost;

// Drives the program through JSON-RPC while a scripted host in the test process serves the socket
// it connects to. A tool call goes from callTool through request to the child, on to the host's
// script, and back as a result whose isError marks failure. SetUp starts the host, but each test
// calls launch itself, so it can first install a script or pass another socket or token. request
// takes the next output line as its answer, so calls must go one at a time.
class ProjectTools : public ::testing::Test {
   protected:
    // Declared before host, whose socket path is built from it. Members are destroyed in reverse
    // order, so the child goes first, then the host, then the folder.
    testing::TempDir dir{"orvek-project-tools"};
    ScriptedProjectHost host{dir / "run" / "project.sock", project::ProjectIPC::makeToken()};
    std::unique_ptr<ChildProcess> program;
    int nextID = 1;

    void SetUp() override { host.start(); }

    void launch(const std::string& socketPath, const std::string& token) {
        ChildProcess::Options options;
        options.argv = {ORVEK_PROJECT_BIN};
        options.unsetVariables = {"ORVEK_PROJECT_SOCKET", "ORVEK_PROJECT_TOKEN", "ORVEK_SPACE_ID"};
        options.environment = {{"ORVEK_PROJECT_SOCKET", socketPath}, {"ORVEK_PROJECT_TOKEN", token},
                               {"ORVEK_SPACE_ID", "space-1"}};
        program = std::make_unique<ChildProcess>(options);
    }
    void launch() { launch(host.socketPath(), host.token()); }

    // Sends one request and returns its reply.
    Json request(const std::string& method, const Json& params = Json::object()) {
        const int id = nextID++;
        Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns Json.
        EXPECT_TRUE(program->writeLine(platform::writeJSON(message).value()));
        std::optional<std::string> line = program->readLine();
        EXPECT_TRUE(line) << "no reply to " << method << "; stderr: " << program->stderrText();
        std::optional<Json> reply = platform::parseJSON(line.value_or(""));
        EXPECT_TRUE(reply) << *line;
        if (!reply) return Json();
        EXPECT_EQ((*reply)["id"], id);
        return *reply;
    }
    // Returns just the result member. A failure reported by the host is found there too, not in a
    // JSON-RPC error.
    Json callTool(const std::string& name, const Json& arguments = Json::object()) {
        return request("tools/call", Json{{"name", name}, {"arguments", arguments}})["result"];
    }
};

TEST_F(ProjectTools, EveryToolIsAnsweredByTheHost) {
    launch();
    Json initialized = request("initialize", Json{{"protocolVersion", "2025-03-26"},
                                                  {"capabilities", Json::object()},
                                                  {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}});
    EXPECT_EQ(initialized["result"]["protocolVersion"], "2025-03-26");
    // Written directly, because a notification has no reply and request would wait for one.
    ASSERT_TRUE(program->writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));

    Json tools = request("tools/list")["result"]["tools"];
    ASSERT_EQ(tools.size(), 5u);

    Json status = callTool("project_status", Json{{"ignored", true}});
    EXPECT_EQ(status["isError"], false);
    EXPECT_EQ(status["structuredContent"]["stack"], "vite");
    EXPECT_EQ(status["content"][0]["text"], platform::writeJSON(status["structuredContent"]).value());

    // Arguments are normalised on the way: the text "2" becomes the number 2, and -4 is raised to
    // 0. Three lines come back for a limit of 2, so the program does not cut the host's reply
    // itself.
    Json logs = callTool("devserver_logs", Json{{"limit", "2"}, {"since", -4}, {"stream", "err"}});
    EXPECT_EQ(logs["structuredContent"]["lines"].size(), 3u);
    EXPECT_EQ(logs["structuredContent"]["asked"], Json::parse(R"({"limit":2,"since":0,"stream":"err"})"));

    EXPECT_EQ(callTool("devserver_restart")["structuredContent"], Json::parse(R"({"restarted":true})"));
    EXPECT_EQ(callTool("preview_url")["structuredContent"], Json::parse(R"({"url":"http://localhost:5173/"})"));

    // The screenshot arrives as a second content item after the JSON text. Without the flag only
    // the text item remains.
    Json check = callTool("last_check", Json{{"include_screenshot", true}});
    EXPECT_EQ(check["structuredContent"]["check"]["verdict"], "problems");
    ASSERT_EQ(check["content"].size(), 2u);
    EXPECT_EQ(check["content"][1], Json::parse(R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="})"));
    EXPECT_EQ(callTool("last_check")["content"].size(), 1u);

    std::vector<ScriptedProjectHost::Request> asked = host.requests();
    // Four tools called once and last_check called twice make six. initialize and tools/list do
    // not appear, so the program answers those without the host.
    ASSERT_EQ(asked.size(), 6u);
    const char* methods[] = {"project_status", "devserver_logs", "devserver_restart", "preview_url", "last_check",
                             "last_check"};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].method, methods[i]);
        EXPECT_EQ(asked[i].spaceKey, ScriptedProjectHost::spaceKey);
    }
    // The argument named ignored, passed to project_status above, did not reach the host.
    EXPECT_EQ(asked[0].params, Json::object());
    EXPECT_EQ(asked[4].params, Json::parse(R"({"include_screenshot":true})"));
    // The flag is sent even when the caller left it out, with false as its default.
    EXPECT_EQ(asked[5].params, Json::parse(R"({"include_screenshot":false})"));

    program->closeStdin();
    EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProjectTools, HostThatCannotBeReachedIsReportedAndTheProgramGoesOn) {
    // The host is running, but on another socket; nothing listens at this path.
    launch((dir / "run" / "nobody.sock").string(), host.token());
    Json result = callTool("project_status");
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], "orvek is not reachable. It may have quit.");
    EXPECT_EQ(result["structuredContent"]["error"], "unreachable");
    // The failed call was an ordinary tool result, so the same process must still answer.
    EXPECT_EQ(request("ping")["result"], Json::object());
}

TEST_F(ProjectTools, WrongTokenIsRefused) {
    launch(host.socketPath(), "not-the-token");
    Json result = callTool("preview_url");
    EXPECT_EQ(result["structuredContent"], Json::parse(R"({"error":"unauthorized","message":"orvek refused this helper."})"));
    EXPECT_EQ(result["isError"], true);
}

TEST_F(ProjectTools, HostErrorReachesTheAgentAndTheConnectionStays) {
    // Only the restart is overridden; other methods keep their canned replies. The explicit return
    // type lets an error and a normal reply come from one lambda.
    host.setScript([](Method method, const Json& params) -> project::ProjectIPCServer::Reply {
        if (method == Method::devserverRestart) {
            return project::ProjectIPCError(ErrorCode::busy, "A restart is already running.");
        }
        return ScriptedProjectHost::cannedReply(method, params);
    });
    launch();
    Json busy = callTool("devserver_restart");
    EXPECT_EQ(busy["structuredContent"], Json::parse(R"({"error":"busy","message":"A restart is already running."})"));
    EXPECT_EQ(busy["content"][0]["text"], R"({"error":"busy","message":"A restart is already running."})");
    EXPECT_EQ(busy["isError"], true);
    EXPECT_EQ(callTool("preview_url")["isError"], false);
}

TEST_F(ProjectTools, ReplyLargerThanAPipeBufferArrivesWhole) {
    host.setScript([](Method, const Json&) -> project::ProjectIPCServer::Reply {
        Json lines = Json::array();
        for (int i = 0; i < 500; ++i) {
            lines.push_back(Json{{"seq", i}, {"stream", "out"}, {"text", std::string(300, 'a' + i % 26)}});
        }
        return Json{{"lines", lines}, {"nextSince", 500}, {"missed", 0}};
    });
    launch();
    Json logs = callTool("devserver_logs", Json{{"limit", 500}});
    ASSERT_EQ(logs["structuredContent"]["lines"].size(), 500u);
    // 499 % 26 is 5, so the last line is the letter f 300 times. Checking it shows that the end of
    // the reply arrived, not just the right number of lines.
    EXPECT_EQ(logs["structuredContent"]["lines"][499]["text"], std::string(300, 'a' + 499 % 26));
    // 500 texts of 300 characters are 150,000 bytes before the JSON around them, which is above
    // the 131,072 required here.
    EXPECT_GT(logs["content"][0]["text"].get<std::string>().size(), 2u * 65536);
    // The next output line must be this ping's reply, so nothing of the large one was left behind
    // in the stream.
    EXPECT_EQ(request("ping")["result"], Json::object());
}

}  // namespace
}  // namespace orvek
