// The consent queue: writes an agent made while the user wants to be asked first. A queued write keeps its
// draft frozen as staged (stored as JSON with dates as seconds since 1970) and is tested again, against the
// settings, site policies and target as they stand, when the user approves it.

#include <cmath>
#include <variant>

#include "memory/policy/restricted_categories.hpp"
#include "memory/policy/tab_url_sanitizer.hpp"
#include "memory/store/memory_store.hpp"
#include "memory/store/site_key.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace orvek::memory {

namespace {

constexpr std::string_view pendingColumns = "SELECT id, operation, target_id, draft, created_at FROM memory_pending";
constexpr std::string_view insertEventSQL =
    "INSERT INTO memory_event(memory_id, kind, at, actor, detail) VALUES (?, ?, ?, ?, ?)";

std::optional<std::string> repaired(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::repairUTF8(*text);
}

// The draft as the queue stores it: keys sorted, dates as seconds since 1970, texts made valid UTF-8.
std::string encodeDraft(const MemoryEntryDraft& draft) {
    MemoryEntryDraft clean = draft;
    clean.text = platform::repairUTF8(clean.text);
    clean.agentID = platform::repairUTF8(clean.agentID);
    for (auto* field : {&clean.spaceID, &clean.siteKey, &clean.key, &clean.sessionID, &clean.tabURL, &clean.reason}) {
        *field = repaired(*field);
    }
    if (clean.origin) {
        auto& o = *clean.origin;
        for (auto* field : {&o.spaceID, &o.spaceName, &o.profileID, &o.profileName, &o.site}) *field = repaired(*field);
    }
    auto text = platform::writeJSON(clean.toJSON(JSONDateForm::secondsSince1970));
    // Only a number JSON cannot carry (an infinite expiry, say) is left to fail here.
    if (!text) throw MemoryStoreError::invalidDraft("the draft cannot be written as JSON");
    return *text;
}

std::optional<MemoryEntryDraft> decodeDraft(const std::string& text) {
    auto json = platform::parseJSON(text);
    if (!json) return std::nullopt;
    auto draft = MemoryEntryDraft::fromJSON(*json, JSONDateForm::secondsSince1970);
    if (!draft) return std::nullopt;
    return std::move(draft.value());
}

}  // namespace

PendingMemoryWrite MemoryStore::stage(const MemoryEntryDraft& draft, PendingMemoryWrite::Operation operation,
                                      const std::optional<std::string>& targetID) {
    validate(draft);
    MemoryEntryDraft cleaned = draft;
    if (cleaned.tabURL) cleaned.tabURL = TabURLSanitizer::sanitize(*cleaned.tabURL);

    const auto held = hold();
    PendingMemoryWrite pending;
    pending.id = platform::makeUUID();
    pending.operation = operation;
    pending.targetID = targetID;
    pending.draft = cleaned;
    pending.createdAt = now(held);
    const std::string draftJSON = encodeDraft(cleaned);

    inWriteTransaction(held, [&] {
        if (operation == PendingMemoryWrite::Operation::update) {
            const std::string target = targetID.value_or("");
            const auto memory = fetch(held, target);
            if (!memory || memory->isDeleted()) throw MemoryStoreError::notFound(target);
        }
        db_->run("INSERT INTO memory_pending(id, operation, target_id, draft, agent_id, created_at) VALUES (?, ?, ?, ?, "
                 "?, ?)",
                 {SQLValue::text(pending.id), SQLValue::text(std::string(rawValue(operation))),
                  SQLValue::optionalText(targetID), SQLValue::text(draftJSON), SQLValue::text(cleaned.agentID),
                  SQLValue::real(pending.createdAt)});
        db_->run(insertEventSQL, {SQLValue::optionalText(targetID), SQLValue::text("staged"),
                                  SQLValue::real(pending.createdAt), SQLValue::text(cleaned.agentID),
                                  SQLValue::text(pending.id)});
    });
    return pending;
}

std::vector<PendingMemoryWrite> MemoryStore::fetchPending(const Held&, std::string_view sql,
                                                          const std::vector<SQLValue>& params) {
    std::vector<PendingMemoryWrite> writes;
    SQLiteStatement statement(*db_, sql);
    statement.bind(params);
    while (statement.step()) {
        // A row this store cannot read (written by another version, or damaged) is passed over, so that one
        // bad row never hides the rest of the queue.
        auto id = statement.text(0);
        auto operationText = statement.text(1);
        auto draftText = statement.text(3);
        auto createdAt = statement.real(4);
        if (!id || !operationText || !draftText || !createdAt) continue;
        auto operation = pendingOperationFromRaw(*operationText);
        if (!operation) continue;
        auto draft = decodeDraft(*draftText);
        if (!draft) continue;
        PendingMemoryWrite pending;
        pending.id = std::move(*id);
        pending.operation = *operation;
        pending.targetID = statement.text(2);
        pending.draft = std::move(*draft);
        pending.createdAt = *createdAt;
        writes.push_back(std::move(pending));
    }
    return writes;
}

