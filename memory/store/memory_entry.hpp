#pragma once
// The memory records: what a memory says (MemoryKind), where it applies (MemoryScope), a stored memory
// (MemoryEntry) and a request to store one (MemoryEntryDraft). Plain values; the store validates them.
// Times are seconds since 1970 (UTC) with a fraction.

#include <optional>
#include <string>
#include <string_view>

#include "memory/store/memory_origin.hpp"
#include "memory/store/record_json.hpp"

namespace orvek::memory {

enum class MemoryKind { fact, preference, siteNote, taskContext };
enum class MemoryScope { global, space, site };

inline constexpr MemoryKind allMemoryKinds[] = {MemoryKind::fact, MemoryKind::preference, MemoryKind::siteNote,
                                                MemoryKind::taskContext};
inline constexpr MemoryScope allMemoryScopes[] = {MemoryScope::global, MemoryScope::space, MemoryScope::site};

// "fact", "preference", "site-note", "task-context": the JSON and database form.
std::string_view rawValue(MemoryKind kind);
// "global", "space", "site".
std::string_view rawValue(MemoryScope scope);
// Exactly the raw texts; a different letter case or spelling gives none.
std::optional<MemoryKind> memoryKindFromRaw(std::string_view raw);
std::optional<MemoryScope> memoryScopeFromRaw(std::string_view raw);

// The confidence of a memory that states none: the schema's column default, the tool's default and what a
// missing or null value reads as.
inline constexpr double defaultConfidence = 0.7;

// One stored memory, as read back from the database. JSON keys are snake_case.
struct MemoryEntry {
    // The JSON keys, one per field, in field order.
    enum class CodingKeys {
        id, kind, text, key, scope, spaceID, siteKey, agentID, sessionID, tabURL, reason, confidence, pinned,
        createdAt, updatedAt, lastUsedAt, expiresAt, deletedAt, supersedes, origin,
    };

    std::string id;
    MemoryKind kind = MemoryKind::fact;
    std::string text;
    std::optional<std::string> key;
    MemoryScope scope = MemoryScope::global;
    std::optional<std::string> spaceID;
    std::optional<std::string> siteKey;
    std::string agentID;
    std::optional<std::string> sessionID;
    std::optional<std::string> tabURL;
    std::optional<std::string> reason;
    double confidence = defaultConfidence;
    bool pinned = false;
    double createdAt = 0;
    double updatedAt = 0;
    std::optional<double> lastUsedAt;
    std::optional<double> expiresAt;
    std::optional<double> deletedAt;
    std::optional<std::string> supersedes;  // the id of the memory this one replaced
    MemoryOrigin origin;

    // Forgotten (soft-deleted).
    bool isDeleted() const { return deletedAt.has_value(); }
    // An expiry at or before `date` counts as expired.
    bool isExpired(double date) const { return expiresAt.has_value() && *expiresAt <= date; }

    // Absent optional fields are left out; confidence, pinned and origin are always written.
    Json toJSON(JSONDateForm dates) const;
    // Missing or null confidence, pinned and origin read as defaultConfidence, false and the empty origin.
    static Decoded<MemoryEntry> fromJSON(const Json& json, JSONDateForm dates);

    bool operator==(const MemoryEntry&) const = default;
};

inline constexpr MemoryEntry::CodingKeys allMemoryEntryCodingKeys[] = {
    MemoryEntry::CodingKeys::id,         MemoryEntry::CodingKeys::kind,       MemoryEntry::CodingKeys::text,
    MemoryEntry::CodingKeys::key,        MemoryEntry::CodingKeys::scope,      MemoryEntry::CodingKeys::spaceID,
    MemoryEntry::CodingKeys::siteKey,    MemoryEntry::CodingKeys::agentID,    MemoryEntry::CodingKeys::sessionID,
    MemoryEntry::CodingKeys::tabURL,     MemoryEntry::CodingKeys::reason,     MemoryEntry::CodingKeys::confidence,
    MemoryEntry::CodingKeys::pinned,     MemoryEntry::CodingKeys::createdAt,  MemoryEntry::CodingKeys::updatedAt,
    MemoryEntry::CodingKeys::lastUsedAt, MemoryEntry::CodingKeys::expiresAt,  MemoryEntry::CodingKeys::deletedAt,
    MemoryEntry::CodingKeys::supersedes, MemoryEntry::CodingKeys::origin,
};
// "id", "kind", ..., "space_id", "site_key", "agent_id", ..., "origin".
std::string_view rawValue(MemoryEntry::CodingKeys key);
// Exactly the key texts; any other text gives none.
std::optional<MemoryEntry::CodingKeys> memoryEntryCodingKeyFromRaw(std::string_view raw);

// What a caller asks the store to save. JSON keys are the camelCase field names.
struct MemoryEntryDraft {
    MemoryKind kind = MemoryKind::fact;
    std::string text;
    MemoryScope scope = MemoryScope::global;
    std::optional<std::string> spaceID;
    std::optional<std::string> siteKey;
    std::optional<std::string> key;
    std::string agentID;
    std::optional<std::string> sessionID;
    std::optional<std::string> tabURL;
    std::optional<std::string> reason;
    double confidence = defaultConfidence;
    bool pinned = false;
    std::optional<double> expiresAt;
    std::optional<MemoryOrigin> origin;

    Json toJSON(JSONDateForm dates) const;
    // Every non-optional field is required, confidence and pinned included; a missing origin stays absent.
    static Decoded<MemoryEntryDraft> fromJSON(const Json& json, JSONDateForm dates);

    bool operator==(const MemoryEntryDraft&) const = default;
};

}  // namespace orvek::memory
