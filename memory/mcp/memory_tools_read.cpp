// The reading tools (memory_search, memory_sites) and the JSON shapes every memory-returning tool shares:
// the memory object and the `current` object.

#include <vector>

#include "memory/mcp/memory_mcp_server.hpp"
#include "memory/store/memory_store.hpp"
#include "memory/store/site_key.hpp"
#include "platform/json_repair.hpp"
#include "platform/log.hpp"

namespace orvek::memory {

namespace json = orvek::platform;

// Reads the Spaces once into two id-to-name maps, so describing a whole list of memories needs no
// store query per memory. If the read fails both maps stay empty, and the origin text is made
// without names.
MemoryMCPServer::OriginNames::OriginNames(MemoryStore& store) {
    std::vector<MemorySpaceInfo> known;
    try {
        known = store.spaces();
    } catch (...) {
        orvek::platform::logCaughtFailure("reading the Spaces for memory origins");
        return;  // no names beats no answer
    }
    for (const MemorySpaceInfo& space : known) {
        // A repeated id keeps the name read last, which matters for profiles, since several Spaces
        // can share one. A profile enters the map only when both its id and its name are known.
        spaces[space.spaceID] = space.spaceName;
        if (space.profileID && space.profileName) profiles[*space.profileID] = *space.profileName;
    }
}

// Combines what the memory itself holds with two members that depend on the session: `from` puts
// its origin into words and `fits` compares that origin with the current Space. They are added
// after the round trip because they are not part of the entry.
Json MemoryMCPServer::json(const MemoryEntry& entry, const std::optional<MemorySpaceInfo>& current,
                           const OriginNames& names) {
    // Written and read back, as any client would see it: a value that cannot make that trip (a date outside
    // what the writer can write, say) is null rather than half an object.
    Json object;
    try {
        auto text = json::writeJSON(json::repairedTexts(entry.toJSON(JSONDateForm::iso8601)));
        // An empty result gives null without a log line, while an exception is logged with the
        // memory's id. Either way the caller still gets a value to put in its list, so one
        // unwritable memory does not cost the others.
        if (!text) return nullptr;
        auto parsed = json::parseJSON(*text);
        if (!parsed || !parsed->is_object()) return nullptr;
        object = std::move(*parsed);
    } catch (...) {
        orvek::platform::logCaughtFailure("writing memory " + entry.id);
        return nullptr;
    }
    // Makes a name resolver over one of the maps. It holds the map by reference, so it must not
    // outlive `names`; here it is used up within the describe call.
    auto lookup = [](const std::map<std::string, std::string>& map) {
        return [&map](const std::string& id) -> std::optional<std::string> {
            auto found = map.find(id);
            if (found == map.end()) return std::nullopt;
            return found->second;
        };
    };
    object["from"] = MemoryOriginText::describe(entry.origin, lookup(names.spaces), lookup(names.profiles));
    object["fits"] = rawValue(originFit(entry.origin, current));
    return object;
}

// There are two shapes: without a Space only `text` is present, while with one all five members
// are, and a missing profile id or name is an explicit null.
Json MemoryMCPServer::currentJSON(const std::optional<MemorySpaceInfo>& current) {
    if (!current) return {{"text", noSpaceSentence}};
    return {
        {"space_id", current->spaceID},
        {"space", current->spaceName},
        {"profile_id", current->profileID ? Json(*current->profileID) : Json(nullptr)},
        {"profile", current->profileName ? Json(*current->profileName) : Json(nullptr)},
        {"text", currentSentence(*current)},
    };
}

ToolOutcome MemoryMCPServer::search(const ToolArguments& arguments) {
    MemoryStore& store = openStore();
    const MemorySettings settings = readSettings(store);
    // Checked before the arguments are read, so with reading turned off even a malformed call gets
    // the refusal and not an input error.
    if (!settings.agentsCanRead) return ToolOutcome::refused(MemoryRefusal::readsOff, readsOffDetail);

    const std::string query = arguments.string("query").value_or("");
    const std::optional<MemoryScope> scope =
        arguments.enumValue<MemoryScope>("scope", allMemoryScopes, [](MemoryScope s) { return rawValue(s); });
    std::optional<std::string> siteKey;
    if (auto site = arguments.string("site")) {
        siteKey = SiteKey::normalize(*site);
        // Dropping an unusable site would silently widen the search to every site, so it is an
        // error instead.
        if (!siteKey) throw ToolInputError("site '" + *site + "' is not a host");
    }
    std::int64_t limit = arguments.int_("limit").value_or(10);
    // A missing limit is 10, 0 or -5 becomes 1, and 200 becomes 50.
    limit = std::clamp<std::int64_t>(limit, 1, 50);

    const MemorySearchResult found =
        store.searchResult(query, scope, configuration_.spaceID, siteKey, limit, /*includeAllSpaces=*/false);

    // A fallback answer matched only some words, and a read-only session must leave no trace: neither marks
    // the memories as used.
    if (!found.matchedSomeWordsOnly && !configuration_.readOnly && !found.entries.empty()) {
        std::vector<std::string> ids;
        ids.reserve(found.entries.size());
        for (const MemoryEntry& entry : found.entries) ids.push_back(entry.id);
        try {
            store.touch(ids);
        } catch (...) {
            // Marking is a courtesy; the search still answers.
            orvek::platform::logCaughtFailure("marking the found memories as used");
        }
    }

    // Looked up once, so that every `fits` and the `current` object in this answer refer to the
    // same Space.
    const std::optional<MemorySpaceInfo> current = currentSpace();
    const OriginNames names(store);
    Json results = Json::array();
    // A memory that could not be written still takes its place as null, which keeps `count` equal
    // to the length of `results`.
    for (const MemoryEntry& entry : found.entries) results.push_back(json(entry, current, names));
    return {{{"query", query},
             {"count", found.entries.size()},
             {"fallback", found.matchedSomeWordsOnly},
             {"current", currentJSON(current)},
             {"results", std::move(results)}},
            false};
}

ToolOutcome MemoryMCPServer::sites() {
    MemoryStore& store = openStore();
    const MemorySettings settings = readSettings(store);
    if (!settings.agentsCanRead) return ToolOutcome::refused(MemoryRefusal::readsOff, readsOffDetail);

    Json rows = Json::array();
    for (const SitePolicy& policy : store.sites()) {
        // Starts as null and is replaced only after a successful round trip, so a policy that
        // cannot be written keeps its row.
        Json row = nullptr;
        if (auto text = json::writeJSON(json::repairedTexts(policy.toJSON()))) {
            if (auto parsed = json::parseJSON(*text); parsed && parsed->is_object()) row = std::move(*parsed);
        }
        rows.push_back(std::move(row));
    }
    return {{{"sites", std::move(rows)}}, false};
}

}  // namespace orvek::memory
