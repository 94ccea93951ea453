/*
 * Pins down how GateProxy reads JSON-RPC lines and what it writes itself. inspect() sorts a
 * client's line into dropped, forwarded, refused batch or tool call; forwarded() says what to
 * remember about a line that was passed on; responseIDKey() finds the id a response answers. These
 * three reduce an id to a key, n: for numbers and s: for strings, so that a reply matches its
 * request however the number is spelled. gateParams() packs a tool call into a request of limited
 * size, and the other functions write replies or add notes.
 */
#include "project/gate/gate_proxy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace orvek::project {
namespace {

using GateProxy::ClientMessage;
using GateProxy::Drop;
using GateProxy::Forward;
using GateProxy::Forwarded;
using GateProxy::RefuseBatch;
using GateProxy::ToolCall;
using Kind = GateProxy::Forwarded::Kind;
using platform::Json;

Json parsed(std::string_view text) {
    auto value = platform::parseJSON(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

struct InspectCase {
    std::string line;
    ClientMessage expected;
};

TEST(GateProxyInspect, ClassifiesAgentLines) {
    // Anything but a valid object or array is dropped. An array is refused when a tool call is an
    // element at some depth, with the ids of its outer objects, and is else forwarded. Elements
    // without a usable id, such as 7 or a notification, add no key. For a single call, a missing
    // tool name or one that is not text becomes empty, and missing arguments become {}, while a
    // null stays null.
    const InspectCase cases[] = {
        {"", Drop{}},
        {"5", Drop{}},
        {"\"text\"", Drop{}},
        {"{\"id\":1,", Drop{}},
        {"[]", Forward{"[]"}},
        // Re-encoded: sorted keys, compact, slashes escaped.
        {R"({ "method":"ping", "jsonrpc":"2.0", "id":1 })", Forward{R"({"id":1,"jsonrpc":"2.0","method":"ping"})"}},
        {R"({"method":"resources/read","params":{"uri":"a/b"},"id":2})",
         Forward{R"({"id":2,"method":"resources\/read","params":{"uri":"a\/b"}})"}},
        {R"([{"method":"notifications/x"},{"id":1,"method":"prompts/list"}])",
         Forward{R"([{"method":"notifications\/x"},{"id":1,"method":"prompts\/list"}])"}},
        {R"([{"id":1,"method":"tools/call"},{"id":"a","method":"prompts/list"},{"method":"notifications/x"},7])",
         RefuseBatch{{"n:1", "s:a"}}},
        {R"([{"method":"tools/call"}])", RefuseBatch{{}}},
        // At any depth of nested batches; the ids are those of the outer batch's objects.
        {R"([[{"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{}}}]])",
         RefuseBatch{{}}},
        {R"([{"id":1,"method":"ping"},[2,[[{"id":3,"method":"tools/call"}]]],{"id":"z"}])", RefuseBatch{{"n:1", "s:z"}}},
        {R"([[{"id":1,"method":"ping"}],[]])", Forward{R"([[{"id":1,"method":"ping"}],[]])"}},
        // A tool call inside an object's members is no batch element.
        {R"([{"id":1,"method":"ping","params":{"m":{"method":"tools/call"},"l":[{"method":"tools/call"}]}}])",
         Forward{R"([{"id":1,"method":"ping","params":{"l":[{"method":"tools\/call"}],"m":{"method":"tools\/call"}}}])"}},
        // A tool call without a usable id is never held or answered.
        {R"({"id":true,"method":"tools/call"})", Drop{}},
        {R"({"id":null,"method":"tools/call"})", Drop{}},
        {R"({"method":"tools/call","params":{"name":"click"}})", Drop{}},
        {R"({"id":1,"method":"tools/call"})", ToolCall{"n:1", "", "{}", R"({"id":1,"method":"tools\/call"})"}},
        {R"({"id":"x","method":"tools/call","params":{"name":"fill","arguments":{"b":1,"a":"c/d"}}})",
         ToolCall{"s:x", "fill", R"({"a":"c\/d","b":1})",
                  R"({"id":"x","method":"tools\/call","params":{"arguments":{"a":"c\/d","b":1},"name":"fill"}})"}},
        // Odd shapes of params and arguments are carried, not refused.
        {R"({"id":2,"method":"tools/call","params":[1],"jsonrpc":"2.0"})",
         ToolCall{"n:2", "", "{}", R"({"id":2,"jsonrpc":"2.0","method":"tools\/call","params":[1]})"}},
        {R"({"id":3,"method":"tools/call","params":{"name":7,"arguments":"go"}})",
         ToolCall{"n:3", "", "\"go\"", R"({"id":3,"method":"tools\/call","params":{"arguments":"go","name":7}})"}},
        {R"({"id":4,"method":"tools/call","params":{"arguments":null}})",
         ToolCall{"n:4", "", "null", R"({"id":4,"method":"tools\/call","params":{"arguments":null}})"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GateProxy::inspect(c.line), c.expected) << c.line;
    }
}

