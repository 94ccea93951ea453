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

// Compact text with sorted keys, every "/" inside a text written as "\/". Never throws.
std::optional<std::string> writeJSON(const Json& value, Unencodable policy = Unencodable::fail);

// The deepest nesting of arrays and objects a parse accepts.
inline constexpr int maxJSONDepth = 512;

// Parses one complete JSON text (surrounding white space allowed). Input nested deeper than maxDepth,
// invalid UTF-8 inside strings, trailing garbage and every other error give std::nullopt. Never throws,
// never recurses on the input's nesting.
std::optional<Json> parseJSON(std::string_view text, int maxDepth = maxJSONDepth);

// Typed accessors that tell the JSON kinds apart: a Boolean is never a number, and an integer is only a
// number written without a fraction or exponent (nlohmann's integer kinds).
std::optional<bool> jsonBool(const Json& value);
std::optional<std::int64_t> jsonInt64(const Json& value);    // integer kinds that fit in int64
std::optional<std::uint64_t> jsonUInt64(const Json& value);  // non-negative integer kinds that fit in uint64
std::optional<double> jsonNumber(const Json& value);         // any number kind (not Boolean)
const std::string* jsonString(const Json& value);            // nullptr unless a string
const Json* jsonMember(const Json& object, std::string_view key);  // nullptr unless object with key

}  // namespace orvek::platform
