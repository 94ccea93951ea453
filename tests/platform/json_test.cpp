#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace orvek::platform {
namespace {

TEST(WriteJSON, CompactSortedKeysAndEscapedSlashes) {
    Json value = {{"zeta", 1}, {"alpha", {{"b", "a/b"}, {"a", Json::array({true, nullptr, 1.5})}}}, {"a/key", "x"}};
    EXPECT_EQ(writeJSON(value), R"({"a\/key":"x","alpha":{"a":[true,null,1.5],"b":"a\/b"},"zeta":1})");
    // Keys sort by bytes: upper case before lower case, and multi-byte text after ASCII.
    EXPECT_EQ(writeJSON(Json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}}), "{\"B\":2,\"b\":1,\"\xC3\xA9\":3}");
    EXPECT_EQ(writeJSON(Json("\"\\\n\x01")), R"("\"\\\n\u0001")");
    EXPECT_EQ(writeJSON(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(WriteJSON, NonFiniteNumbers) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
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
    EXPECT_EQ(writeJSON(value, Unencodable::replace),
              "{\"k\xEF\xBF\xBD\xEF\xBF\xBD\":\"ok\",\"v\":[\"a\xEF\xBF\xBD\",\"\\/\"]}");
}

TEST(WriteJSON, DeepValuesDoNotExhaustTheStack) {
    Json deep = Json::array();
    Json* inner = &deep;
    for (int i = 0; i < 100000; ++i) {
        inner->push_back(Json::array());
        inner = &(*inner)[0];
    }
    inner->push_back(std::nan(""));
    EXPECT_EQ(writeJSON(deep, Unencodable::fail), std::nullopt);
}

TEST(ParseJSON, AcceptsAndRejects) {
    struct Case {
        std::string text;
        bool ok;
    };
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
    };
    for (const auto& c : cases) EXPECT_EQ(parseJSON(c.text).has_value(), c.ok) << c.text;
}

TEST(ParseJSON, NestingLimit) {
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_TRUE(parseJSON(nested(maxJSONDepth, '[', ']')).has_value());
    EXPECT_FALSE(parseJSON(nested(maxJSONDepth + 1, '[', ']')).has_value());
    EXPECT_TRUE(parseJSON(nested(3, '[', ']'), 3).has_value());
    EXPECT_FALSE(parseJSON("[[[[]]]]", 3).has_value());
    EXPECT_FALSE(parseJSON("{\"a\":{\"b\":{\"c\":{}}}}", 3).has_value());
    // An escaped quote does not end a string, so the brackets after it are still inside it.
    EXPECT_TRUE(parseJSON("[\"\\\"[[[[\"]", 2).has_value());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(parseJSON(std::string(100000, '[')).has_value());
    EXPECT_FALSE(parseJSON(nested(100000, '{', '}')).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ParseJSON, IntegerKinds) {
    auto parsed = parseJSON("[9223372036854775807, 9223372036854775808, 18446744073709551615, "
                            "-9223372036854775808, 18446744073709551616, 1.0, 1e2, -0, true]");
    ASSERT_TRUE(parsed.has_value());
    const Json& a = *parsed;
    EXPECT_EQ(jsonInt64(a[0]), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(jsonInt64(a[1]), std::nullopt);
    EXPECT_EQ(jsonUInt64(a[1]), 9223372036854775808ULL);
    EXPECT_EQ(jsonUInt64(a[2]), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(jsonInt64(a[3]), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(jsonUInt64(a[3]), std::nullopt);
    // Beyond uint64 and written with a fraction or exponent: numbers, never integers.
    for (int i : {4, 5, 6}) {
        EXPECT_EQ(jsonInt64(a[i]), std::nullopt) << i;
        EXPECT_EQ(jsonUInt64(a[i]), std::nullopt) << i;
        EXPECT_TRUE(jsonNumber(a[i]).has_value()) << i;
    }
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
    EXPECT_EQ(jsonString(*jsonMember(object, "n")), nullptr);
    EXPECT_EQ(jsonMember(object, "missing"), nullptr);
    EXPECT_EQ(jsonMember(Json::array({1}), "name"), nullptr);
    EXPECT_EQ(jsonMember(Json("name"), "name"), nullptr);
}

}  // namespace
}  // namespace orvek::platform
