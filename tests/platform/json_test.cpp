/*
 * Pins down how JSON text is written, parsed and read through typed accessors. Writing either
 * fails or replaces what JSON cannot hold, such as NaN and broken UTF-8. Parsing comes in a strict
 * form, a tolerant one that also accepts overlarge numbers and lone surrogates, and an exact mode
 * that keeps the spelling of numbers which would otherwise change. Many tests write a parsed value
 * back out, so a change to the writer can also break tests of the parser. Very deep values and
 * texts check that nesting cannot exhaust the stack.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvek::platform {
namespace {

TEST(WriteJSON, CompactSortedKeysAndEscapedSlashes) {
    Json value = {{"zeta", 1}, {"alpha", {{"b", "a/b"}, {"a", Json::array({true, nullptr, 1.5})}}}, {"a/key", "x"}};
    // "a/key" comes before "alpha" because keys compare unescaped, byte by byte, and the slash
    // (0x2F) is lower than "l".
    EXPECT_EQ(writeJSON(value), R"({"a\/key":"x","alpha":{"a":[true,null,1.5],"b":"a\/b"},"zeta":1})");
    // Keys sort by bytes: upper case before lower case, and multi-byte text after ASCII.
    EXPECT_EQ(writeJSON(Json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}}), "{\"B\":2,\"b\":1,\"\xC3\xA9\":3}");
    EXPECT_EQ(writeJSON(Json("\"\\\n\x01")), R"("\"\\\n\u0001")");
    // The largest uint64 does not fit a signed integer and would lose digits as a double, so it
    // has to be written as unsigned.
    EXPECT_EQ(writeJSON(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(WriteJSON, NonFiniteNumbers) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        // The bad number sits two arrays deep inside an object, so a check of just the outermost
        // value would miss it.
        Json nested = {{"a", Json::array({1, Json::array({bad})})}};
        EXPECT_EQ(writeJSON(nested, Unencodable::fail), std::nullopt);
        EXPECT_EQ(writeJSON(Json(bad), Unencodable::fail), std::nullopt);
        EXPECT_EQ(writeJSON(nested, Unencodable::replace), R"({"a":[1,[null]]})");
    }
}

TEST(WriteJSON, InvalidUTF8) {
    // Invalid text in a value and in a key; each maximal ill-formed subpart becomes one U+FFFD.
    Json value = {{"k\xC0\xAF", "ok"}, {"v", Json::array({"a\xF0\x9F\x98", "/"})}};
    EXPECT_EQ(writeJSON(value, Unencodable::fail), std::nullopt);
    // C0 can start no valid sequence and AF is a continuation byte with nothing before it, so the
    // key gets two replacement characters. F0 9F 98 is one four-byte sequence cut short, so the
    // value gets one.
    EXPECT_EQ(writeJSON(value, Unencodable::replace),
              "{\"k\xEF\xBF\xBD\xEF\xBF\xBD\":\"ok\",\"v\":[\"a\xEF\xBF\xBD\",\"\\/\"]}");
}

TEST(WriteJSON, DeepValuesDoNotExhaustTheStack) {
    Json deep = Json::array();
    Json* inner = &deep;
    for (int i = 0; i < 100000; ++i) {
        // A parent receives its single child before inner moves down, so no later push_back can
        // move the element that inner points to.
        inner->push_back(Json::array());
        inner = &(*inner)[0];
    }
    // The NaN at the bottom makes the writer go through all 100000 levels before it can know that
    // it must fail.
    inner->push_back(std::nan(""));
    EXPECT_EQ(writeJSON(deep, Unencodable::fail), std::nullopt);
}

TEST(ParseJSON, AcceptsAndRejects) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Rows with a NUL give their length explicitly, since a string built from the bare literal
    // would stop at the NUL. The first one is 8 bytes of valid JSON, the NUL and 16 more bytes, 25
    // in all.
    const Case cases[] = {
        {" {\"a\": [1, 2.5, \"x\"], \"b\": null} \n", true},
        {"\"\\u00e9\\/\"", true},
        {"\"[[[[\"", true},  // brackets inside strings are not nesting
        {"", false},
        {"   ", false},
        {"{\"a\":1} x", false},
        {"{\"a\":1}{}", false},
        {"[1,]", false},
        {"{'a':1}", false},
        {"\"\xC3\x28\"", false},        // invalid UTF-8 inside a string
        {"\"\xED\xA0\x80\"", false},    // an encoded surrogate
        {"[1] // comment", false},
        {"NaN", false},
        {"01", false},
        // The whole text is the value: a NUL byte ends nothing.
        {std::string("{\"id\":7}\0this is not JSON", 25), false},
        {std::string("[1]\0", 4), false},
        {std::string("\"a\0b\"", 5), false},
        {std::string("\0[1]", 4), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseJSON(c.text).has_value(), c.ok) << c.text;
        // Exact mode changes how numbers are kept, not which texts are accepted.
        EXPECT_EQ(parseJSON(c.text, maxJSONDepth, NumberTexts::exact).has_value(), c.ok) << c.text;
    }
    // An empty view may have no storage behind it at all.
    EXPECT_FALSE(parseJSON(std::string_view()).has_value());
}

TEST(ParseJSON, TolerantReadsWhatTheGrammarAllowsAndNothingMore) {
    // Numbers too large for a double are clamped to this value with their sign, because JSON has
    // no infinity to write back.
    const double most = std::numeric_limits<double>::max();
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::optional<Json> tolerant;  // what the tolerant parse reads; the strict one refuses each
    };
    for (const Case& c : std::vector<Case>{
             {"1e400", Json(most)},
             {"-1E+400", Json(-most)},
             {"[1" + std::string(400, '0') + "]", Json::array({most})},
             {"0.001e400", Json(most)},
             {"-0.5e99999999999999999999", Json(-most)},
             {R"("\ud800")", Json(replacement)},
             {R"("\uDC00x")", Json(replacement + "x")},
             {R"("\udbff\ud83d\ude00\u0041")", Json(replacement + "\xF0\x9F\x98\x80" "A")},
             {R"({"\ud800":1e400,"b":[true,"\udfff"]})", Json{{replacement, most}, {"b", {true, replacement}}}},
             // The rewrite never makes JSON of what is not.
             {"01e400", std::nullopt},
             {"1.e400", std::nullopt},
             {"[1e400", std::nullopt},
             {"[1e400,]", std::nullopt},
             {R"("\ud800)", std::nullopt},
             {R"(["\ud800" 1])", std::nullopt},
             {"{\"a\":\"\\ud800\xFF\"}", std::nullopt},
             {std::string("[1e400]\0", 8), std::nullopt},
             {std::string(maxJSONDepth + 1, '[') + "1e400" + std::string(maxJSONDepth + 1, ']'), std::nullopt},
         }) {
        EXPECT_EQ(parseJSON(c.text), std::nullopt) << c.text;
        EXPECT_EQ(parseJSONTolerant(c.text), c.tolerant) << c.text;
    }
    // What the strict parse reads, the tolerant one reads the same.
    for (const char* text : {"1e-400", R"("\\ud800")", R"("1e400")", R"("\ud83d\ude00")", R"({"a":[-0,1.5e308]})"}) {
        // These look like the repairable cases but need no repair. 1e-400 is too small, not too
        // large; the doubled backslash makes ud800 plain text; and 1e400 in quotes is a string. A
        // rewrite that ignored such context would change their meaning.
        ASSERT_TRUE(parseJSON(text).has_value()) << text;
        EXPECT_EQ(parseJSONTolerant(text), parseJSON(text)) << text;
    }
    // Repairing the number does not lift the depth limit: two levels against a limit of 1 are
    // still refused.
    EXPECT_EQ(parseJSONTolerant("[[1e400]]", 1), std::nullopt);
}

TEST(ParseJSON, NestingLimit) {
    // Builds depth opening characters followed by as many closing ones, so nested(3, '[', ']') is
    // "[[[]]]".
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_TRUE(parseJSON(nested(maxJSONDepth, '[', ']')).has_value());
    EXPECT_FALSE(parseJSON(nested(maxJSONDepth + 1, '[', ']')).has_value());
    EXPECT_TRUE(parseJSON(nested(3, '[', ']'), 3).has_value());
    EXPECT_FALSE(parseJSON("[[[[]]]]", 3).has_value());
    // Objects count towards the depth just as arrays do: this text has four levels against a limit
    // of 3.
    EXPECT_FALSE(parseJSON("{\"a\":{\"b\":{\"c\":{}}}}", 3).has_value());
    // An escaped quote does not end a string, so the brackets after it are still inside it.
    EXPECT_TRUE(parseJSON("[\"\\\"[[[[\"]", 2).has_value());

    // A parser that recursed once per level could run out of stack on such texts, so getting any
    // answer at all is part of the check.
    EXPECT_FALSE(parseJSON(std::string(100000, '[')).has_value());
    EXPECT_FALSE(parseJSON(nested(100000, '{', '}')).has_value());
    EXPECT_FALSE(parseJSON(nested(100000, '[', ']'), maxJSONDepth, NumberTexts::exact).has_value());
}

TEST(ParseJSON, ExactNumbersGoBackOutAsTheyCame) {
    const std::string text =
        R"({"a":[123456789012345678901234567890,-18446744073709551616,2.50,1e2,1E+2,0.1000000000000000000001],)"
        R"("b":{"n":7,"f":2.5,"g":1.0,"u":18446744073709551615,"i":-9223372036854775808}})";
    auto exact = parseJSON(text, maxJSONDepth, NumberTexts::exact);
    ASSERT_TRUE(exact.has_value());
    // Numbers an integer or a double write back unchanged stay ordinary numbers.
    const Json& b = (*exact)["b"];
    // 7, 2.5 and 1.0 come back out exactly as written, so they need no stored text. 2.50 in the
    // other array does, because a double would write it as 2.5.
    EXPECT_TRUE(b["n"].is_number_integer());
    EXPECT_TRUE(b["f"].is_number_float());
    EXPECT_TRUE(b["g"].is_number_float());
    EXPECT_EQ(jsonUInt64(b["u"]), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(writeJSON(*exact),
              R"({"a":[123456789012345678901234567890,-18446744073709551616,2.50,1e2,1E+2,0.1000000000000000000001],)"
              R"("b":{"f":2.5,"g":1.0,"i":-9223372036854775808,"n":7,"u":18446744073709551615}})");
    // Each number text still reads as its number, never as an integer.
    EXPECT_EQ(numberTextOf((*exact)["a"][0]), "123456789012345678901234567890");
    EXPECT_EQ(jsonNumber((*exact)["a"][3]), 100.0);
    // 1e2 is a whole number by value, but the exponent in its spelling rules it out as an integer,
    // while jsonNumber still gives 100.
    EXPECT_EQ(jsonInt64((*exact)["a"][3]), std::nullopt);
    EXPECT_EQ(numberTextOf(b["n"]), std::nullopt);

    // The rounded reading, as before.
    auto rounded = parseJSON(text);
    ASSERT_TRUE(rounded.has_value());
    // The default mode keeps values but not spellings: 2.50 turns into 2.5, both 1e2 and 1E+2 into
    // 100.0, and the 30-digit integer into the nearest double.
    EXPECT_EQ(writeJSON((*rounded)["a"]), "[1.2345678901234568e+29,-1.8446744073709552e+19,2.5,100.0,100.0,0.1]");

    // Number texts inside values that also need repair or hold slashes.
    Json mixed = {{"id", (*exact)["a"][2]}, {"t", "a/\xC3"}, {"x", std::nan("")}};
    EXPECT_EQ(writeJSON(mixed, Unencodable::fail), std::nullopt);
    // The repairs leave the stored number text alone: 2.50 keeps its last zero while the cut-off
    // C3 becomes U+FFFD and the NaN becomes null.
    EXPECT_EQ(writeJSON(mixed, Unencodable::replace), "{\"id\":2.50,\"t\":\"a\\/\xEF\xBF\xBD\",\"x\":null}");
    EXPECT_EQ(writeJSON(Json::array({Json::object(), Json::array(), (*exact)["a"][3]})), "[{},[],1e2]");
}

TEST(ParseJSON, NumberTextsAndExactMembers) {
    struct Case {
        std::string text;
        std::optional<std::string> written;  // none: not a number
    };
    const Case cases[] = {
        {"7", "7"},
        {"-0.25", "-0.25"},
        {"2.50", "2.50"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"12x", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"\"5\"", std::nullopt},
        {"[5]", std::nullopt},
        {"", std::nullopt},
        {"1e400", std::nullopt},
    };
    for (const auto& c : cases) {
        // Takes a bare number and nothing around it. The leading blank in " 5" is enough to refuse
        // it, although parseJSON accepts blanks around a value. 1e400 has valid grammar but is
        // refused as too large for a double.
        auto value = jsonNumberText(c.text);
        EXPECT_EQ(value.has_value(), c.written.has_value()) << c.text;
        if (value && c.written) {
            EXPECT_EQ(writeJSON(*value), *c.written) << c.text;
        }
    }

    const std::string message = R"({"id":123456789012345678901234567890,"method":"ping","params":{"x":2.50}})";
    // The id has too many digits for 64 bits, so reading it as a double would return a different
    // number than the message holds.
    EXPECT_EQ(writeJSON(*exactMember(message, "id")), "123456789012345678901234567890");
    EXPECT_EQ(writeJSON(*exactMember(message, "params")), R"({"x":2.50})");
    EXPECT_EQ(exactMember(message, "missing"), std::nullopt);
    EXPECT_EQ(exactMember("[1]", "id"), std::nullopt);
    // The id itself is complete here, but the object is never closed, and a member of invalid text
    // is not handed out.
    EXPECT_EQ(exactMember("{\"id\":1", "id"), std::nullopt);
}

TEST(ParseJSON, IntegerKinds) {
    auto parsed = parseJSON("[9223372036854775807, 9223372036854775808, 18446744073709551615, "
                            "-9223372036854775808, 18446744073709551616, 1.0, 1e2, -0, true]");
    ASSERT_TRUE(parsed.has_value());
    const Json& a = *parsed;
    EXPECT_EQ(jsonInt64(a[0]), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(jsonInt64(a[1]), std::nullopt);
    // 9223372036854775808 is 2^63, one more than int64 can hold, so just the unsigned reading
    // succeeds.
    EXPECT_EQ(jsonUInt64(a[1]), 9223372036854775808ULL);
    EXPECT_EQ(jsonUInt64(a[2]), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(jsonInt64(a[3]), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(jsonUInt64(a[3]), std::nullopt);
    // Beyond uint64 and written with a fraction or exponent: numbers, never integers.
    for (int i : {4, 5, 6}) {
        // The three are 2^64, 1.0 and 1e2; the last two have whole values and are still refused
        // because of how they are written.
        EXPECT_EQ(jsonInt64(a[i]), std::nullopt) << i;
        EXPECT_EQ(jsonUInt64(a[i]), std::nullopt) << i;
        EXPECT_TRUE(jsonNumber(a[i]).has_value()) << i;
    }
    // -0 has neither fraction nor exponent, so it counts as an integer and loses its sign.
    EXPECT_EQ(jsonInt64(a[7]), 0);
    // A Boolean is not a number, and a number is not a Boolean.
    EXPECT_EQ(jsonBool(a[8]), true);
    EXPECT_EQ(jsonNumber(a[8]), std::nullopt);
    EXPECT_EQ(jsonInt64(a[8]), std::nullopt);
    EXPECT_EQ(jsonBool(a[0]), std::nullopt);
    // Round trip of the extremes.
    EXPECT_EQ(writeJSON(a[2]), "18446744073709551615");
    EXPECT_EQ(writeJSON(a[3]), "-9223372036854775808");
}

TEST(JsonAccessors, StringsAndMembers) {
    Json object = {{"name", "x"}, {"n", 1}};
    ASSERT_NE(jsonMember(object, "name"), nullptr);
    EXPECT_EQ(*jsonString(*jsonMember(object, "name")), "x");
    // A value of the wrong kind gives a null pointer, as a missing member does, so callers can
    // test both alike.
    EXPECT_EQ(jsonString(*jsonMember(object, "n")), nullptr);
    EXPECT_EQ(jsonMember(object, "missing"), nullptr);
    // Looking for a member in an array or a string is allowed and finds nothing.
    EXPECT_EQ(jsonMember(Json::array({1}), "name"), nullptr);
    EXPECT_EQ(jsonMember(Json("name"), "name"), nullptr);
}

}  // namespace
}  // namespace orvek::platform
