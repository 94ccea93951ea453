/*
 * Builds a compile error from its parts and converts it to a short location text and to and from
 * JSON. Writing omits optional fields that are unset, and reading takes a missing or null optional
 * key as unset, so the two directions agree. Reading checks one key at a time and stops at the
 * first problem, returning its reason as text in place of an error value.
 */
#include "project/devserver/compile_error.hpp"

#include <utility>

namespace orvek::project {

using platform::Json;

CompileError::CompileError(std::string message, std::optional<std::string> plugin, std::optional<std::string> file,
                           std::optional<std::int64_t> line, std::optional<std::int64_t> column,
                           std::vector<std::string> frame, std::int64_t seq)
    : message(std::move(message)),
      plugin(std::move(plugin)),
      file(std::move(file)),
      line(line),
      column(column),
      frame(std::move(frame)),
      seq(seq) {}

std::optional<std::string> CompileError::location() const {
    if (!file) return std::nullopt;
    std::string out = *file;
    if (line) {
        out += ":" + std::to_string(*line);
        if (column) out += ":" + std::to_string(*column);
    }
    return out;
}

Json CompileError::toJSON() const {
    // These three are written even when empty or zero, since fromJSON rejects an object lacking
    // one of them.
    Json object = {{"message", message}, {"frame", frame}, {"seq", seq}};
    if (plugin) object["plugin"] = *plugin;
    if (file) object["file"] = *file;
    if (line) object["line"] = *line;
    if (column) object["column"] = *column;
    return object;
}

namespace {

// A member that is neither missing nor null.
const Json* present(const Json& object, const char* key) {
    const Json* value = platform::jsonMember(object, key);
    // Null counts as missing, so a required key set to null is reported as "missing", not as
    // mistyped.
    return value && !value->is_null() ? value : nullptr;
}

}  // namespace

std::variant<CompileError, std::string> CompileError::fromJSON(const Json& json) {
    if (!json.is_object()) return std::string("a compile error must be a JSON object");
    CompileError error;

    const Json* message = present(json, "message");
    if (!message) return std::string("missing \"message\"");
    const std::string* messageText = platform::jsonString(*message);
    if (!messageText) return std::string("\"message\" must be a string");
    error.message = *messageText;

    const Json* frame = present(json, "frame");
    if (!frame) return std::string("missing \"frame\"");
    if (!frame->is_array()) return std::string("\"frame\" must be an array of strings");
    // An empty array passes and leaves the frame empty; a single item that is not a string rejects
    // the whole object.
    for (const Json& item : *frame) {
        const std::string* text = platform::jsonString(item);
        if (!text) return std::string("\"frame\" must be an array of strings");
        error.frame.push_back(*text);
    }

    const Json* seq = present(json, "seq");
    if (!seq) return std::string("missing \"seq\"");
    const auto seqValue = platform::jsonInt64(*seq);
    if (!seqValue) return std::string("\"seq\" must be an integer");
    error.seq = *seqValue;

    // Each key is paired with a pointer into the local error, so the assignment below fills that
    // field directly.
    for (auto [key, field] : {std::pair{"plugin", &error.plugin}, std::pair{"file", &error.file}}) {
        const Json* value = present(json, key);
        if (!value) continue;
        const std::string* text = platform::jsonString(*value);
        if (!text) return "\"" + std::string(key) + "\" must be a string";
        *field = *text;
    }
    // A separate loop, because these fields hold integers and one braced list cannot mix the two
    // pair types.
    for (auto [key, field] : {std::pair{"line", &error.line}, std::pair{"column", &error.column}}) {
        const Json* value = present(json, key);
        if (!value) continue;
        const auto number = platform::jsonInt64(*value);
        if (!number) return "\"" + std::string(key) + "\" must be an integer";
        *field = *number;
    }
    return error;
}

}  // namespace orvek::project
