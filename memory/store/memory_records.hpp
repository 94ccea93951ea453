#pragma once
// The store's other records: a row of the sites list (SitePolicy), an entry of the journal (MemoryEvent),
// the user's memory settings (MemoryWriteMode, MemorySettings) and a write that waits for the user's
// consent (PendingMemoryWrite). Plain values that check nothing about their contents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/store/memory_entry.hpp"
#include "memory/store/record_json.hpp"

namespace orvek::memory {

// JSON keys "site_key", "may_remember", "memory_count", all required.
struct SitePolicy {
    std::string siteKey;
    bool mayRemember = true;  // false when the user asked that nothing be remembered for the site
    std::int64_t memoryCount = 0;

    Json toJSON() const;
    static Decoded<SitePolicy> fromJSON(const Json& json);
    bool operator==(const SitePolicy&) const = default;
};

// One entry of the journal. JSON keys are snake_case; `kind` is a plain text ("added", "forgotten", ...).
struct MemoryEvent {
    std::int64_t id = 0;  // the row number in the journal, growing with each entry
    std::optional<std::string> memoryID;
    std::string kind;
    double at = 0;
    std::optional<std::string> actor;
    std::optional<std::string> detail;

    Json toJSON(JSONDateForm dates) const;
    static Decoded<MemoryEvent> fromJSON(const Json& json, JSONDateForm dates);
    bool operator==(const MemoryEvent&) const = default;
};

// How agent writes are handled, as the user chose.
enum class MemoryWriteMode { saveAndNotify, askFirst, off };
inline constexpr MemoryWriteMode allMemoryWriteModes[] = {MemoryWriteMode::saveAndNotify, MemoryWriteMode::askFirst,
                                                          MemoryWriteMode::off};
std::string_view rawValue(MemoryWriteMode mode);  // "save-and-notify", "ask-first", "off"
std::optional<MemoryWriteMode> memoryWriteModeFromRaw(std::string_view raw);

// The user's memory settings. JSON keys are the camelCase field names.
struct MemorySettings {
    std::optional<MemoryWriteMode> writeMode;  // absent: the user has not chosen
    bool agentsCanRead = true;
    std::optional<std::int64_t> defaultExpiryDays;      // absent: no expiry
    std::optional<std::int64_t> taskContextExpiryDays;  // the same for task-context memories

    // The day count that applies to a new memory of the kind; no fallback between the two counts.
    std::optional<std::int64_t> defaultExpiry(MemoryKind kind) const {
        return kind == MemoryKind::taskContext ? taskContextExpiryDays : defaultExpiryDays;
    }

    Json toJSON() const;
    static Decoded<MemorySettings> fromJSON(const Json& json);
    bool operator==(const MemorySettings&) const = default;
};

// A write that waits for the user's consent. JSON keys are the camelCase field names; the draft is a
// nested object with the draft's own keys.
struct PendingMemoryWrite {
    enum class Operation { add, update };

    std::string id;
    Operation operation = Operation::add;
    std::optional<std::string> targetID;  // the memory an update replaces the text of
    MemoryEntryDraft draft;
    double createdAt = 0;

    Json toJSON(JSONDateForm dates) const;
    static Decoded<PendingMemoryWrite> fromJSON(const Json& json, JSONDateForm dates);
    bool operator==(const PendingMemoryWrite&) const = default;
};

std::string_view rawValue(PendingMemoryWrite::Operation operation);  // "add", "update"
std::optional<PendingMemoryWrite::Operation> pendingOperationFromRaw(std::string_view raw);

}  // namespace orvek::memory
