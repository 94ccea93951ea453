/*
 * Builds the results of tools and turns them into the reply form of a tool call. A refusal is an
 * ordinary ToolOutcome whose structured object carries the raw text of a MemoryRefusal, and
 * asCallToolResult() renders refusals and other outcomes alike. The raw texts are written once, in
 * rawValue(), and the reverse lookup goes through it.
 */
#include "memory/mcp/tool_outcome.hpp"

#include "memory/mcp/json_tidying.hpp"
#include "platform/json_repair.hpp"

namespace orvek::memory {

namespace {

// memoryRefusalFromRaw() searches this list, so an enumerator missing here would have a raw text
// that cannot be read back.
constexpr MemoryRefusal allRefusals[] = {MemoryRefusal::secretDetected, MemoryRefusal::siteOptedOut,
                                         MemoryRefusal::restrictedSite, MemoryRefusal::readOnly,
                                         MemoryRefusal::tooLong,        MemoryRefusal::writesOff,
                                         MemoryRefusal::readsOff};

}  // namespace

std::string_view rawValue(MemoryRefusal refusal) {
    switch (refusal) {
        case MemoryRefusal::secretDetected:
            return "secret_detected";
        case MemoryRefusal::siteOptedOut:
            return "site_opted_out";
        case MemoryRefusal::restrictedSite:
            return "restricted_site";
        case MemoryRefusal::readOnly:
            return "read_only";
        case MemoryRefusal::tooLong:
            return "too_long";
        case MemoryRefusal::writesOff:
            return "writes_off";
        case MemoryRefusal::readsOff:
            return "reads_off";
    }
    return "";
}

std::optional<MemoryRefusal> memoryRefusalFromRaw(std::string_view raw) {
    for (MemoryRefusal refusal : allRefusals) {
        if (rawValue(refusal) == raw) return refusal;
    }
    return std::nullopt;
}

ToolOutcome ToolOutcome::refused(MemoryRefusal reason, std::string_view detail, const Json& extra) {
    ToolOutcome outcome;
    outcome.isError = true;
    outcome.structured = {{"refused", rawValue(reason)}, {"detail", detail}};
    // An extra that is not an object adds nothing. The copy runs after the two fixed members are
    // set, which is why an extra {"detail": "x"} replaces the detail argument.
    if (extra.is_object()) {
        for (const auto& [name, value] : extra.items()) outcome.structured[name] = value;
    }
    return outcome;
}

Json ToolOutcome::asCallToolResult() const {
    Json payload = tidyDoubles(structured);
    std::optional<std::string> text = orvek::platform::writeJSON(payload);
    if (!text) {
        // Text read back from the database may hold bytes that are not UTF-8 (another process writes the
        // same file): such text is shown with replacement characters rather than losing the whole result.
        Json repaired = orvek::platform::repairedTexts(payload);
        // Payload and text are replaced together, so both forms of the result show the same
        // repaired content. If this write fails too, text stays empty and "{}" is sent.
        if (auto repairedText = orvek::platform::writeJSON(repaired)) {
            payload = std::move(repaired);
            text = std::move(repairedText);
        }
    }
    return {
        {"content", Json::array({{{"type", "text"}, {"text", text ? *text : std::string("{}")}}})},
        {"structuredContent", std::move(payload)},
        {"isError", isError},
    };
}

}  // namespace orvek::memory
