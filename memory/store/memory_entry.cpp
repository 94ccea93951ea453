#include "memory/store/memory_entry.hpp"

namespace orvek::memory {

namespace {

void putText(Json& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[std::string(key)] = *value;
}

void putDate(Json& object, std::string_view key, const std::optional<double>& value, JSONDateForm dates) {
    if (value) object[std::string(key)] = detail::dateJSON(*value, dates);
}

// A nested origin, its failures named under the member's key.
MemoryOrigin readOrigin(const detail::JSONFields& fields, std::string_view key) {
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

std::string_view rawValue(MemoryEntry::CodingKeys key) {
    using K = MemoryEntry::CodingKeys;
    switch (key) {
        case K::id:
            return "id";
        case K::kind:
            return "kind";
        case K::text:
            return "text";
        case K::key:
            return "key";
        case K::scope:
            return "scope";
        case K::spaceID:
            return "space_id";
        case K::siteKey:
            return "site_key";
        case K::agentID:
            return "agent_id";
        case K::sessionID:
            return "session_id";
        case K::tabURL:
            return "tab_url";
        case K::reason:
            return "reason";
        case K::confidence:
            return "confidence";
        case K::pinned:
            return "pinned";
        case K::createdAt:
            return "created_at";
        case K::updatedAt:
            return "updated_at";
        case K::lastUsedAt:
            return "last_used_at";
        case K::expiresAt:
            return "expires_at";
        case K::deletedAt:
            return "deleted_at";
        case K::supersedes:
            return "supersedes";
        case K::origin:
            return "origin";
    }
    return "id";
}

std::optional<MemoryEntry::CodingKeys> memoryEntryCodingKeyFromRaw(std::string_view raw) {
    for (MemoryEntry::CodingKeys key : allMemoryEntryCodingKeys) {
        if (rawValue(key) == raw) return key;
    }
    return std::nullopt;
}

Json MemoryEntry::toJSON(JSONDateForm dates) const {
    using K = CodingKeys;
    auto name = [](K key) { return std::string(rawValue(key)); };
    Json object = Json::object();
    object[name(K::id)] = id;
    object[name(K::kind)] = std::string(rawValue(kind));
    object[name(K::text)] = text;
    putText(object, name(K::key), key);
    object[name(K::scope)] = std::string(rawValue(scope));
    putText(object, name(K::spaceID), spaceID);
    putText(object, name(K::siteKey), siteKey);
    object[name(K::agentID)] = agentID;
    putText(object, name(K::sessionID), sessionID);
    putText(object, name(K::tabURL), tabURL);
    putText(object, name(K::reason), reason);
    object[name(K::confidence)] = confidence;
    object[name(K::pinned)] = pinned;
    object[name(K::createdAt)] = detail::dateJSON(createdAt, dates);
    object[name(K::updatedAt)] = detail::dateJSON(updatedAt, dates);
    putDate(object, name(K::lastUsedAt), lastUsedAt, dates);
    putDate(object, name(K::expiresAt), expiresAt, dates);
    putDate(object, name(K::deletedAt), deletedAt, dates);
    putText(object, name(K::supersedes), supersedes);
    object[name(K::origin)] = origin.toJSON();
    return object;
}

Decoded<MemoryEntry> MemoryEntry::fromJSON(const Json& json, JSONDateForm dates) {
    using K = CodingKeys;
    return detail::decodeWith<MemoryEntry>([&] {
        detail::JSONFields fields(json, dates);
        MemoryEntry entry;
        entry.id = fields.requiredText(rawValue(K::id));
        entry.kind = fields.requiredEnum<MemoryKind>(rawValue(K::kind), memoryKindFromRaw);
        entry.text = fields.requiredText(rawValue(K::text));
        entry.key = fields.optionalText(rawValue(K::key));
        entry.scope = fields.requiredEnum<MemoryScope>(rawValue(K::scope), memoryScopeFromRaw);
        entry.spaceID = fields.optionalText(rawValue(K::spaceID));
        entry.siteKey = fields.optionalText(rawValue(K::siteKey));
        entry.agentID = fields.requiredText(rawValue(K::agentID));
        entry.sessionID = fields.optionalText(rawValue(K::sessionID));
        entry.tabURL = fields.optionalText(rawValue(K::tabURL));
        entry.reason = fields.optionalText(rawValue(K::reason));
        entry.confidence = fields.optionalNumber(rawValue(K::confidence)).value_or(defaultConfidence);
        entry.pinned = fields.optionalBool(rawValue(K::pinned)).value_or(false);
        entry.createdAt = fields.requiredDate(rawValue(K::createdAt));
        entry.updatedAt = fields.requiredDate(rawValue(K::updatedAt));
        entry.lastUsedAt = fields.optionalDate(rawValue(K::lastUsedAt));
        entry.expiresAt = fields.optionalDate(rawValue(K::expiresAt));
        entry.deletedAt = fields.optionalDate(rawValue(K::deletedAt));
        entry.supersedes = fields.optionalText(rawValue(K::supersedes));
        entry.origin = readOrigin(fields, rawValue(K::origin));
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