TEST(GateProxyInspect, DropsDeepNestingWithoutCrashing) {
    // At 100,000 levels a parser that recurses without a limit would overflow the stack. The line
    // has to be turned down for its depth alone, since plain [] is forwarded.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_EQ(GateProxy::inspect(deep), ClientMessage(Drop{}));
    EXPECT_EQ(GateProxy::forwarded(deep), Forwarded{});
    EXPECT_EQ(GateProxy::responseIDKey(deep), std::nullopt);
    // Here the id comes before the nesting, so a scanner that stopped at the first id would give
    // n:1; the rest of the line has to be valid as well.
    std::string deepResponse = R"({"id":1,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(GateProxy::responseIDKey(deepResponse), std::nullopt);
}

TEST(GateProxyForwarded, ClassifiesForwardedLines) {
    // A request needs a usable id to be tracked, so initialize and ping without one give the empty
    // value. notifications/initialized counts with or without an id, and its key is not kept. For
    // a cancellation the key comes from params.requestId, the request being cancelled. A line
    // whose method is missing or not text gives nothing.
    const std::pair<std::string, Forwarded> cases[] = {
        {"5", {}},
        {"[]", {}},
        {R"({"id":1,"method":"initialize"})", {Kind::initialize, "n:1"}},
        {R"({"method":"initialize"})", {}},
        {R"({"id":4,"result":{}})", {}},
        {R"({"id":3,"method":"notifications/initialized"})", {Kind::initialized}},
        {R"({"method":"notifications/initialized"})", {Kind::initialized}},
        {R"({"id":"p","method":"ping"})", {Kind::ping, "s:p"}},
        {R"({"jsonrpc":"2.0","method":"ping"})", {}},
        {R"({"method":"notifications/cancelled","params":{"requestId":9}})", {Kind::cancelled, "n:9"}},
        {R"({"method":"notifications/cancelled"})", {}},
        {R"({"method":"notifications/cancelled","params":{"requestId":{}}})", {}},
        {R"({"id":5,"method":"tools/list"})", {Kind::request, "n:5"}},
        {R"({"method":"notifications/progress"})", {}},
        {R"({"id":5,"method":7})", {}},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(GateProxy::forwarded(line), expected) << line;
    }
}

