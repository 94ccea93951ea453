#include "memory/store/memory_entry.hpp"

namespace orvek::memory {

namespace {

void putText(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

void putDate(Json& object, const char* key, const std::optional<double>& value, JSONDateForm dates) {
    if (value) object[key] = detail::dateJSON(*value, dates);
}

// A nested origin, its failures named under the member's key.
MemoryOrigin readOrigin(const detail::JSONFields& fields, const char* key) {
    const Json* member = fields.present(key);
    if (member == nullptr) return MemoryOrigin();
    auto origin = MemoryOrigin::fromJSON(*member);
    if (!origin) {
        const auto& error = origin.error();
        throw detail::DecodeFailure{fields.keyPath(key) + (error.key.empty() ? "" : "." + error.key), error.message};
    }
    return origin.value();
}

}  // namespace

std::string_view rawValue(MemoryKind kind) {
    switch (kind) {
        case MemoryKind::fact:
            return "fact";
        case MemoryKind::preference:
            return "preference";
        case MemoryKind::siteNote:
            return "site-note";
        case MemoryKind::taskContext:
            return "task-context";
    }
    return "fact";
}

std::string_view rawValue(MemoryScope scope) {
    switch (scope) {
        case MemoryScope::global:
            return "global";
        case MemoryScope::space:
            return "space";
        case MemoryScope::site:
            return "site";
    }
    return "global";
}

std::optional<MemoryKind> memoryKindFromRaw(std::string_view raw) {
    for (MemoryKind kind : allMemoryKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::optional<MemoryScope> memoryScopeFromRaw(std::string_view raw) {
    for (MemoryScope scope : allMemoryScopes) {
        if (rawValue(scope) == raw) return scope;
    }
    return std::nullopt;
}

Json MemoryEntry::toJSON(JSONDateForm dates) const {
    Json object = Json::object();
    object["id"] = id;
    object["kind"] = std::string(rawValue(kind));
    object["text"] = text;
    putText(object, "key", key);
    object["scope"] = std::string(rawValue(scope));
    putText(object, "space_id", spaceID);
    putText(object, "site_key", siteKey);
    object["agent_id"] = agentID;
    putText(object, "session_id", sessionID);
    putText(object, "tab_url", tabURL);
    putText(object, "reason", reason);
    object["confidence"] = confidence;
    object["pinned"] = pinned;
    object["created_at"] = detail::dateJSON(createdAt, dates);
    object["updated_at"] = detail::dateJSON(updatedAt, dates);
    putDate(object, "last_used_at", lastUsedAt, dates);
    putDate(object, "expires_at", expiresAt, dates);
    putDate(object, "deleted_at", deletedAt, dates);
    putText(object, "supersedes", supersedes);
    object["origin"] = origin.toJSON();
    return object;
}

Decoded<MemoryEntry> MemoryEntry::fromJSON(const Json& json, JSONDateForm dates) {
    return detail::decodeWith<MemoryEntry>([&] {
        detail::JSONFields fields(json, dates);
        MemoryEntry entry;
        entry.id = fields.requiredText("id");
        entry.kind = fields.requiredEnum<MemoryKind>("kind", memoryKindFromRaw);
        entry.text = fields.requiredText("text");
        entry.key = fields.optionalText("key");
        entry.scope = fields.requiredEnum<MemoryScope>("scope", memoryScopeFromRaw);
        entry.spaceID = fields.optionalText("space_id");
        entry.siteKey = fields.optionalText("site_key");
        entry.agentID = fields.requiredText("agent_id");
        entry.sessionID = fields.optionalText("session_id");
        entry.tabURL = fields.optionalText("tab_url");
        entry.reason = fields.optionalText("reason");
        entry.confidence = fields.optionalNumber("confidence").value_or(0.7);
        entry.pinned = fields.optionalBool("pinned").value_or(false);
        entry.createdAt = fields.requiredDate("created_at");
        entry.updatedAt = fields.requiredDate("updated_at");
        entry.lastUsedAt = fields.optionalDate("last_used_at");
        entry.expiresAt = fields.optionalDate("expires_at");
        entry.deletedAt = fields.optionalDate("deleted_at");
        entry.supersedes = fields.optionalText("supersedes");
        entry.origin = readOrigin(fields, "origin");
        return entry;
    });
}

Json MemoryEntryDraft::toJSON(JSONDateForm dates) const {
    Json object = Json::object();
    object["kind"] = std::string(rawValue(kind));
    object["text"] = text;
    object["scope"] = std::string(rawValue(scope));
    putText(object, "spaceID", spaceID);
    putText(object, "siteKey", siteKey);
    putText(object, "key", key);
    object["agentID"] = agentID;
    putText(object, "sessionID", sessionID);
    putText(object, "tabURL", tabURL);
    putText(object, "reason", reason);
    object["confidence"] = confidence;
    object["pinned"] = pinned;
    putDate(object, "expiresAt", expiresAt, dates);
    if (origin) object["origin"] = origin->toJSON();
    return object;
}

Decoded<MemoryEntryDraft> MemoryEntryDraft::fromJSON(const Json& json, JSONDateForm dates) {
    return detail::decodeWith<MemoryEntryDraft>([&] {
        detail::JSONFields fields(json, dates);
        MemoryEntryDraft draft;
        draft.kind = fields.requiredEnum<MemoryKind>("kind", memoryKindFromRaw);
        draft.text = fields.requiredText("text");
        draft.scope = fields.requiredEnum<MemoryScope>("scope", memoryScopeFromRaw);
        draft.spaceID = fields.optionalText("spaceID");
        draft.siteKey = fields.optionalText("siteKey");
        draft.key = fields.optionalText("key");
        draft.agentID = fields.requiredText("agentID");
        draft.sessionID = fields.optionalText("sessionID");
        draft.tabURL = fields.optionalText("tabURL");
        draft.reason = fields.optionalText("reason");
        draft.confidence = fields.requiredNumber("confidence");
        draft.pinned = fields.requiredBool("pinned");
        draft.expiresAt = fields.optionalDate("expiresAt");
        if (fields.present("origin") != nullptr) draft.origin = readOrigin(fields, "origin");
        return draft;
    });
}

}  // namespace orvek::memory
