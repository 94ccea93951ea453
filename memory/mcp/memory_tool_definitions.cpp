// What tools/list answers: the five memory tools with their schemas and hints. The schemas are advertised,
// not enforced; each tool checks its own arguments.

#include "memory/mcp/memory_mcp_server.hpp"

namespace orvek::memory {

namespace {

// The call sites fill this by position, so {true, false, true, false} means read-only, not
// destructive, idempotent, closed world. Reordering the fields would still compile and would
// silently change what each tool advertises.
struct Hints {
    bool readOnly;
    bool destructive;
    bool idempotent;
    bool openWorld;
};

// Assembles one tool entry in the shape MCP clients expect. The title goes in twice, at the top
// level and inside the annotations, so that both places agree from one argument.
Json definition(std::string_view name, std::string_view title, std::string_view description, Json properties,
                std::optional<Json> required, Hints hints) {
    Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    // Without a list the "required" member is left out altogether, not written as null or as an
    // empty array.
    if (required) schema["required"] = std::move(*required);
    return {
        {"name", name},
        {"title", title},
        {"description", description},
        {"inputSchema", std::move(schema)},
        {"annotations",
         {{"title", title},
          {"readOnlyHint", hints.readOnly},
          {"destructiveHint", hints.destructive},
          {"idempotentHint", hints.idempotent},
          {"openWorldHint", hints.openWorld}}},
    };
}

// Starting from an explicit array keeps a single text, as in {"id"}, a one-element array in the
// schema.
Json stringList(std::initializer_list<std::string_view> texts) {
    Json list = Json::array();
    for (std::string_view text : texts) list.push_back(text);
    return list;
}

// The values come from allMemoryScopes through rawValue, the same pair that search and add use to
// parse the argument, so a new scope in that list is advertised and accepted together.
Json scopeProperty() {
    Json values = Json::array();
    for (MemoryScope scope : allMemoryScopes) values.push_back(rawValue(scope));
    return {{"type", "string"},
            {"enum", std::move(values)},
            {"description", "global: true everywhere; space: the current browser Space; site: one website."}};
}

// Builds the whole list in one pass. Each property object is moved into its tool, so it is spent
// afterwards and cannot be reused for a second tool; the scope property, which two tools need, is
// therefore built afresh by a call each time.
Json buildDefinitions() {
    Json kinds = Json::array();
    for (MemoryKind kind : allMemoryKinds) kinds.push_back(rawValue(kind));

    // The limit's 1, 50 and 10 repeat literals in MemoryMCPServer::search and have to be changed
    // in both places. There they act as a clamp: a request for 200 gets at most 50 results, not an
    // error.
    Json searchProperties = {
        {"query",
         {{"type", "string"},
          {"description",
           "Words or \"quoted phrases\" to match; put OR between alternatives (pnpm OR npm OR yarn). Empty lists "
           "the newest memories."}}},
        {"scope", scopeProperty()},
        {"site",
         {{"type", "string"},
          {"description", "Restrict to memories about this host (e.g. github.com) plus site-independent ones."}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10}}},
    };
    // The default confidence is the constant that add falls back to, so the two stay in step; a
    // value outside 0 to 1 is an input error there, not clamped. The expiry shows no default
    // because add takes it from the user's settings, according to the kind of memory.
    Json addProperties = {
        {"kind", {{"type", "string"}, {"enum", std::move(kinds)}}},
        {"text", {{"type", "string"}, {"maxLength", 500}, {"description", "One clear sentence. Never credentials."}}},
        {"scope", scopeProperty()},
        {"site",
         {{"type", "string"},
          {"description", "Host the memory is about (required for scope=site unless tab_url is given)."}}},
        {"key",
         {{"type", "string"},
          {"description", "Stable identifier for upserts, e.g. \"editor\" or \"github.username\"."}}},
        {"reason", {{"type", "string"}, {"description", "Why this is worth remembering (shown to the user)."}}},
        {"tab_url", {{"type", "string"}, {"description", "URL of the page this came from, for provenance."}}},
        {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}, {"default", defaultConfidence}}},
        {"expires_in_days",
         {{"type", "integer"},
          {"minimum", 1},
          {"description", "Optional expiry; use for task-context that goes stale."}}},
    };
    // Only the text can be replaced. Kind, scope, site and key stay out of the schema, since
    // update takes them from the existing memory when it has to stage a change.
    Json updateProperties = {
        {"id", {{"type", "string"}}},
        {"text", {{"type", "string"}, {"maxLength", 500}}},
    };
    Json forgetProperties = {{"id", {{"type", "string"}}}};

    Json tools = Json::array();
    tools.push_back(definition(
        "memory_search", "Search memory",
        "Full-text search over the text and key of what the user has let agents remember. Every word must match; "
        "if no memory has them all, memories matching any of the words are returned instead and the result has "
        "\"fallback\": true, meaning each one matched only some words. Results are ranked by relevance (FTS5 "
        "bm25); an empty query lists the newest memories. Only memories visible in the current Space are "
        "returned. Each result says where it was made (`from`, `origin`) and whether that fits this session "
        "(`fits`); `current` names this session's Space and profile.",
        std::move(searchProperties), stringList({"query"}), {true, false, true, false}));
    // Only the arguments needed in every case are listed as required. That scope "site" also needs
    // `site` or `tab_url` depends on another argument's value, so it is told in the description
    // and checked in add.
    tools.push_back(definition(
        "memory_add", "Remember",
        "Store one durable fact, preference, site note or task context about the user (max 500 characters). "
        "Pass `key` to upsert: a later call with the same key and scope replaces the earlier memory. Refuses "
        "secrets, opted-out sites and sensitive sites with {\"refused\": <reason>}.",
        std::move(addProperties), stringList({"kind", "text", "scope"}), {false, false, false, false}));
    // Hinted idempotent: sending the same text for the same id again leaves the memory with that
    // same text.
    tools.push_back(definition("memory_update", "Update a memory", "Replace the text of an existing memory by id.",
                               std::move(updateProperties), stringList({"id", "text"}), {false, false, true, false}));
    // The one tool hinted as destructive, although the user can undo it, which lets a client that
    // heeds the hint ask before calling.
    tools.push_back(definition("memory_forget", "Forget",
                               "Forget a memory by id. The user can restore it from the Memory panel.",
                               std::move(forgetProperties), stringList({"id"}), {false, true, true, false}));
    // The tool takes no arguments. An explicit empty object keeps "properties" an object in the
    // schema, where a default Json value would be null.
    tools.push_back(definition("memory_sites", "Sites with memories",
                               "List sites that have memories or a remember/never-remember policy, with memory "
                               "counts.",
                               Json::object(), std::nullopt, {true, false, true, false}));
    return tools;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// Initialisation of a function-local static is thread-safe, and the list does not change
// afterwards.
const Json& MemoryMCPServer::toolDefinitions() {
    static const Json definitions = buildDefinitions();
    return definitions;
}

}  // namespace orvek::memory