TEST(GateProxyIds, KeysAndValuesRoundTrip) {
    struct Case {
        std::string id;     // JSON text of the id
        std::optional<std::string> key;
        std::string back;   // JSON text of idValue(key)
    };
    // The prefix keeps the number 7 and the string "7" apart. The three long integers are ends of
    // the unsigned and signed 64-bit ranges; a detour through a double would round the two
    // positive ones. Rows without a key leave the last column unused.
    const Case cases[] = {
        {"7", "n:7", "7"},
        {"-3", "n:-3", "-3"},
        {"2.5", "n:2.5", "2.5"},
        // 1.0 and 1 are the same JSON number; a peer may echo either.
        {"1.0", "n:1", "1"},
        {"\"7\"", "s:7", "\"7\""},
        {"\"\"", "s:", "\"\""},
        {"18446744073709551615", "n:18446744073709551615", "18446744073709551615"},
        {"9223372036854775807", "n:9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "n:-9223372036854775808", "-9223372036854775808"},
        {"true", std::nullopt, ""},
        {"null", std::nullopt, ""},
        {"[1]", std::nullopt, ""},
        {"{}", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Json id = parsed(c.id);
        EXPECT_EQ(GateProxy::idKey(&id), c.key) << c.id;
        if (c.key) {
            Json back = GateProxy::idValue(*c.key);
            EXPECT_EQ(GateProxy::line(back), c.back) << c.id;
            EXPECT_EQ(back, id) << c.id;
        }
    }
    EXPECT_EQ(GateProxy::idKey(nullptr), std::nullopt);
}

TEST(GateProxyIds, NumbersAreKeyedByValueAndPassedOnAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"123456789012345678901234567890", "n:123456789012345678901234567890"},
        {"-18446744073709551616", "n:-18446744073709551616"},
        {"2.50", "n:2.5"},
        {"0.1000000000000000000001", "n:0.1000000000000000000001"},
        {"1e2", "n:100"},
    };
    for (const auto& [id, key] : cases) {
        // The same text serves as id and as argument, so one request shows both rules: 2.50 gives
        // the key n:2.5 but stays 2.50 in the arguments and in the line.
        const std::string request = R"({"id":)" + id + R"(,"method":"tools/call","params":{"arguments":{"x":)" + id + "}}}";
        auto call = std::get<ToolCall>(GateProxy::inspect(request));
        EXPECT_EQ(call.idKey, key) << id;
        EXPECT_EQ(call.argumentsJSON, R"({"x":)" + id + "}");
        EXPECT_EQ(call.line, R"({"id":)" + id + R"(,"method":"tools\/call","params":{"arguments":{"x":)" + id + "}}}");
        EXPECT_EQ(GateProxy::responseIDKey(R"({"id":)" + id + R"(,"result":{}})"), key) << id;
        // The gate's own replies carry the id as the request wrote it.
        EXPECT_EQ(GateProxy::pingReply(key, R"({"id":)" + id + R"(,"method":"ping"})"),
                  R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(GateProxy::refusal(key, "no", call.line),
                  R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"no","type":"text"}],"isError":true}})");
    }
    EXPECT_EQ(GateProxy::inspect(R"({"id":123456789012345678901234567890,"method":"ping"})"),
              ClientMessage(Forward{R"({"id":123456789012345678901234567890,"method":"ping"})"}));
    EXPECT_EQ(GateProxy::forwarded(R"({"id":2.50,"method":"ping"})"), (Forwarded{Kind::ping, "n:2.5"}));
    // The first and last objects share the key n:2.5 under two spellings, 2.50 and 25e-1. The key
    // stays in the list twice, since each request is due a reply of its own; the element 7 has no
    // id.
    const std::string batch = R"([{"id":2.50,"method":"tools/call"},{"id":"a","method":"ping"},7,{"id":25e-1}])";
    EXPECT_EQ(GateProxy::inspect(batch), ClientMessage(RefuseBatch{{"n:2.5", "s:a", "n:2.5"}}));
    const std::string refused = R"({"error":{"code":-32600,"message":"orvek does not accept batched tool calls."},"id":)";
    // Equal keys are matched to the batch's ids in turn: the first n:2.5 takes 2.50, the second
    // takes 25e-1.
    EXPECT_EQ(GateProxy::batchRefusal({"n:2.5", "s:a", "n:2.5"}, batch),
              "[" + refused + R"(2.50,"jsonrpc":"2.0"},)" + refused + R"("a","jsonrpc":"2.0"},)" + refused +
                  R"(25e-1,"jsonrpc":"2.0"}])");
    // Without the request, or for a key it does not give, the key's own value.
    EXPECT_EQ(GateProxy::pingReply("n:2.5"), R"({"id":2.5,"jsonrpc":"2.0","result":{}})");
    // The request's id has the key n:2.5, not n:7, so its spelling is not borrowed and 7 is
    // written from the key.
    EXPECT_EQ(GateProxy::pingReply("n:7", R"({"id":2.50,"method":"ping"})"), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(GateProxy::batchRefusal({"n:100"}, batch), "[" + refused + R"(100,"jsonrpc":"2.0"}])");
}

