#include "project/mcp/tool_outcome.hpp"

namespace orvek::project {

platform::Json ToolOutcome::asCallToolResult() const {
    std::string shown;
    if (text) {
        shown = *text;
    } else {
        shown = platform::writeJSON(structured).value_or("{}");
    }
    platform::Json result = platform::Json::object();
    result["content"] = platform::Json::array({platform::Json{{"type", "text"}, {"text", std::move(shown)}}});
    result["structuredContent"] = structured;
    result["isError"] = isError;
    return result;
}

}  // namespace orvek::project
