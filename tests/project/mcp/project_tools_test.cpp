/*
 * Sends tools/call requests to a ProjectMCPServer as JSON lines and checks both directions: the
 * method, parameters and timeout that reach the backend, and the result built from the backend's
 * reply or exception. The fixture and the server share one FakeBackend, which records calls and
 * plays the host app, so a test sets its answer before calling a tool. Arguments are checked and
 * normalized before the backend is asked, and long texts are cut after it has replied. Results
 * carry structuredContent beside text content, with isError marking failures.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/text.hpp"
#include "project/ipc/project_ipc_client.hpp"
#include "project/mcp/project_mcp_server.hpp"
#include "tests/project/mcp/fake_backend.hpp"
#include "tests/support/captured_stderr.hpp"

namespace orvek::project {
namespace {

using platform::Json;
using testing::FakeBackend;

// GoogleTest builds a new fixture for each test, so recorded calls and a scripted answer do not
// leak between tests. Rows inside one test do share the backend.
class ProjectTools : public ::testing::Test {
   protected:
    // Must stay above server, whose initializer reads it; members are initialized in the order of
    // their declaration.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    ProjectMCPServer server{backend};

    // The `result` of a tools/call with these arguments (a JSON text).
    Json call(const std::string& name, const std::string& arguments = "{}") {
        // The name and the arguments are pasted in without escaping. That lets a row pass an array
        // or a string where an object is expected, but the text must itself be valid JSON.
        std::optional<std::string> line = server.handleLine(R"({"id":1,"method":"tools/call","params":{"name":")" + name +
                                                        R"(","arguments":)" + arguments + "}}");
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns
        // Json. The check therefore goes on after a failure, and value_or gives the parser an
        // empty object to read instead of a missing line.
        EXPECT_TRUE(line);
        Json reply = Json::parse(line.value_or("{}"));
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"];
    }
    void answerWith(const std::string& reply) {
        // The text is captured by value because the lambda stays in the backend after answerWith
        // has returned. It is parsed anew for each call.
        backend->answer = [reply](const FakeBackend::Call&) { return Json::parse(reply); };
    }
};

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// The limit defaults to 200 and is clamped to 1 through 500, while since is left out when absent
// and raised to 0 when negative. Fractions are cut toward zero before clamping: -7.9 becomes -7
// and then 1. The since value 9007199254740993 is 2^53 + 1, which a double cannot hold, so a
// detour through floating point would change it.
TEST_F(ProjectTools, LogArgumentsBecomeTheseParameters) {
    struct {
        const char* arguments;
        const char* sent;
    } cases[] = {
        {"{}", R"({"limit":200,"stream":"all"})"},
        {R"({"limit":0})", R"({"limit":1,"stream":"all"})"},
        {R"({"limit":501})", R"({"limit":500,"stream":"all"})"},
        {R"({"limit":-7.9})", R"({"limit":1,"stream":"all"})"},
        {R"({"limit":"50"})", R"({"limit":50,"stream":"all"})"},
        {R"({"limit":"+7"})", R"({"limit":7,"stream":"all"})"},
        {R"({"limit":2.5})", R"({"limit":2,"stream":"all"})"},
        {R"({"limit":null,"since":null,"stream":null})", R"({"limit":200,"stream":"all"})"},
        {R"({"since":-5})", R"({"limit":200,"since":0,"stream":"all"})"},
        {R"({"since":7.9})", R"({"limit":200,"since":7,"stream":"all"})"},
        {R"({"since":"-9223372036854775808"})", R"({"limit":200,"since":0,"stream":"all"})"},
        {R"({"since":9007199254740993})", R"({"limit":200,"since":9007199254740993,"stream":"all"})"},
        {R"({"stream":"err","limit":3})", R"({"limit":3,"stream":"err"})"},
        {R"({"stream":"out"})", R"({"limit":200,"stream":"out"})"},
        // Arguments that are not an object count as none.
        {R"([{"limit":3,"stream":"err"}])", R"({"limit":200,"stream":"all"})"},
        {R"("limit=3")", R"({"limit":200,"stream":"all"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The backend collects calls across rows, so without this the count of one below would
        // fail from the second row on.
        backend->calls.clear();
        Json result = call("devserver_logs", c.arguments);
        // Stops the test here if nothing was sent, since calls[0] would then read past the end of
        // an empty list.
        ASSERT_EQ(backend->calls.size(), 1u);
        EXPECT_EQ(backend->calls[0].method, "devserver_logs");
        // Both sides are parsed JSON, so the order of keys in the expected text does not matter.
        EXPECT_EQ(backend->calls[0].params, Json::parse(c.sent));
        EXPECT_EQ(backend->calls[0].timeout, 5.0);
        EXPECT_EQ(result["isError"], false);
    }
}

// A number given as a string must be whole: a leading blank, a trailing letter or a lone sign is
// refused. Values outside the signed 64-bit range are refused and not clamped. For example
// "9223372036854775808" is one above the maximum and fails, while the minimum
// "-9223372036854775808" passes as an integer and is then raised to 0.
TEST_F(ProjectTools, BadLogArgumentsAreReportedAndNothingIsSent) {
    // The raw string ends at the parenthesis followed by a quote, so the quote after all still
    // belongs to the message. The count of 41 characters below confirms that.
    const std::string streamMessage = R"(stream must be one of "out", "err", "all")";
    EXPECT_EQ(platform::characterCount(streamMessage), 41u);
    struct {
        const char* arguments;
        std::string message;
    } cases[] = {
        {R"({"limit":true})", "limit must be an integer"},
        {R"({"limit":""})", "limit must be an integer"},
        {R"({"limit":" 5"})", "limit must be an integer"},
        {R"({"limit":"5a"})", "limit must be an integer"},
        {R"({"limit":"+"})", "limit must be an integer"},
        {R"({"limit":[5]})", "limit must be an integer"},
        {R"({"limit":1e300})", "limit must be an integer"},
        {R"({"limit":-1e19})", "limit must be an integer"},
        {R"({"since":"9223372036854775808"})", "since must be an integer"},
        {R"({"since":18446744073709551615})", "since must be an integer"},
        {R"({"since":false})", "since must be an integer"},
        {R"({"stream":"OUT"})", streamMessage},
        {R"({"stream":5})", streamMessage},
        {R"({"stream":""})", streamMessage},
        // The first failing check wins.
        {R"({"stream":"x","since":"x","limit":true})", "limit must be an integer"},
        {R"({"stream":"x","since":"x"})", "since must be an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        Json result = call("devserver_logs", c.arguments);
        EXPECT_EQ(result["structuredContent"], (Json{{"error", "invalid_arguments"}, {"message", c.message}}));
        // The text repeats the whole structured error as JSON, so an agent that reads only the
        // text still gets the error code.
        EXPECT_EQ(result["content"][0]["text"], platform::writeJSON(result["structuredContent"]).value());
        EXPECT_EQ(result["isError"], true);
    }
    // Checked once after the loop, with no clearing between rows, so a call sent by any row would
    // show up here.
    EXPECT_TRUE(backend->calls.empty());
}

// No conversion takes place here, unlike with limit, which accepts "50": the string "true" and the
// number 1 are both refused. Null counts as absent, and an absent flag is still sent, as false.
TEST_F(ProjectTools, ScreenshotFlagMustBeABoolean) {
    struct {
        const char* arguments;
        const char* sent;  // nullptr: refused
    } cases[] = {
        {"{}", R"({"include_screenshot":false})"},
        {R"({"include_screenshot":null})", R"({"include_screenshot":false})"},
        {R"({"include_screenshot":true})", R"({"include_screenshot":true})"},
        {R"({"include_screenshot":"true"})", nullptr},
        {R"({"include_screenshot":1})", nullptr},
        {R"({"include_screenshot":{}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        backend->calls.clear();
        Json result = call("last_check", c.arguments);
        // A row with sent set expects one call with those parameters. A row with nullptr expects
        // no call and an error result.
        if (c.sent) {
            ASSERT_EQ(backend->calls.size(), 1u);
            EXPECT_EQ(backend->calls[0].params, Json::parse(c.sent));
        } else {
            EXPECT_TRUE(backend->calls.empty());
            EXPECT_EQ(result["structuredContent"],
                      Json::parse(R"({"error":"invalid_arguments","message":"include_screenshot must be true or false"})"));
            EXPECT_EQ(result["isError"], true);
        }
    }
}

// The arguments force and limit are passed on purpose: these tools drop them and send an empty
// object. A restart may take far longer than a query, so its timeout is 50 against 5 for the
// others.
TEST_F(ProjectTools, OtherToolsSendNoParametersAndWaitTheirTime) {
    struct {
        const char* name;
        double timeout;
    } cases[] = {{"project_status", 5}, {"preview_url", 5}, {"devserver_restart", 50}};
    // Here url comes before running, but the result's text lists running first and writes each
    // slash as \/, so the text is serialized anew and is not the host's own bytes.
    answerWith(R"({"url":"http://localhost:5173/","running":true})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->calls.clear();
        Json result = call(c.name, R"({"force":true,"limit":3})");
        ASSERT_EQ(backend->calls.size(), 1u);
        EXPECT_EQ(backend->calls[0].method, c.name);
        EXPECT_EQ(backend->calls[0].params, Json::object());
        EXPECT_EQ(backend->calls[0].timeout, c.timeout);
        // The whole reply goes to the agent, as structured content and as its JSON text.
        EXPECT_EQ(result, Json::parse(R"({"content":[{"type":"text","text":"{\"running\":true,\"url\":\"http:\\/\\/localhost:5173\\/\"}"}],)"
                                      R"("isError":false,"structuredContent":{"running":true,"url":"http://localhost:5173/"}})"));
    }
}

// An unreachable host, a bad response and an unforeseen exception all give the same unreachable
// answer, so the text "boom" does not get to the agent. A timeout also has a plain sentence as its
// text. Unauthorized and the errors sent by the host use the JSON of the structured content
// instead, and the host's code and message are kept as they came.
TEST_F(ProjectTools, FailuresBecomeErrorResults) {
    const std::string unreachable = R"({"error":"unreachable","message":"orvek is not reachable. It may have quit."})";
    struct {
        const char* name;
        std::function<void()> fail;
        std::string structured;
        std::optional<std::string> text;  // std::nullopt: the JSON text of the structured content
    } cases[] = {
        {"unreachable", [] { throw ProjectIPCClientError::unreachable(); }, unreachable,
         "orvek is not reachable. It may have quit."},
        {"bad response", [] { throw ProjectIPCClientError::badResponse(); }, unreachable,
         "orvek is not reachable. It may have quit."},
        {"another error", [] { throw std::runtime_error("boom"); }, unreachable,
         "orvek is not reachable. It may have quit."},
        {"unauthorized", [] { throw ProjectIPCClientError::unauthorized(); },
         R"({"error":"unauthorized","message":"orvek refused this helper."})", std::nullopt},
        {"timeout", [] { throw ProjectIPCClientError::timeout(); },
         R"({"error":"timeout","message":"orvek did not answer in time."})", "orvek did not answer in time."},
        {"host busy",
         [] { throw ProjectIPCClientError::server(ProjectIPCError(ProjectIPC::ErrorCode::busy, "restarting / wait")); },
         R"({"error":"busy","message":"restarting / wait"})", std::nullopt},
        {"host has no project",
         [] { throw ProjectIPCClientError::server(ProjectIPCError(ProjectIPC::ErrorCode::noProject, "No project")); },
         R"({"error":"no_project","message":"No project"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each fail function throws, so the return below it is not reached and only satisfies the
        // declared return type.
        backend->answer = [&c](const FakeBackend::Call&) -> Json {
            c.fail();
            return {};
        };
        // One tool without parameters, one whose arguments are normalized and one whose reply is
        // reshaped: the failure has to look the same through all three.
        for (const char* tool : {"project_status", "devserver_logs", "last_check"}) {
            Json result = call(tool);
            Json structured = Json::parse(c.structured);
            EXPECT_EQ(result["structuredContent"], structured);
            EXPECT_EQ(result["isError"], true);
            EXPECT_EQ(result["content"].size(), 1u);
            // The text is compared with the serialized form, in which "restarting / wait" has its
            // slash escaped, so comparing with the row's own literal would fail.
            EXPECT_EQ(result["content"][0]["text"], c.text.value_or(platform::writeJSON(structured).value()));
        }
    }
}

// The agent is told only that the host is unreachable, so standard error is where the real cause,
// together with the tool's name, can be found.
TEST_F(ProjectTools, AnUnexpectedFailureIsLoggedBehindTheNotReachableAnswer) {
    backend->answer = [](const FakeBackend::Call&) -> Json { throw std::runtime_error("boom"); };
    // Capturing has to begin before the call, because the log line is written while the request is
    // handled.
    orvek::testing::CapturedStderr captured;
    EXPECT_EQ(call("project_status")["structuredContent"]["error"], "unreachable");
    EXPECT_NE(captured.finish().find("project_status request to the host app: boom\n"), std::string::npos);
}

// The server is built from a configuration here and not from a backend. A socket without a token,
// or a token without a socket, is not enough to connect, yet the tool still answers with an
// ordinary error result.
TEST(ProjectToolsWithoutBackend, AnswerNotReachable) {
    // Either half of the socket configuration alone gives no backend.
    for (const ProjectServerConfiguration& configuration :
         {ProjectServerConfiguration{"/tmp/orvek.sock", std::nullopt, "space"},
          ProjectServerConfiguration{std::nullopt, "token", "space"}}) {
        ProjectMCPServer server(configuration);
        // This compares the raw reply line, which fixes the compact form, the sorted keys and the
        // echoed id. The request has no arguments member at all, and that is accepted too.
        EXPECT_EQ(server.handleLine(R"({"id":9,"method":"tools/call","params":{"name":"project_status"}})"),
                  R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"orvek is not reachable. It may have quit.","type":"text"}],)"
                  R"("isError":true,"structuredContent":{"error":"unreachable","message":"orvek is not reachable. It may have quit."}}})");
    }
}

// The limit is 1000 characters as a reader sees them, not bytes or scalars. A text of 1001
// characters keeps its first 999 and gains an ellipsis, which makes 1000 again. An e with a
// combining accent counts once, so 999 such pairs stay whole, and 1000 two-byte letters are left
// alone although they take 2000 bytes.
TEST_F(ProjectTools, LongLogLinesAreCutAtACharacterBoundary) {
    const std::string ellipsis = "\u2026";
    const std::string accented = "e\u0301";  // two scalars, one character
    struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"1000 characters stay", std::string(1000, 'a'), std::string(1000, 'a')},
        {"1001 characters", std::string(1001, 'a'), std::string(999, 'a') + ellipsis},
        {"combining marks", repeated(accented, 1001), repeated(accented, 999) + ellipsis},
        {"emoji", repeated("\U0001F600", 1500), repeated("\U0001F600", 999) + ellipsis},
        {"many bytes, few characters", repeated("\u00e9", 1000), repeated("\u00e9", 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first entry has a text that can be cut. The others, with no text, not an
        // object, or with a number as text, must come through unchanged and must not make the call
        // fail.
        Json reply{{"lines", Json::array({Json{{"seq", 1}, {"stream", "out"}, {"text", c.text}}, Json{{"seq", 2}},
                                          Json("not an object"), Json{{"text", 5}}})},
                   {"nextSince", 3},
                   {"missed", 0}};
        // The lambda refers to this round's reply, which is gone when the round ends. Each round
        // installs its own answer before it calls the tool.
        backend->answer = [&reply](const FakeBackend::Call&) { return reply; };
        Json result = call("devserver_logs");
        // Starting from a copy of the entire reply also proves that nextSince and missed are
        // passed on untouched.
        Json expected = reply;
        expected["lines"][0]["text"] = c.expected;
        EXPECT_EQ(result["structuredContent"], expected);
        EXPECT_EQ(result["content"][0]["text"], platform::writeJSON(expected).value());
    }
}

// A null check, a missing one and one that is not an object all mean that there is no check yet.
// That is a normal answer and not an error. The third reply also brings a valid PNG screenshot,
// which is dropped because there is no check to go with it.
TEST_F(ProjectTools, LastCheckWithoutACheck) {
    for (const char* reply : {R"({"check":null})", "{}", R"({"check":[1],"screenshot":{"data":"AA","mimeType":"image/png"}})"}) {
        SCOPED_TRACE(reply);
        answerWith(reply);
        Json result = call("last_check", R"({"include_screenshot":true})");
        // The structured message is compared with the server's constant, while the text below is
        // spelled out, so a change of wording makes this test fail.
        EXPECT_EQ(result["structuredContent"], (Json{{"check", nullptr}, {"message", ProjectMCPServer::noCheckMessage}}));
        EXPECT_EQ(result["content"], Json::parse(R"([{"type":"text","text":"orvek has not checked the preview yet. )"
                                                 R"(Checks run after you change files while the dev server runs."}])"));
        EXPECT_EQ(result["isError"], false);
    }
}

// The detail of each problem follows the same limit as log lines: 1001 letters become 999 and an
// ellipsis, and "short" stays. The reply's other member is dropped, and the screenshot moves into
// the content list.
TEST_F(ProjectTools, LastCheckCutsDetailsAndKeepsOnlyTheCheck) {
    Json reply{{"check", Json{{"verdict", "problems"},
                              {"problems", Json::array({Json{{"detail", std::string(1001, 'x')}, {"file", "a.ts"}},
                                                        Json{{"detail", "short"}}})}}},
               {"screenshot", Json{{"data", "QUJD"}, {"mimeType", "image/png"}}},
               {"other", true}};
    backend->answer = [&reply](const FakeBackend::Call&) { return reply; };
    Json result = call("last_check", R"({"include_screenshot":true})");
    // A copy, so that the reply the backend hands out keeps its long detail.
    Json expectedCheck = reply["check"];
    expectedCheck["problems"][0]["detail"] = std::string(999, 'x') + "\u2026";
    EXPECT_EQ(result["structuredContent"], (Json{{"check", expectedCheck}}));
    // The text comes first and the image second. The size is asserted because entry 1 is read
    // below.
    ASSERT_EQ(result["content"].size(), 2u);
    EXPECT_EQ(result["content"][0]["text"], platform::writeJSON(Json{{"check", expectedCheck}}).value());
    EXPECT_EQ(result["content"][1], Json::parse(R"({"type":"image","mimeType":"image/png","data":"QUJD"})"));
}

// The type is compared exactly, so IMAGE/PNG is refused. Empty data, data that is not a string, a
// missing data member and a screenshot that is not an object are left out as well. In these cases
// the check is still returned, only without an image.
TEST_F(ProjectTools, ScreenshotsOnlyForPngAndJpeg) {
    struct {
        const char* screenshot;
        bool image;
    } cases[] = {
        {R"({"data":"QUJD","mimeType":"image/jpeg"})", true},
        {R"({"data":"QUJD","mimeType":"image/webp"})", false},
        {R"({"data":"QUJD","mimeType":"IMAGE/PNG"})", false},
        {R"({"data":"","mimeType":"image/png"})", false},
        {R"({"data":5,"mimeType":"image/png"})", false},
        {R"({"mimeType":"image/png"})", false},
        {R"("QUJD")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        answerWith(std::string(R"({"check":{"verdict":"ok"},"screenshot":)") + c.screenshot + "}");
        // Whether a screenshot was asked for is the host's business: it is passed on either way.
        Json result = call("last_check", R"({"include_screenshot":false})");
        EXPECT_EQ(result["content"].size(), c.image ? 2u : 1u);
        // The structured content stays the same whether or not an image was attached, so image
        // data does not appear in it.
        EXPECT_EQ(result["structuredContent"], Json::parse(R"({"check":{"verdict":"ok"}})"));
    }
}

}  // namespace
}  // namespace orvek::project
