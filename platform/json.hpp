#pragma once
// The one JSON writer and parser of the system. The model is nlohmann::json (objects keep their keys in a
// std::map, so they come out sorted by bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvek::platform {

using Json = nlohmann::json;

// What the writer does with what JSON cannot carry: a NaN or infinite number, or a text that is not
// valid UTF-8.
enum class Unencodable {
    fail,     // writeJSON answers std::nullopt
    replace,  // non-finite numbers become null, each ill-formed UTF-8 sequence becomes U+FFFD
};

// Compact text with sorted keys, every "/" inside a text written as "\/". A number text (below) is written
// as its text. Never throws.
std::optional<std::string> writeJSON(const Json& value, Unencodable policy = Unencodable::fail);

// The deepest nesting of arrays and objects a parse accepts.
inline constexpr int maxJSONDepth = 512;

// How a parse reads numbers. `rounded`: each number becomes a 64-bit integer or the nearest double.
// `exact`: a number that no 64-bit integer holds and that its nearest double would write differently
// (123456789012345678901234567890, 2.50, 1e2) becomes a number text, so that it goes back out as it came.
enum class NumberTexts { rounded, exact };

// Parses one complete JSON text (surrounding white space allowed). The whole text is the value: anything
// after it but white space (a NUL byte included) is an error, like input nested deeper than maxDepth,
// invalid UTF-8 inside strings and every other error; all give std::nullopt. Never throws, never recurses
// on the input's nesting.
std::optional<Json> parseJSON(std::string_view text, int maxDepth = maxJSONDepth,
                              NumberTexts numbers = NumberTexts::rounded);

// Parses as parseJSON does, and also reads the two things the JSON grammar allows that parseJSON refuses: a
// number beyond a double's range reads as the largest finite double of its sign, and a \u escape of a
// surrogate without its pair (a lone "\ud800") reads as U+FFFD. For files that people write, where such a
// value in a member nobody reads must not make the whole file unreadable; protocol messages and stored JSON
// keep to parseJSON. Everything else, the nesting limit included, is as strict as there.
std::optional<Json> parseJSONTolerant(std::string_view text, int maxDepth = maxJSONDepth);

// A number held as the text it was written with: what an exact parse makes of a number a double would
// change. The text of a JSON number gives its value (an integer or a double when those write it back
// the same, a number text otherwise); any other text gives std::nullopt.
std::optional<Json> jsonNumberText(std::string_view text);
// The written text of a number text; std::nullopt for every other value.
std::optional<std::string_view> numberTextOf(const Json& value);
// A top-level member of a JSON object text with its numbers read exactly: a JSON-RPC id goes back as
// written even when a rounding parse read the message. std::nullopt when there is no such member.
std::optional<Json> exactMember(std::string_view objectText, std::string_view key);

// Typed accessors that tell the JSON kinds apart: a Boolean is never a number, and an integer is only a
// number written without a fraction or exponent (nlohmann's integer kinds).
std::optional<bool> jsonBool(const Json& value);
std::optional<std::int64_t> jsonInt64(const Json& value);    // integer kinds that fit in int64
// A whole number in int64 of any number kind: the integer kinds as jsonInt64, and a double or number text
// without a fraction (4.0, 1e2) within [-2^63, 2^63).
std::optional<std::int64_t> jsonWholeNumber(const Json& value);
std::optional<std::uint64_t> jsonUInt64(const Json& value);  // non-negative integer kinds that fit in uint64
std::optional<double> jsonNumber(const Json& value);         // any number kind and number texts (not Boolean)
const std::string* jsonString(const Json& value);            // nullptr unless a string
const Json* jsonMember(const Json& object, std::string_view key);  // nullptr unless object with key

}  // namespace orvek::platform
