// JSON-RPC handling of the memory tool server: one line in, the exact reply bytes (or none) out.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "memory/mcp/json_tidying.hpp"
#include "memory/mcp/memory_mcp_server.hpp"
#include "platform/json.hpp"

namespace orvek::memory {
namespace {

// Fields other than these two keep their defaults, so a test that needs another switch, such as
// readOnly, sets it on the returned copy.
MemoryServerConfiguration config(std::optional<std::string> spaceID = std::nullopt) {
    MemoryServerConfiguration c;
    c.agentID = "agent-1";
    c.spaceID = std::move(spaceID);
    return c;
}

// Building the server from an open error instead of a store lets the protocol tests run without a
// database file. "disk on fire" is an arbitrary marker that must come back as the detail of a tool
// call.
MemoryMCPServer unavailableServer(std::optional<std::string> spaceID = std::nullopt) {
    return MemoryMCPServer(MemoryMCPServer::StoreOpenError{"disk on fire"}, config(std::move(spaceID)));
}

// One input line and the whole reply it must give. The reply is compared as text, so member order,
// spacing and escaping count too.
struct LineCase {
    const char* name;
    const char* line;
    std::optional<std::string> reply;  // none: no reply at all
};

// The rows fix the order of the checks as well as the messages. `{"id":false}` is answered with
// "missing method" and its id echoed, while `id true` with a method gets the bad id error, so the
// missing method is noticed before the id's type. A line carrying a result or an error gets no
// reply, even with an id.
TEST(MemoryMCPServerLine, RepliesByteForByte) {
    // Valid JSON that is not an object, which includes a batch array, is an invalid request
    // (-32600). Text that does not parse, such as a lone brace, is a parse error (-32700) instead.
    // Neither has an id to echo, so the reply carries null.
    const std::string invalidRequest =
        R"({"error":{"code":-32600,"message":"Invalid Request: expected a single JSON-RPC object"},"id":null,"jsonrpc":"2.0"})";
    // The id in this reply is null because the one received cannot be echoed as a valid id. A null
    // id is not an error: it makes the line a notification, which stays unanswered.
    const std::string badID =
        R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})";
    const LineCase cases[] = {
        {"ping with id 7", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", invalidRequest},
        {"a bare number", "42", invalidRequest},
        {"a bare text", R"("ping")", invalidRequest},
        {"unterminated object", "{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"blank line", " \t\r", std::nullopt},
        {"id null is a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
        {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", badID},
        {"id object", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", badID},
        {"fractional id echoed", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
         R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {"text id echoed", R"({"id":"x","method":"ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
        {"only an id", R"({"id":3})",
         R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":3,"jsonrpc":"2.0"})"},
        {"only a Boolean id", R"({"id":false})",
         R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":false,"jsonrpc":"2.0"})"},
        {"a result from the client", R"({"id":3,"result":{}})", std::nullopt},
        {"an error from the client", R"({"id":3,"error":{"code":1}})", std::nullopt},
        {"method 5", R"({"id":3,"method":5})",
         R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":3,"jsonrpc":"2.0"})"},
        {"unknown method", R"({"id":4,"method":"tools/destroy"})",
         R"({"error":{"code":-32601,"message":"Method not found: tools\/destroy"},"id":4,"jsonrpc":"2.0"})"},
        {"initialized sent with an id", R"({"id":5,"method":"notifications/initialized"})",
         R"({"error":{"code":-32601,"message":"Method not found: notifications\/initialized"},"id":5,"jsonrpc":"2.0"})"},
        {"tool call without a name", R"({"id":6,"method":"tools/call","params":{"name":7}})",
         R"({"error":{"code":-32602,"message":"Invalid params: missing tool name"},"id":6,"jsonrpc":"2.0"})"},
        {"wrong-case tool name", R"({"id":6,"method":"tools/call","params":{"name":"memory_Search"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: memory_Search"},"id":6,"jsonrpc":"2.0"})"},
        {"empty lists", R"({"id":8,"method":"resources/templates/list"})",
         R"({"id":8,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
        {"any notification", R"({"method":"tools/list"})", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new server for each row keeps state set by one line, such as the negotiated version,
        // from reaching the next.
        auto server = unavailableServer();
        // Both sides are optionals, so a row with no reply fails if the server answers at all,
        // even with an empty string.
        EXPECT_EQ(server.handleLine(c.line), c.reply) << c.name;
    }
}

// A version the server lists is echoed; an unlisted one, a number in place of a string, or no
// version at all gives 2025-06-18 rather than an error.
TEST(MemoryMCPServerLine, NegotiatesListedVersionsAndFallsBackOtherwise) {
    struct Case {
        const char* params;
        const char* expected;
    } cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {R"({})", "2025-06-18"},
    };
    for (const auto& c : cases) {
        auto server = unavailableServer();
        // The params are spliced in as raw JSON so that a row can hold a wrongly typed value, such
        // as the number 20241105.
        auto reply = server.handleLine(std::string(R"({"id":1,"method":"initialize","params":)") + c.params + "}");
        ASSERT_TRUE(reply);
        auto json = platform::parseJSON(*reply);
        ASSERT_TRUE(json);
        EXPECT_EQ((*json)["result"]["protocolVersion"], c.expected) << c.params;
        // The version must also be remembered by the server, not just written into the reply.
        EXPECT_EQ(server.negotiatedProtocolVersion(), c.expected);
        EXPECT_EQ((*json)["result"]["serverInfo"],
                  Json({{"name", "orvek-memory"}, {"title", "orvek memory"}, {"version", "0.1.0"}}));
    }
}

// With an id the message is a request for an unknown method and must leave the state alone.
// Without one it is the real notification, which flips the state and gets no reply. The first call
// has to come first, since the flag would otherwise already be set.
TEST(MemoryMCPServerLine, InitializedNotificationOnlyWithoutID) {
    auto server = unavailableServer();
    server.handleLine(R"({"id":1,"method":"notifications/initialized"})");
    EXPECT_FALSE(server.isInitialized());
    EXPECT_EQ(server.handleLine(R"({"method":"notifications/initialized"})"), std::nullopt);
    EXPECT_TRUE(server.isInitialized());
}

TEST(MemoryMCPServerInstructions, NameTheSessionSpace) {
    // The exact length guards the wording: an edit to the instructions that changes their size
    // fails here and has to be made on purpose.
    EXPECT_EQ(MemoryMCPServer::instructions().size(), 1753u);
    {
        auto server = unavailableServer();
        const std::string text = server.sessionInstructions();
        // The session text is the fixed instructions plus one sentence with its leading space:
        // 1753 + 38 = 1791.
        EXPECT_EQ(text.size(), 1791u);
        EXPECT_TRUE(text.ends_with(" This session is not in a orvek Space."));
    }
    {
        // Only an id is configured and there is no store to look a name up in, so the sentence
        // falls back to the words "this Space". The id itself does not appear at the end of the
        // text.
        auto server = unavailableServer("space-9");
        EXPECT_TRUE(server.sessionInstructions().ends_with(". This session is in Space this Space."));
    }
    MemorySpaceInfo work{"s", "Work", "p", "Personal"};
    EXPECT_EQ(MemoryMCPServer::currentSentence(work), "This session is in Space Work (profile Personal).");
    // Without a profile name the whole parenthesis goes, not just the name inside it.
    work.profileName.reset();
    EXPECT_EQ(MemoryMCPServer::currentSentence(work), "This session is in Space Work.");
}

// The calls carry no arguments, yet none is answered with an argument error: availability is
// settled before the arguments are looked at.
TEST(MemoryMCPServerTools, UnavailableStoreAnswersEveryToolButReadOnlyComesFirst) {
    for (std::string_view tool : MemoryMCPServer::toolNames) {
        auto server = unavailableServer();
        auto reply = server.handleLine(std::string(R"({"id":1,"method":"tools/call","params":{"name":")") +
                                       std::string(tool) + R"("}})");
        ASSERT_TRUE(reply);
        auto json = platform::parseJSON(*reply);
        EXPECT_EQ((*json)["result"]["structuredContent"],
                  Json({{"error", "memory_unavailable"}, {"detail", "disk on fire"}}))
            << tool;
        EXPECT_EQ((*json)["result"]["isError"], true);
    }
    // The same open error is combined with read-only here. The refusal must name read-only and not
    // the broken store, so that check has to run first for a writing tool.
    auto configuration = config();
    configuration.readOnly = true;
    MemoryMCPServer readOnly(MemoryMCPServer::StoreOpenError{"disk on fire"}, configuration);
    auto reply = readOnly.handleLine(R"({"id":1,"method":"tools/call","params":{"name":"memory_forget"}})");
    // The result holds the same object twice: as escaped JSON inside the text item and as plain
    // structuredContent. Comparing raw bytes checks that escaping, which a comparison of parsed
    // JSON would miss.
    EXPECT_EQ(*reply,
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"detail\":\"ORVEK_MEMORY_READ_ONLY is set\",)"
              R"(\"refused\":\"read_only\"}","type":"text"}],"isError":true,"structuredContent":{"detail":)"
              R"("ORVEK_MEMORY_READ_ONLY is set","refused":"read_only"}}})");
}

TEST(MemoryMCPServerTools, ListsFiveToolsInOrder) {
    const Json& tools = MemoryMCPServer::toolDefinitions();
    // This must stop the test on a mismatch, because the loop below uses the same index to read
    // toolNames.
    ASSERT_EQ(tools.size(), 5u);
    for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i]["name"], MemoryMCPServer::toolNames[i]);
    // The last tool takes no arguments, but its schema still has a properties member, and that
    // member is an empty object rather than null.
    EXPECT_EQ(tools[4]["inputSchema"], Json({{"type", "object"}, {"properties", Json::object()}}));
    // Like the size of the instructions, these lengths catch an unintended change to the
    // descriptions agents read.
    EXPECT_EQ(tools[0]["description"].get<std::string>().size(), 558u);
    EXPECT_EQ(tools[1]["description"].get<std::string>().size(), 271u);
}