// Every spelling of one value gives one key, in requests (a full parse) and in responses (the outline
// scanner), so that a peer may answer with the id written its own way.
TEST(GateProxyIds, EqualValuesGiveOneKey) {
    // A key keeps its digits exactly: 0.00025e+4 and 25e-1 both shift to 2.5, while
    // 9007199254740993 stays one above its neighbour. Large powers keep an exponent, as 10e299 and
    // 0.1e301 do in 1e300, so a short id with a huge exponent cannot grow into a huge key.
    const std::pair<std::vector<std::string>, std::string> groups[] = {
        {{"2.5", "2.50", "25e-1", "0.25E1", "250e-2", "2.5e0", "0.00025e+4"}, "n:2.5"},
        {{"100", "1e2", "1E+2", "100.0", "0.001e5", "10e1"}, "n:100"},
        {{"123456789012345678901234567890", "1.23456789012345678901234567890e29",
          "123456789012345678901234567890.000", "12345678901234567890123456789e1"},
         "n:123456789012345678901234567890"},
        // Zero has no sign.
        {{"0", "-0", "0.0", "-0.0", "0e5", "-0E-7"}, "n:0"},
        {{"-7", "-7.0", "-70e-1"}, "n:-7"},
        // A double would take both for 9007199254740992.
        {{"9007199254740993", "9007199254740993.0"}, "n:9007199254740993"},
        {{"9007199254740992.0"}, "n:9007199254740992"},
        {{"2.5000000000000000000001"}, "n:2.5000000000000000000001"},
        {{"0.005", "5e-3", "0.5e-2"}, "n:0.005"},
        {{"1e300", "10e299", "0.1e301"}, "n:1e300"},
        // Far below any double (which makes them all 0), still told apart by their digits.
        {{"-1.5e-1000000000000000000000", "-15e-1000000000000000000001", "-0.015e-999999999999999999998"},
         "n:-1.5e-1000000000000000000000"},
        {{"-1.5e-1000000000000000000001"}, "n:-1.5e-1000000000000000000001"},
        {{"1e-400", "0.1e-399"}, "n:1e-400"},
    };
    for (const auto& [spellings, key] : groups) {
        for (const std::string& id : spellings) {
            const std::string request = R"({"id":)" + id + R"(,"method":"tools/call"})";
            EXPECT_EQ(std::get<ToolCall>(GateProxy::inspect(request)).idKey, key) << id;
            EXPECT_EQ(GateProxy::responseIDKey(R"({"id":)" + id + R"(,"result":{}})"), key) << id;
        }
        Json back = GateProxy::idValue(key);
        EXPECT_EQ(GateProxy::idKey(&back), key);
    }
}

TEST(GateProxyIds, ValuesOfUnusualKeys) {
    // Text after n: that is no number comes back as a string, as with 12x and the leading blank of
    // " 5". The plus in +5 and the bare .5 are accepted although JSON does not allow them.
    EXPECT_EQ(GateProxy::idValue("n:12x"), Json("12x"));
    EXPECT_EQ(GateProxy::idValue("n:+5"), Json(5));
    EXPECT_EQ(GateProxy::idValue("n: 5"), Json(" 5"));
    // Other number texts go back as written, never rounded.
    EXPECT_EQ(GateProxy::line(GateProxy::idValue("n:1e3")), "1e3");
    EXPECT_EQ(GateProxy::line(GateProxy::idValue("n:99999999999999999999999")), "99999999999999999999999");
    EXPECT_EQ(GateProxy::idValue("n:.5"), Json(0.5));
    // Just the first prefix is taken off, so a string id may itself start with n:. A key without a
    // prefix gives the empty string.
    EXPECT_EQ(GateProxy::idValue("s:n:1"), Json("n:1"));
    EXPECT_EQ(GateProxy::idValue("x"), Json(""));
}

