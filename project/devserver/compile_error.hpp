#pragma once
// One compile error found in a dev server's output, as the host app shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace orvek::project {

struct CompileError {
    std::string message;                 // cleaned and masked, at most 1000 characters
    std::optional<std::string> plugin;   // the tool or plugin that reported it
    std::optional<std::string> file;     // relative to the project folder
    std::optional<std::int64_t> line;    // only set together with file
    std::optional<std::int64_t> column;  // only set together with file
    std::vector<std::string> frame;      // code-frame lines, at most 12, masked
    std::int64_t seq = 0;                // seq of the log line that opened the block

    CompileError() = default;
    CompileError(std::string message, std::optional<std::string> plugin, std::optional<std::string> file,
                 std::optional<std::int64_t> line, std::optional<std::int64_t> column,
                 std::vector<std::string> frame, std::int64_t seq);

    // "file", "file:line" or "file:line:column"; absent without a file.
    std::optional<std::string> location() const;

    // Keys "message", "plugin", "file", "line", "column", "frame", "seq"; absent fields are left out.
    platform::Json toJSON() const;
    // "message", "frame" and "seq" are required; the other keys may be missing or null. A missing or
    // mistyped key gives the reason instead of a value.
    static std::variant<CompileError, std::string> fromJSON(const platform::Json& json);

    bool operator==(const CompileError&) const = default;
};

}  // namespace orvek::project