// Floats are written in their short form, so 0.7 stays 0.7 and a whole 1.0 becomes 1. The rule
// reaches into nested lists, and it applies to the text copy and the structured content alike.
TEST(ToolOutcomeRendering, TidiesFloatsKeepsIntegersAndFallsBackForNaN) {
    ToolOutcome outcome{{{"confidence", 0.7}, {"count", 3}, {"whole", 1.0}, {"list", {0.1, 2}}}, false};
    const Json result = outcome.asCallToolResult();
    EXPECT_EQ(result["content"][0]["text"], R"({"confidence":0.7,"count":3,"list":[0.1,2],"whole":1})");
    EXPECT_EQ(platform::writeJSON(result["structuredContent"]).value(),
              R"({"confidence":0.7,"count":3,"list":[0.1,2],"whole":1})");
    EXPECT_EQ(result["isError"], false);

    // JSON has no way to write NaN, so the text copy becomes an empty object instead of the call
    // failing.
    ToolOutcome broken{{{"x", std::numeric_limits<double>::quiet_NaN()}}, true};
    EXPECT_EQ(broken.asCallToolResult()["content"][0]["text"], "{}");

    // Text read back from a file another process wrote may not be UTF-8: it is shown repaired.
    ToolOutcome badText{{{"text", std::string("caf\xC3")}}, false};
    // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. It is replaced by
    // U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(badText.asCallToolResult()["content"][0]["text"], "{\"text\":\"caf\xEF\xBF\xBD\"}");
}

