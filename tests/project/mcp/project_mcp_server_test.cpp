/*
 * Drives ProjectMCPServer through handleLine, which takes one line of JSON-RPC text and returns
 * the reply line, or std::nullopt when nothing is to be sent. A table compares whole reply lines
 * for single requests, each on a server of its own with a FakeBackend. The tests after it parse
 * the replies or read the server's state, to cover version negotiation, the initialized flag, the
 * tool list and the fallback for a reply that cannot be encoded. Where no tool is called the
 * backend may be null.
 */
#include "project/mcp/project_mcp_server.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/text.hpp"
#include "tests/project/mcp/fake_backend.hpp"

namespace orvek::project {
namespace {

using platform::Json;

// One input line and its reply. The name becomes part of the GoogleTest test name, so it must be
// unique and hold only letters, digits and underscores.
struct LineCase {
    const char* name;
    std::string input;
    std::optional<std::string> reply;  // std::nullopt: no reply at all
};

// The brackets are balanced, as in [[[]]] for depth 3, so only the depth can make the parser
// refuse the text. The table passes 500 levels and expects a parse error at 600.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class ProjectMCPServerLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProjectMCPServerLines, AnswersWithTheExactLineOrNothing) {
    // FakeBackend's default answer is an empty object, which is why the tool_call row expects {}
    // both as text and as structured content.
    ProjectMCPServer server(std::make_shared<testing::FakeBackend>());
    EXPECT_EQ(server.handleLine(GetParam().input), GetParam().reply);
}

// Replies are compared as text, so the alphabetical order of their members is part of what is
// checked. The id is null in these three because the line gave no id that could be used.
const std::string notObject = R"({"error":{"code":-32600,"message":"Invalid Request: expected a single JSON-RPC object"},"id":null,"jsonrpc":"2.0"})";
const std::string badId = R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})";
const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The id is pasted in as JSON text, so a string id would have to bring its own quotes. An id of a
// forbidden type is echoed here, as [true] is, because the method is checked before the type of
// the id.
std::string missingMethod(const std::string& id) {
    return R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}
// The message is pasted in unescaped and must already be in its JSON form. Replies escape slashes,
// so callers write tools\/lst in a raw string, which keeps the backslash.
std::string rpcError(const std::string& id, int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}