std::vector<PendingMemoryWrite> MemoryStore::pendingWrites() {
    const auto held = hold();
    return fetchPending(held, std::string(pendingColumns) + " ORDER BY created_at, rowid", {});
}

std::optional<MemoryStoreError::DropReason> MemoryStore::reasonToDrop(const Held& held,
                                                                      const PendingMemoryWrite& pending) {
    using Reason = MemoryStoreError::DropReason;
    const MemoryEntryDraft& draft = pending.draft;

    if (readSettings(held).writeMode == MemoryWriteMode::off) return Reason::writesOff;

    if (pending.operation == PendingMemoryWrite::Operation::update) {
        const auto target = fetch(held, pending.targetID.value_or(""));
        if (!target || target->isDeleted()) return Reason::targetGone;
    }

    for (const auto* text : {&draft.tabURL, &draft.siteKey}) {
        if (*text && RestrictedCategories::isRestrictedURLString(**text)) return Reason::restrictedSite;
    }

    const std::optional<std::string> tabSiteKey = draft.tabURL ? SiteKey::normalize(*draft.tabURL) : std::nullopt;
    for (const auto* key : {&draft.siteKey, &tabSiteKey}) {
        // The policy lookup normalises the key again and allows a text that makes no key.
        if (*key && !readMayRemember(held, **key)) return Reason::siteOptedOut;
    }
    return std::nullopt;
}

MemoryEntry MemoryStore::approvePending(const std::string& id, const std::optional<std::string>& actor) {
    const auto held = hold();
    const double at = now(held);

    // The transaction commits a drop (the row leaves the queue, "declined" is journalled) and only then is
    // the reason thrown; every other failure rolls the whole approval back.
    std::variant<MemoryEntry, MemoryStoreError::DropReason> result = inWriteTransaction(held, [&] {
        auto rows = fetchPending(held, std::string(pendingColumns) + " WHERE id = ?", {SQLValue::text(id)});
        if (rows.empty()) throw MemoryStoreError::notFound(id);
        const PendingMemoryWrite& pending = rows.front();
        db_->run("DELETE FROM memory_pending WHERE id = ?", {SQLValue::text(id)});

        if (auto reason = reasonToDrop(held, pending)) {
            db_->run(insertEventSQL, {SQLValue::optionalText(pending.targetID), SQLValue::text("declined"),
                                      SQLValue::real(at), SQLValue::optionalText(actor), SQLValue::text(id)});
            return std::variant<MemoryEntry, MemoryStoreError::DropReason>(*reason);
        }

        MemoryEntry stored;
        if (pending.operation == PendingMemoryWrite::Operation::update) {
            const std::string target = pending.targetID.value_or("");
            // Only the text changes; the draft's other fields were copied from the target when it was staged.
            replaceText(held, target, pending.draft.text, at, pending.draft.agentID);
            auto updated = fetch(held, target);
            if (!updated) throw MemoryStoreError::notFound(target);
            stored = std::move(*updated);
        } else {
            stored = insert(held, pending.draft, at);
        }
        db_->run(insertEventSQL, {SQLValue::text(stored.id), SQLValue::text("approved"), SQLValue::real(at),
                                  SQLValue::optionalText(actor), SQLValue::text(id)});
        return std::variant<MemoryEntry, MemoryStoreError::DropReason>(std::move(stored));
    });

    if (auto* reason = std::get_if<MemoryStoreError::DropReason>(&result)) {
        throw MemoryStoreError::pendingDropped(*reason);
    }
    return std::get<MemoryEntry>(std::move(result));
}

void MemoryStore::declinePending(const std::string& id, const std::optional<std::string>& actor) {
    const auto held = hold();
    inWriteTransaction(held, [&] {
        db_->run("DELETE FROM memory_pending WHERE id = ?", {SQLValue::text(id)});
        if (db_->changes() != 1) throw MemoryStoreError::notFound(id);
        db_->run(insertEventSQL, {SQLValue::null(), SQLValue::text("declined"), SQLValue::real(now(held)),
                                  SQLValue::optionalText(actor), SQLValue::text(id)});
    });
}

}  // namespace orvek::memory