// The extras are laid over the standard members: "detail" changes from "d" to "other", "limit" is
// added, and "refused" stays because no extra has its name.
TEST(ToolOutcomeRendering, RefusalExtrasReplaceSameNamedMembers) {
    auto outcome = ToolOutcome::refused(MemoryRefusal::tooLong, "d", {{"limit", 500}, {"detail", "other"}});
    EXPECT_EQ(outcome.structured, Json({{"refused", "too_long"}, {"detail", "other"}, {"limit", 500}}));
    EXPECT_TRUE(outcome.isError);
    EXPECT_EQ(memoryRefusalFromRaw("reads_off"), MemoryRefusal::readsOff);
    // Raw names are matched with their exact case; an unknown one gives nullopt and not some
    // default refusal.
    EXPECT_EQ(memoryRefusalFromRaw("Reads_off"), std::nullopt);
}

// Each value is read both ways, and an empty expectation means the accessor must throw. The number
// 12.0 is an integer but the text "12.0" is not. 9223372036854775808 is one more than int64 can
// hold, so it is refused as an integer and still accepted as a double. Spaces around a number in
// text make it invalid for both.
TEST(ToolArgumentsAccessors, IntegerAndNumberRules) {
    struct Case {
        const char* value;  // the argument's JSON
        std::optional<std::int64_t> asInt;
        std::optional<double> asDouble;
    };
    const Case cases[] = {
        {R"("12")", 12, 12.0},
        {R"(" 12")", std::nullopt, std::nullopt},
        {R"("12.0")", std::nullopt, 12.0},
        {"12.0", 12, 12.0},
        {"2.5", std::nullopt, 2.5},
        {"true", std::nullopt, std::nullopt},
        {"false", std::nullopt, std::nullopt},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0},
        {"9223372036854775808.0", std::nullopt, 9223372036854775808.0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        {R"("9223372036854775808")", std::nullopt, 9223372036854775808.0},
        {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        {R"("+5")", 5, 5.0},
        {R"("0.5")", std::nullopt, 0.5},
        {R"(" 0.5")", std::nullopt, std::nullopt},
        {R"("0.5 ")", std::nullopt, std::nullopt},
        {R"("1e3")", std::nullopt, 1000.0},
        {R"("0x1p-1")", std::nullopt, 0.5},
        {R"(".5")", std::nullopt, 0.5},
        {R"("")", std::nullopt, std::nullopt},
        {R"("-")", std::nullopt, std::nullopt},
        {R"("+-5")", std::nullopt, std::nullopt},
        {R"([1])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so a new row must hold valid JSON; text
        // values need their own quotes inside the raw string.
        const ToolArguments args(Json{{"n", *platform::parseJSON(c.value)}});
        if (c.asInt) {
            EXPECT_EQ(args.int_("n"), c.asInt) << c.value;
        } else {
            // EXPECT_THROW checks only the type. The inner catch compares the message and then
            // rethrows, because the macro would otherwise see no exception and fail.
            EXPECT_THROW(
                {
                    try {
                        args.int_("n");
                    } catch (const ToolInputError& e) {
                        EXPECT_EQ(e.message, "n must be an integer");
                        throw;
                    }
                },
                ToolInputError)
                << c.value;
        }
        if (c.asDouble) {
            EXPECT_EQ(args.double_("n"), c.asDouble) << c.value;
        } else {
            EXPECT_THROW(args.double_("n"), ToolInputError) << c.value;
        }
    }
    // An explicit null counts the same as an argument left out: both give nullopt, not an error.
    const ToolArguments none(Json{{"n", nullptr}});
    EXPECT_EQ(none.int_("n"), std::nullopt);
    EXPECT_EQ(none.string("missing"), std::nullopt);
}

TEST(ToolArgumentsAccessors, StringsAndEnumerations) {
    const ToolArguments args(Json{{"s", " keep "}, {"n", 5}, {"scope", "Site"}, {"kind", "site-note"}});
    // The accessor returns text untouched, spaces included, so trimming is up to the code that
    // uses the value.
    EXPECT_EQ(args.string("s"), " keep ");
    try {
        args.string("n");
        // Reached only when nothing was thrown; without it a number quietly accepted as a string
        // would pass.
        ADD_FAILURE();
    } catch (const ToolInputError& e) {
        EXPECT_EQ(e.message, "n must be a string");
    }
    try {
        // "Site" differs from "site" only in case and is still refused. The message lists the
        // allowed raw values in the order of allMemoryScopes.
        args.enumValue<MemoryScope>("scope", allMemoryScopes, [](MemoryScope s) { return rawValue(s); });
        ADD_FAILURE();
    } catch (const ToolInputError& e) {
        EXPECT_EQ(e.message, R"(scope must be one of "global", "space", "site")");
    }
    EXPECT_EQ(args.enumValue<MemoryKind>("kind", allMemoryKinds, [](MemoryKind k) { return rawValue(k); }),
              MemoryKind::siteNote);
}

}  // namespace
}  // namespace orvek::memory
