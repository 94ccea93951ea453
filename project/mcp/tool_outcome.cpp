/*
 * Builds the tool result JSON in one helper that takes the structured content by value, so each
 * overload decides whether it is copied or moved.
 */
#include "project/mcp/tool_outcome.hpp"

namespace orvek::project {

namespace {

platform::Json render(platform::Json structured, bool isError, const std::optional<std::string>& text) {
    // Has to come before `structured` is moved from below; a text that is present but empty is
    // still used.
    std::string shown = text ? *text : platform::writeJSON(structured).value_or("{}");
    platform::Json result = platform::Json::object();
    result["content"] = platform::Json::array({platform::Json{{"type", "text"}, {"text", std::move(shown)}}});
    result["structuredContent"] = std::move(structured);
    result["isError"] = isError;
    return result;
}

}  // namespace

platform::Json ToolOutcome::asCallToolResult() const& { return render(structured, isError, text); }

platform::Json ToolOutcome::asCallToolResult() && { return render(std::move(structured), isError, text); }

}  // namespace orvek::project