// The rows also fix the order of the decisions. An object without a method is a reply from the
// other side if it has a result or an error, and gets no answer; otherwise it is an error, even
// without an id. Only with a method does an absent or null id make a notification. An unknown
// method gives -32601, but an unknown tool is a bad parameter of a known method and gives -32602.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectMCPServerLines,
    ::testing::Values(
        LineCase{"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        LineCase{"ping_without_jsonrpc_member", R"({"id":"x","method":"ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
        LineCase{"surrounding_white_space", " \t{\"id\":1,\"method\":\"ping\"}\r\n ", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        LineCase{"fractional_id_echoed", R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        LineCase{"negative_id_echoed", R"({"id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
        LineCase{"empty_line", "", std::nullopt},
        LineCase{"blank_line", " \t\r ", std::nullopt},
        LineCase{"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", notObject},
        LineCase{"number", "42", notObject},
        LineCase{"text", R"("ping")", notObject},
        LineCase{"null", "null", notObject},
        LineCase{"boolean", "true", notObject},
        LineCase{"unclosed_object", "{", parseError},
        LineCase{"trailing_garbage", R"({"id":1,"method":"ping"} x)", parseError},
        LineCase{"not_json", "hello", parseError},
        LineCase{"nesting_within_limit", R"({"id":1,"method":"ping","params":)" + nested(500) + "}",
                 R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        LineCase{"nesting_beyond_limit", R"({"id":1,"method":"ping","params":)" + nested(600) + "}", parseError},
        LineCase{"hundred_thousand_brackets", std::string(100000, '['), parseError},
        LineCase{"null_id_is_a_notification", R"({"id":null,"method":"ping"})", std::nullopt},
        LineCase{"notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", std::nullopt},
        LineCase{"boolean_id", R"({"id":true,"method":"ping"})", badId},
        LineCase{"array_id", R"({"id":[1],"method":"ping"})", badId},
        LineCase{"object_id", R"({"id":{},"method":"ping"})", badId},
        LineCase{"response_with_result", R"({"id":3,"result":{}})", std::nullopt},
        LineCase{"response_with_error", R"({"id":3,"error":{"code":1}})", std::nullopt},
        LineCase{"only_an_id", R"({"id":3})", missingMethod("3")},
        LineCase{"method_is_a_number", R"({"id":3,"method":5})", missingMethod("3")},
        LineCase{"missing_method_echoes_any_id", R"({"id":[true]})", missingMethod("[true]")},
        LineCase{"empty_object", "{}", missingMethod("null")},
        LineCase{"unknown_method", R"({"id":2,"method":"tools/lst"})", rpcError("2", -32601, R"(Method not found: tools\/lst)")},
        LineCase{"initialized_with_an_id_is_a_request", R"({"id":2,"method":"notifications/initialized"})",
                 rpcError("2", -32601, R"(Method not found: notifications\/initialized)")},
        LineCase{"tools_call_without_name", R"({"id":4,"method":"tools/call","params":{}})",
                 rpcError("4", -32602, "Invalid params: missing tool name")},
        LineCase{"tools_call_with_numeric_name", R"({"id":4,"method":"tools/call","params":{"name":1}})",
                 rpcError("4", -32602, "Invalid params: missing tool name")},
        LineCase{"tools_call_with_array_params", R"({"id":4,"method":"tools/call","params":["project_status"]})",
                 rpcError("4", -32602, "Invalid params: missing tool name")},
        LineCase{"tools_call_of_a_socket_method", R"({"id":4,"method":"tools/call","params":{"name":"gate_check"}})",
                 rpcError("4", -32602, "Unknown tool: gate_check")},
        LineCase{"tools_call_of_gate_done", R"({"id":4,"method":"tools/call","params":{"name":"gate_done"}})",
                 rpcError("4", -32602, "Unknown tool: gate_done")},
        LineCase{"tool_names_are_case_sensitive", R"({"id":4,"method":"tools/call","params":{"name":"PROJECT_STATUS"}})",
                 rpcError("4", -32602, "Unknown tool: PROJECT_STATUS")},
        LineCase{"resources_list", R"({"id":5,"method":"resources/list"})", R"({"id":5,"jsonrpc":"2.0","result":{"resources":[]}})"},
        LineCase{"resource_templates", R"({"id":5,"method":"resources/templates/list"})",
                 R"({"id":5,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
        LineCase{"prompts_list", R"({"id":5,"method":"prompts/list"})", R"({"id":5,"jsonrpc":"2.0","result":{"prompts":[]}})"},
        LineCase{"tool_call", R"({"id":6,"method":"tools/call","params":{"name":"preview_url","arguments":{"x":1}}})",
                 R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}],"isError":false,"structuredContent":{}}})"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Pastes params in as raw JSON, so a caller can also pass null. It uses EXPECT because ASSERT
// macros only work in functions returning void; after a failure it therefore goes on with an empty
// line and returns a null Json.
Json initializeResult(ProjectMCPServer& server, const std::string& params) {
    std::optional<std::string> line = server.handleLine(R"({"id":1,"method":"initialize","params":)" + params + "}");
    EXPECT_TRUE(line);
    std::optional<Json> reply = platform::parseJSON(line.value_or(""));
    EXPECT_TRUE(reply);
    return reply ? (*reply)["result"] : Json();
}

// A version the server knows is echoed, even one later than the fallback. An unknown, non-string
// or absent version gives 2025-06-18.
TEST(ProjectMCPServer, NegotiatesTheProtocolVersion) {
    ProjectMCPServer server(nullptr);
    struct {
        const char* params;
        const char* chosen;
    } cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":"2024-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {"{}", "2025-06-18"},
        {"null", "2025-06-18"},
    };
    // All cases share one server, so each initialize must replace the version chosen before: the
    // third has to go from 2025-11-25 back to 2025-06-18.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        Json result = initializeResult(server, c.params);
        EXPECT_EQ(result["protocolVersion"], c.chosen);
        EXPECT_EQ(server.negotiatedProtocolVersion(), c.chosen);
    }
}

TEST(ProjectMCPServer, DescribesItselfOnInitialize) {
    ProjectMCPServer server(nullptr);
    Json result = initializeResult(server, "{}");
    EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(result["serverInfo"], Json::parse(R"({"name":"orvek-project","title":"orvek project","version":"0.1.0"})"));
    const std::string instructions = result["instructions"].get<std::string>();
    // Pins the length of the whole text while the next line pins only its start, so an edit to the
    // instructions has to change this number too.
    EXPECT_EQ(platform::characterCount(instructions), 629u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(instructions.rfind("orvek runs this project's dev server", 0), 0u);
    // Four members are the three read above and protocolVersion, so an extra one fails here.
    EXPECT_EQ(result.size(), 4u);
}

TEST(ProjectMCPServer, InitializedOnlyByTheNotification) {
    ProjectMCPServer server(nullptr);
    // With an id this is an ordinary request for an unknown method, so it must not set the flag.
    server.handleLine(R"({"id":1,"method":"notifications/initialized"})");
    EXPECT_FALSE(server.isInitialized());
    EXPECT_EQ(server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::nullopt);
    EXPECT_TRUE(server.isInitialized());
    // Nothing has to come first: requests are answered before and after alike.
    EXPECT_EQ(server.handleLine(R"({"id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST(ProjectMCPServer, ListsTheFiveToolsInOrderWithoutABackend) {
    ProjectMCPServer server(nullptr);
    // The cursor is ignored: the full list comes back in one page.
    std::optional<std::string> line = server.handleLine(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
    ASSERT_TRUE(line);
    Json tools = Json::parse(*line)["result"]["tools"];
    ASSERT_EQ(tools.size(), 5u);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const Json& tool = tools[i];
        SCOPED_TRACE(tool.dump());
        // The later checks pick tools by index, so they depend on this order.
        EXPECT_EQ(tool["name"], ProjectMCPServer::toolNames[i]);
        EXPECT_EQ(tool.size(), 5u);
        EXPECT_EQ(tool["inputSchema"].size(), 2u);
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        const Json& annotations = tool["annotations"];
        EXPECT_EQ(annotations["title"], tool["title"]);
        // Taken with the last check in the loop, this makes devserver_restart the one tool that is
        // neither read-only nor idempotent.
        EXPECT_EQ(annotations["idempotentHint"], annotations["readOnlyHint"]);
        EXPECT_EQ(annotations["destructiveHint"], false);
        EXPECT_EQ(annotations["openWorldHint"], false);
        EXPECT_EQ(annotations["readOnlyHint"], tool["name"] != "devserver_restart");
    }
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["stream"]["enum"], Json::parse(R"(["out","err","all"])"));
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["limit"],
              Json::parse(R"({"default":200,"maximum":500,"minimum":1,"type":"integer"})"));
    EXPECT_EQ(tools[4]["inputSchema"]["properties"]["include_screenshot"]["type"], "boolean");
    EXPECT_TRUE(tools[0]["inputSchema"]["properties"].empty());
}

TEST(ProjectMCPServer, ReplyThatCannotBeEncodedGivesTheFixedLine) {
    auto backend = std::make_shared<testing::FakeBackend>();
    backend->answer = [](const testing::FakeBackend::Call&) {
        // JSON has no way to write NaN, so the tool call succeeds but its reply cannot be encoded.
        return Json{{"uptime", std::numeric_limits<double>::quiet_NaN()}};
    };
    ProjectMCPServer server(backend);
    std::optional<std::string> line = server.handleLine(R"({"id":1,"method":"tools/call","params":{"name":"project_status"}})");
    // The fallback has a null id although the request had id 1, and its members are not in the
    // alphabetical order of other replies. A client cannot match it to its request by id.
    const std::string fixed =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: unserialisable response"}})";
    EXPECT_EQ(line, fixed);
    EXPECT_EQ(fixed.size(), 103u);
}

TEST(ProjectMCPServer, ErrorResponseHasNoDataMember) {
    // Json objects compare by content, whatever the member order, so an added data member would
    // make them unequal.
    EXPECT_EQ(ProjectMCPServer::errorResponse("a", -32601, "x"),
              Json::parse(R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"x"}})"));
}

}  // namespace
}  // namespace orvek::project
