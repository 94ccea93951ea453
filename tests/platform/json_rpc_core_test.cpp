/*
 * Runs the same failing tool calls through two differently configured cores and compares the
 * complete reply lines. The tool's name selects the failure: an ordinary exception, a JSON-RPC
 * error with data, or a result that is not valid UTF-8. Comparing whole strings also fixes the
 * order of the members, which come out sorted by key.
 */
#include "platform/json_rpc_core.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

namespace orvek::platform {
namespace {

constexpr std::array<std::string_view, 1> versions = {"2025-06-18"};

// A core whose one tool fails as its name says.
JSONRPCCore::Settings settings(JSONRPCCore::InternalErrorText text, bool data, bool repair) {
    // Static because toolDefinitions returns a reference, which has to stay valid after this
    // function has returned.
    static const Json tools = Json::array();
    return {
        .serverName = "n",
        .serverTitle = "t",
        .serverVersion = "1",
        .protocolVersion = "2025-06-18",
        .supportedProtocolVersions = versions,
        .instructions = [] { return std::string("i"); },
        .toolDefinitions = []() -> const Json& { return tools; },
        .callTool = [](const std::string& name, const Json&) -> Json {
            if (name == "throws") throw std::runtime_error("disk on fire");
            if (name == "rpc") throw JSONRPCError(-32602, "bad", Json{{"why", "x"}});
            if (name == "bytes") return Json{{"text", std::string("a\xff")}};
            return Json::object();
        },
        .internalErrorText = text,
        .errorsCarryData = data,
        .repairsTextsOfReplies = repair,
    };
}

// Sends one tools/call request with id 1. The name is pasted into the JSON unescaped, so it must
// hold no quotes or backslashes; "none" stands for a line that got no reply.
std::string call(JSONRPCCore& core, const std::string& tool) {
    return core
        .handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"("}})")
        .value_or("none");
}

TEST(JSONRPCCore, SettingsChooseBetweenTheTwoServersReplies) {
    using Text = JSONRPCCore::InternalErrorText;
    JSONRPCCore plain(settings(Text::plain, false, false));
    JSONRPCCore described(settings(Text::withDescription, true, true));

    EXPECT_EQ(call(plain, "throws"), R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(call(described, "throws"),
              R"({"error":{"code":-32603,"message":"Internal error: disk on fire"},"id":1,"jsonrpc":"2.0"})");

    // The code and message of a JSONRPCError reach the client in both cores; just its data depends
    // on the setting.
    EXPECT_EQ(call(plain, "rpc"), R"({"error":{"code":-32602,"message":"bad"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(call(described, "rpc"),
              R"({"error":{"code":-32602,"data":{"why":"x"},"message":"bad"},"id":1,"jsonrpc":"2.0"})");

    EXPECT_EQ(call(plain, "bytes"), JSONRPCCore::unserialisableReply);
    // With repair on, the byte FF becomes U+FFFD (EF BF BD) and the rest of the result survives.
    // Without it, the whole reply above gives way to a fixed one.
    EXPECT_EQ(call(described, "bytes"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"text\":\"a\xEF\xBF\xBD\"}}");
}

}  // namespace
}  // namespace orvek::platform
