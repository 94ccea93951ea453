#pragma once
// A one-pass look at a JSON text's top level without building it: whether it is valid JSON at all, and
// for an object, which of the members a relay cares about it has and where its "id" value lies. The gate
// runs this on every line of the child's output, where a single line can hold a multi-megabyte
// screenshot; a full parse of such a line would cost far more than relaying it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvek::project {

struct JSONOutline {
    bool isObject = false;
    bool hasMethod = false;
    bool hasResult = false;
    bool hasError = false;
    // The text of the last top-level "id" value (as a parser keeps the last of duplicate keys).
    std::optional<std::string_view> idText;
};

// Accepts exactly what a strict parser accepts (RFC 8259, well-formed UTF-8 in strings, paired surrogate
// escapes, a leading byte-order mark, at most `maxDepth` nested arrays and objects); std::nullopt for
// everything else. Runs in linear time with no recursion.
std::optional<JSONOutline> outlineJSON(std::string_view text, std::size_t maxDepth);

}  // namespace orvek::project