TEST(GateProxyReplies, WritesTheGatesOwnLines) {
    EXPECT_EQ(GateProxy::pingReply("n:7"), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    // A refusal is written as a result with isError set, not as a JSON-RPC error, and slashes are
    // escaped in the id as well as in the text.
    EXPECT_EQ(GateProxy::refusal("s:a/b", "no / never"),
              R"({"id":"a\/b","jsonrpc":"2.0","result":{"content":[{"text":"no \/ never","type":"text"}],"isError":true}})");
    EXPECT_EQ(GateProxy::batchRefusal({"n:1", "s:a"}),
              R"([{"error":{"code":-32600,"message":"orvek does not accept batched tool calls."},"id":1,"jsonrpc":"2.0"},)"
              R"({"error":{"code":-32600,"message":"orvek does not accept batched tool calls."},"id":"a","jsonrpc":"2.0"}])");
    EXPECT_EQ(GateProxy::batchRefusal({}), "[]");
    // NaN has no JSON form and is written as null; the byte FF below is not valid UTF-8 and is
    // written as U+FFFD. Neither value makes the writer fail.
    EXPECT_EQ(GateProxy::line(Json(std::nan(""))), "null");
    EXPECT_EQ(GateProxy::line(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(GateProxyResponses, RecognisesResponsesOnly) {
    // A response has a usable id, a result or an error of any value, and no method member, not
    // even a null one. Just the outer object's members count: in the row with x, the inner id 1
    // and method are passed over and 5 is the id. The line must also be valid to its end, so
    // trailing text, a missing brace or a lone surrogate gives no key.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"id":4,"result":{}})", "n:4"},
        {R"({"result":{},"id":"r"})", "s:r"},
        {R"({"id":4,"error":"x"})", "n:4"},
        {R"( {"id" : 2.5 , "result" : null} )", "n:2.5"},
        {R"({"id":18446744073709551615,"result":1})", "n:18446744073709551615"},
        {R"({"error":{},"id":null})", std::nullopt},
        {R"({"result":{}})", std::nullopt},
        {R"({"id":4,"method":"x","result":{}})", std::nullopt},
        {R"({"id":4,"method":null,"result":{}})", std::nullopt},
        {R"({"id":4})", std::nullopt},
        // The last of duplicate keys counts, as the parser keeps it; escaped keys are keys too.
        {R"({"id":1,"id":2,"result":{}})", "n:2"},
        {R"({"\u0069d":3,"r\u0065sult":{}})", "n:3"},
        {R"({"x":{"id":1,"method":"m"},"id":5,"result":[{"error":1}]})", "n:5"},
        {R"({"id":4,"result":{}} x)", std::nullopt},
        {R"({"id":4,"result":{})", std::nullopt},
        {R"({"id":4,"result":"\ud800"})", std::nullopt},
        {R"([{"id":4,"result":{}}])", std::nullopt},
        {"5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(GateProxy::responseIDKey(line), expected) << line;
    }
}

// The fast look at responses must accept exactly what the parser accepts, or a line could be taken for a
// response (and finish a tracked call) that a parser would reject.
TEST(GateProxyResponses, AgreesWithTheParserOnValidity) {
    // The bodies cover number grammar, numbers outside the range of a double, escapes and
    // surrogate pairs, malformed UTF-8 (E0 80 AF is overlong, ED A0 80 a surrogate, F4 90 80 80
    // past U+10FFFF) and punctuation. No verdict is written down here; the parser's own decides.
    const std::string bodies[] = {
        "1", "-0", "0.5e+3", "1E5", "-", "01", "1.", ".5", "1e", "+1", "1e400", "-1e400", "1.8e308", "1e-400",
        "1.7976931348623157e308", std::string(400, '9'), std::string(400, '9') + ".5",
        "true", "tru", "nul", "null ", "\"a\\u00e9\"", "\"\\x\"", "\"\\ud83d\\ude00\"", "\"\\udc00\"",
        "\"\\ud83dx\"", "\"tab\there\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}",
        "[1 2]", "[[[]]]", "{\"a\":{\"b\":[{}]}}", "\"\\/\"",
    };
    for (const auto& body : bodies) {
        std::string line = "{\"id\":1,\"result\":" + body + "}";
        bool parses = platform::parseJSON(line).has_value();
        EXPECT_EQ(GateProxy::responseIDKey(line).has_value(), parses) << line;
    }
    std::string bom = "\xEF\xBB\xBF{\"id\":1,\"result\":1}";
    EXPECT_EQ(GateProxy::responseIDKey(bom).has_value(), platform::parseJSON(bom).has_value());
    // The object around the arrays is a level of its own, so these lines nest to exactly
    // maxJSONDepth and to one level more. An off-by-one between the two depth counts would show
    // here.
    for (int depth : {platform::maxJSONDepth - 1, platform::maxJSONDepth}) {
        std::string line = "{\"id\":1,\"result\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        EXPECT_EQ(GateProxy::responseIDKey(line).has_value(), platform::parseJSON(line).has_value()) << depth;
    }
    // The id the scanner finds gives the key the parsed message's id gives.
    const std::string ids[] = {
        "1", "-0", "0.5e+3", "1E5", "2.50", "1e400", "-1e-400", "1.8e308", std::string(400, '9'),
        std::string(400, '9') + ".5e-3", "18446744073709551616", "-9223372036854775809", "\"a\\/b\"",
        "\"\\u00e9\"", "01", "1.", "+1", "true", "null", "[1]", "{}",
    };
    for (const auto& id : ids) {
        const std::string line = " { \"result\" : {} , \"id\" : " + id + " } ";
        // The exact mode keeps the text of a number, which the key needs: 1e400 or 400 nines would
        // not survive as a double. An id that does not parse, such as 01, is expected to give no
        // key.
        auto parsed = platform::parseJSON(line, platform::maxJSONDepth, platform::NumberTexts::exact);
        auto expected = parsed ? GateProxy::idKey(platform::jsonMember(*parsed, "id")) : std::nullopt;
        EXPECT_EQ(GateProxy::responseIDKey(line), expected) << line;
    }
}

TEST(GateProxyGateParams, CarriesArgumentsWholeUpToTheLimit) {
    // The limit counts the arguments as the gate writes them: each "/" becomes "\/", each "é" two bytes.
    auto callWithArguments = [](std::string_view tail) {
        // The sum is 6 bytes for {"a":", 200 for the escaped slashes, 12,080 for 6,040 two-byte
        // characters and 2 for the closing quote and brace: 12,288, the largest size sent whole.
        std::string text = std::string(100, '/');
        for (int i = 0; i < 6040; ++i) text += "\xC3\xA9";
        text += tail;
        Json line = {{"id", 1}, {"method", "tools/call"}, {"params", {{"arguments", {{"a", text}}}, {"name", "fill"}}}};
        return std::get<ToolCall>(GateProxy::inspect(line.dump()));
    };

    ToolCall exact = callWithArguments("");
    ASSERT_EQ(exact.argumentsJSON.size(), 12288u);
    EXPECT_EQ(GateProxy::gateParams(exact, "call-1"),
              Json({{"arguments", exact.argumentsJSON}, {"call", "call-1"}, {"tool", "fill"}}));

    ToolCall over = callWithArguments("x");
    ASSERT_EQ(over.argumentsJSON.size(), 12289u);
    // One byte more changes the form of the request: arguments is left out, and argumentsHead and
    // truncated take its place. The head is limited to 11,776 bytes, less than the 12,288 allowed
    // for whole arguments.
    Json cut = GateProxy::gateParams(over, "call-2");
    EXPECT_FALSE(cut.contains("arguments"));
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["call"], "call-2");
    // 6 bytes of {"a":", 200 of escaped slashes, then é from byte 206 on: byte 11776 starts one.
    EXPECT_EQ(cut["argumentsHead"], over.argumentsJSON.substr(0, 11776));
}

// The request line the socket client writes for a gate check, at the widest id.
std::string requestLine(const Json& params) {
    return *platform::writeJSON(Json{{"v", 1}, {"id", std::numeric_limits<std::int64_t>::max()},
                                     {"method", "gate_check"}, {"params", params}});
}

// Two limits apply: 12,288 bytes for the arguments and 16,384 for the line, where the arguments
// are a string and so are escaped a second time. With 6,000 slashes the arguments take 12,014
// bytes, but each \/ becomes \\\/ in the line, 24,000 bytes in all, so they are cut; 3,500 slashes
// make 14,000 and fit. Likewise 4,000 backslashes take 16,000 bytes of the line, and 4,100 would
// take 16,400.
TEST(GateProxyGateParams, TheRequestLineAlwaysFitsTheHostsLimit) {
    auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    struct Case {
        std::string name;
        std::string message;  // the argument {"message": <message>}
        bool whole;
    };
    // {"message":"..."} adds 14 bytes around the written message.
    const Case cases[] = {
        {"letters at the argument limit", std::string(12274, 'a'), true},
        {"letters one byte over it", std::string(12275, 'a'), false},
        {"two-byte characters at the limit", repeated("\xC3\xA9", 6137), true},
        {"four-byte characters cut inside one", "x" + repeated("\xF0\x9F\x98\x80", 3100), false},
        {"6,000 slashes", std::string(6000, '/'), false},
        {"3,500 slashes", std::string(3500, '/'), true},
        {"5,000 quotes", std::string(5000, '"'), false},
        {"backslashes just within the line", std::string(4000, '\\'), true},
        {"backslashes just past it", std::string(4100, '\\'), false},
        {"9,000 characters of JSON text", repeated(R"({"a":"b/c"},)", 750), false},
        {"control characters", repeated("\x01", 2000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json arguments = {{"message", c.message}};
        ToolCall call{"n:1", "echo", *platform::writeJSON(arguments)};
        Json params = GateProxy::gateParams(call, "3f2b8c1e-0000-4000-8000-000000000000");
        const std::string line = requestLine(params);
        EXPECT_LE(line.size(), 16384u);
        ASSERT_EQ(params.contains("arguments"), c.whole);
        if (c.whole) {
            EXPECT_EQ(params["arguments"], call.argumentsJSON);
            continue;
        }
        EXPECT_EQ(params["truncated"], true);
        const std::string head = params["argumentsHead"];
        ASSERT_TRUE(platform::isValidUTF8(head));
        // A byte prefix of the text, but for a character cut at its end; as long as the line allows.
        const std::string replacement = "\xEF\xBF\xBD";
        // U+FFFD at the end can stand for a character cut in half or belong to the text itself. It
        // is the former if the arguments do not start with the head as it is; its 3 bytes are then
        // taken off before the comparison.
        const bool cut = head.ends_with(replacement) && !call.argumentsJSON.starts_with(head);
        const std::string kept = cut ? head.substr(0, head.size() - replacement.size()) : head;
        EXPECT_TRUE(call.argumentsJSON.starts_with(kept));
        EXPECT_LE(kept.size(), 11776u);
        // A head shorter than both its own limit and the text must have been stopped by the line
        // limit. The line then has to be longer than 16,376 bytes, so fewer than 8 bytes of room
        // are left unused.
        if (kept.size() + (cut ? 3 : 0) < std::min<std::size_t>(11776, call.argumentsJSON.size())) {
            EXPECT_GT(line.size(), 16384u - 8);
        }
    }
}

TEST(GateProxyGateParams, ToolNamesAreCutByCharactersAndBytes) {
    const std::string acute = "\xCC\x81";  // a combining mark: it joins the character before it
    auto repeated = [](std::string_view piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string marks = "x" + repeated(acute, 12000);
    // One character too: a woman emoji joined to 200 more by zero-width joiners (4 and 3 bytes).
    const std::string woman = "\xF0\x9F\x91\xA9", joiner = "\xE2\x80\x8D";
    const std::string family = woman + repeated(joiner + woman, 200);
    struct Case {
        std::string name;
        std::string tool;
        std::string sent;
    };
    // Names are held to 200 characters and also by their bytes. An x and 511 marks make 1,023
    // bytes, and one more mark would make 1,025. The emoji row takes 4 bytes, 145 pairs of 7 and a
    // last joiner of 3, 1,022 in all; the next emoji would make 1,026.
    const Case cases[] = {
        {"200 characters stay", std::string(200, 'a'), std::string(200, 'a')},
        {"the 201st goes", std::string(201, 'a'), std::string(200, 'a')},
        {"the characters before a long one stay, it goes whole or not at all", "ab" + marks, "ab"},
        // A first character over the limit is cut between its scalars, never inside one.
        {"a first character of 24,001 bytes", marks, "x" + repeated(acute, 511)},
        {"e and 2,000 combining marks", "e" + repeated(acute, 2000), "e" + repeated(acute, 511)},
        {"a first character of four- and three-byte scalars", family, woman + repeated(joiner + woman, 145) + joiner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json params = GateProxy::gateParams(ToolCall{"n:1", c.tool, "{}"}, "c");
        EXPECT_EQ(params["tool"], c.sent);
        EXPECT_LE(requestLine(params).size(), 16384u);
        EXPECT_EQ(params["arguments"], "{}");
    }
}

TEST(GateProxyGateParams, CutsAtCharacterBoundaries) {
    // "é" is two bytes; placed so that byte 11776 falls inside one.
    std::string arguments = "[\"" + std::string(11773, 'x');
    while (arguments.size() < 13000) arguments += "\xC3\xA9";
    // The bracket, the quote and 11,773 letters fill 11,775 bytes, so the first é lies on bytes
    // 11,775 and 11,776, counted from 0, and the cut at 11,776 splits it. The half is replaced by
    // U+FFFD, which makes the head 11,778 bytes, a little longer than the cut itself.
    arguments += "\"]";
    Json cut = GateProxy::gateParams(ToolCall{"n:1", "t", arguments}, "c");
    std::string head = cut["argumentsHead"];
    EXPECT_EQ(head, arguments.substr(0, 11775) + "\xEF\xBF\xBD");

    // A name of 250 characters, each two scalars (e + combining acute), keeps 200 whole characters.
    std::string name;
    // Three bytes a character: 250 of them make 750 bytes, so the limit of 200 characters decides
    // and 600 bytes are left. Counting scalars instead would stop after 100 characters.
    for (int i = 0; i < 250; ++i) name += "e\xCC\x81";
    Json params = GateProxy::gateParams(ToolCall{"n:1", name, "{}"}, "c");
    EXPECT_EQ(params["tool"], name.substr(0, 200 * 3));
}

TEST(GateProxyNotes, AddsNotesToResultsAndErrors) {
    const std::vector<std::string> notes = {"a", "b"};
    struct Case {
        std::string line;
        std::string expected;
    };
    // Notes are joined with line feeds. In a result they become one more text item, and a content
    // that is missing or not an array is replaced by a list holding just that item. In an error
    // they follow the message after a line feed; with no message the text starts with that line
    // feed, as in \na\nb.
    const Case cases[] = {
        {R"({"id":1,"result":{"content":[{"text":"x","type":"text"}]}})",
         R"({"id":1,"result":{"content":[{"text":"x","type":"text"},{"text":"a\nb","type":"text"}]}})"},
        {R"({"id":1,"result":{"content":"odd","isError":true}})",
         R"({"id":1,"result":{"content":[{"text":"a\nb","type":"text"}],"isError":true}})"},
        {R"({"id":1,"result":{}})", R"({"id":1,"result":{"content":[{"text":"a\nb","type":"text"}]}})"},
        {R"({"error":{"code":1},"id":1})", R"({"error":{"code":1,"message":"\na\nb"},"id":1})"},
        {R"({"error":{"code":1,"message":"no"},"id":1})", R"({"error":{"code":1,"message":"no\na\nb"},"id":1})"},
        // Neither shape: re-encoded, content unchanged.
        {R"({ "id":1, "result":[1] })", R"({"id":1,"result":[1]})"},
        {"not json", "not json"},
        {"[1]", "[1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GateProxy::addingNotes(notes, c.line), c.expected) << c.line;
    }
    // With no notes the line comes back byte for byte, blanks included, whereas the rows above
    // show a valid line re-encoded.
    EXPECT_EQ(GateProxy::addingNotes({}, "{ \"id\" : 1 }"), "{ \"id\" : 1 }");
    EXPECT_EQ(GateProxy::addingNotes({}, "not json"), "not json");
}

}  // namespace
}  // namespace orvek::project
