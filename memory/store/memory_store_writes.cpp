// Creating and changing memories, and reading the journal of what happened to them. Every change that the
// user may want to see later leaves one row in the journal; a memory's earlier texts survive only there, as
// the detail of its "updated" events, and are wiped when the memory is forgotten, superseded or purged.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "memory/policy/tab_url_sanitizer.hpp"
#include "memory/store/memory_store.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace orvek::memory {

namespace {

// Each public change validates its input, takes the lock, reads the clock once and then calls the
// private helpers inside a write transaction, so a memory row and its journal row carry the same
// time and are stored together. Forgetting and superseding only set deleted_at and leave the row
// in place; purging expired memories is what removes rows. Within one scope, space and site, a new
// memory with a key takes over from the live one holding that key, and restoring respects the
// current holder. Marking memories as used bypasses the journal.
constexpr std::string_view liveKeyHolderSQL =
    "SELECT id FROM memory WHERE key = ? AND scope = ? AND space_id IS ? AND site_key IS ? AND deleted_at IS NULL "
    "ORDER BY updated_at DESC LIMIT 1";
// Only "updated" events hold earlier texts, so other kinds keep their detail, such as the
// successor's id in a "superseded" event. The event row itself stays, with its time and actor.
constexpr std::string_view wipePreviousTextsSQL =
    "UPDATE memory_event SET detail = NULL WHERE memory_id = ? AND kind = 'updated'";
constexpr std::string_view eventColumns = "SELECT id, memory_id, kind, at, actor, detail FROM memory_event";

// Unicode scalars counted the way the table's CHECK(length(text) <= 500) counts them: every byte that does
// not continue a UTF-8 sequence starts one. For well-formed text that is exactly the scalar count, and for
// text that is not, the store's own rule and the database's never disagree.
std::size_t storedLength(std::string_view text) {
    std::size_t count = 0;
    // "é" is stored as the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not,
    // giving 1.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

// --- Validation -----------------------------------------------------------------------------------------

void MemoryStore::validate(std::string_view text) {
    // Trimming serves only this test. The length below is measured on the untrimmed text, which is
    // also what gets stored, so surrounding spaces use up the limit.
    if (platform::trimWhitespace(text).empty()) throw MemoryStoreError::invalidDraft("text is empty");
    if (storedLength(text) > static_cast<std::size_t>(maxTextLength)) throw MemoryStoreError::textTooLong(maxTextLength);
}

void MemoryStore::validate(const MemoryEntryDraft& draft) {
    validate(draft.text);
    // Written so that NaN fails too.
    if (!(draft.confidence >= 0.0 && draft.confidence <= 1.0)) {
        throw MemoryStoreError::invalidDraft("confidence must be between 0 and 1");
    }
    // An empty id is refused like a missing one, since a memory limited to a Space must name it.
    if (draft.scope == MemoryScope::space && (!draft.spaceID || draft.spaceID->empty())) {
        throw MemoryStoreError::invalidDraft("scope 'space' requires a space id");
    }
    if (draft.scope == MemoryScope::site && (!draft.siteKey || draft.siteKey->empty())) {
        throw MemoryStoreError::invalidDraft("scope 'site' requires a site key");
    }
}

// --- Private helpers (the lock held) ----------------------------------------------------------------------

void MemoryStore::appendEvent(const Held&, const std::optional<std::string>& memoryID, std::string_view kind,
                              double at, const std::optional<std::string>& actor,
                              const std::optional<std::string>& detail) {
    // Opens no transaction of its own: callers run it inside theirs, so that the event and the
    // change it describes are stored together. Settings and policy events pass no memory id.
    db_->run("INSERT INTO memory_event(memory_id, kind, at, actor, detail) VALUES (?, ?, ?, ?, ?)",
             {SQLValue::optionalText(memoryID), SQLValue::text(std::string(kind)), SQLValue::real(at), SQLValue::optionalText(actor),
              SQLValue::optionalText(detail)});
}

std::optional<std::string> MemoryStore::liveKeyHolder(const Held&, const std::string& key, MemoryScope scope,
                                                      const std::optional<std::string>& spaceID,
                                                      const std::optional<std::string>& siteKey) {
    // The query compares space and site with IS because NULL = NULL is not true in SQL; with = a
    // memory without a space or site would never match. It does not look at expires_at, so an
    // expired memory still holds its key until it is purged.
    SQLiteStatement statement(*db_, liveKeyHolderSQL);
    statement.bind({SQLValue::text(key), SQLValue::text(std::string(rawValue(scope))), SQLValue::optionalText(spaceID),
                    SQLValue::optionalText(siteKey)});
    while (statement.step()) {
        if (auto id = statement.text(0)) return id;
    }
    return std::nullopt;
}

bool MemoryStore::exists(const Held&, const std::string& id) {
    // Forgotten memories count as existing, which lets forget tell an unknown id from one
    // forgotten earlier.
    SQLiteStatement statement(*db_, "SELECT 1 FROM memory WHERE id = ?");
    statement.bind({SQLValue::text(id)});
    return statement.step();
}

std::optional<MemoryEntry> MemoryStore::fetch(const Held& held, const std::string& id) {
    // There is no filter on deleted_at, so forgotten memories are returned as well. restore
    // depends on this to read the entry it brings back.
    auto entries = fetchAll(held, "SELECT " + std::string(entryColumns) + " FROM memory m WHERE m.id = ?",
                            {SQLValue::text(id)});
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
}

MemoryEntry MemoryStore::insert(const Held& held, const MemoryEntryDraft& draft, double at) {
    const std::string id = platform::makeUUID();
    const MemoryOrigin origin = draft.origin.value_or(MemoryOrigin());
    // An origin without a space id falls back to the draft's own space, so the memory still
    // records where it came from.
    const std::optional<std::string> originSpaceID = origin.spaceID ? origin.spaceID : draft.spaceID;

    // The holder must be looked up before the new row goes in, because afterwards the new row
    // would itself match as a live holder of the key. An empty key counts as no key and supersedes
    // nothing.
    std::optional<std::string> older;
    if (draft.key && !draft.key->empty()) {
        older = liveKeyHolder(held, *draft.key, draft.scope, draft.spaceID, draft.siteKey);
    }

    // Only the sanitizer's result reaches the table, never the URL as given.
    const std::optional<std::string> tabURL = draft.tabURL ? TabURLSanitizer::sanitize(*draft.tabURL) : std::nullopt;
    // last_used_at and deleted_at are literal NULLs in the statement and have no entry in the
    // value list, so the values after created_at and updated_at are shifted against the columns.
    // Keep this in mind when adding a column.
    db_->run(
        "INSERT INTO memory(id, kind, text, key, scope, space_id, site_key, agent_id, session_id, tab_url, reason, "
        "confidence, pinned, created_at, updated_at, last_used_at, expires_at, deleted_at, supersedes, "
        "origin_space_id, origin_space_name, origin_profile_id, origin_profile_name, origin_site) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, NULL, ?, ?, ?, ?, ?, ?)",
        {SQLValue::text(id), SQLValue::text(std::string(rawValue(draft.kind))), SQLValue::text(draft.text),
         SQLValue::optionalText(draft.key), SQLValue::text(std::string(rawValue(draft.scope))), SQLValue::optionalText(draft.spaceID),
         SQLValue::optionalText(draft.siteKey), SQLValue::text(draft.agentID), SQLValue::optionalText(draft.sessionID),
         SQLValue::optionalText(tabURL), SQLValue::optionalText(draft.reason), SQLValue::real(draft.confidence),
         SQLValue::integer(draft.pinned ? 1 : 0), SQLValue::real(at), SQLValue::real(at), SQLValue::optionalReal(draft.expiresAt),
         SQLValue::optionalText(older), SQLValue::optionalText(originSpaceID), SQLValue::optionalText(origin.spaceName),
         SQLValue::optionalText(origin.profileID), SQLValue::optionalText(origin.profileName), SQLValue::optionalText(origin.site)});
    appendEvent(held, id, "added", at, draft.agentID, draft.reason);

    // If A holds the key and B is added, B.supersedes is A, A gets deleted_at, and the journal
    // shows "added" for B, then "superseded" for A with B's id as detail. A's earlier texts are
    // wiped, but its last text stays in its row.
    if (older) {
        db_->run("UPDATE memory SET deleted_at = ?, updated_at = ? WHERE id = ?",
                 {SQLValue::real(at), SQLValue::real(at), SQLValue::text(*older)});
        appendEvent(held, older, "superseded", at, draft.agentID, id);
        db_->run(wipePreviousTextsSQL, {SQLValue::text(*older)});
    }

    // The entry is read back from the table, so the caller gets what was stored, including the
    // sanitized URL and the generated id.
    auto entry = fetch(held, id);
    if (!entry) throw MemoryStoreError::notFound(id);
    return std::move(*entry);
}

void MemoryStore::replaceText(const Held& held, const std::string& id, const std::string& text, double at,
                              const std::optional<std::string>& actor) {
    // The old text has to be read before the update overwrites it, as it becomes the detail of the
    // "updated" event.
    std::optional<std::string> previous;
    {
        SQLiteStatement statement(*db_, "SELECT text FROM memory WHERE id = ? AND deleted_at IS NULL");
        statement.bind({SQLValue::text(id)});
        if (statement.step()) previous = statement.text(0);
    }
    db_->run("UPDATE memory SET text = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
             {SQLValue::text(text), SQLValue::real(at), SQLValue::text(id)});
    // An unknown or forgotten id changes no row and ends here, before an event is written. The
    // count must be read before appendEvent runs its own statement.
    if (db_->changes() != 1) throw MemoryStoreError::notFound(id);
    appendEvent(held, id, "updated", at, actor, previous);
}

std::vector<MemoryEvent> MemoryStore::readEvents(const Held&, std::string_view sql, const std::vector<SQLValue>& params) {
    SQLiteStatement statement(*db_, sql);
    statement.bind(params);
    std::vector<MemoryEvent> events;
    while (statement.step()) {
        MemoryEvent event;
        // Column numbers follow the order in eventColumns. NULL becomes 0 or an empty kind in the
        // plain fields, while memory id, actor and detail keep it as no value.
        event.id = statement.integer(0).value_or(0);
        event.memoryID = readText(statement, 1);
        event.kind = readText(statement, 2).value_or("");
        event.at = statement.real(3).value_or(0.0);
        event.actor = readText(statement, 4);
        event.detail = readText(statement, 5);
        events.push_back(std::move(event));
    }
    return events;
}

// --- Public operations ------------------------------------------------------------------------------------

MemoryEntry MemoryStore::add(const MemoryEntryDraft& draft) {
    validate(draft);
    const auto held = hold();
    // This one time is used for the new row, the superseded one and their events.
    const double at = now(held);
    return inWriteTransaction(held, [&] { return insert(held, draft, at); });
}

std::optional<MemoryEntry> MemoryStore::get(const std::string& id) {
    const auto held = hold();
    return fetch(held, id);
}

void MemoryStore::update(const std::string& id, const std::string& text, const std::optional<std::string>& actor) {
    validate(std::string_view(text));
    const auto held = hold();
    const double at = now(held);
    inWriteTransaction(held, [&] { replaceText(held, id, text, at, actor); });
}

void MemoryStore::forget(const std::string& id, const std::optional<std::string>& actor) {
    const auto held = hold();
    const double at = now(held);
    inWriteTransaction(held, [&] {
        if (!exists(held, id)) throw MemoryStoreError::notFound(id);
        db_->run("UPDATE memory SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                 {SQLValue::real(at), SQLValue::real(at), SQLValue::text(id)});
        // A repeated forget succeeds quietly: the first deletion time stays and no second event is
        // written.
        if (db_->changes() == 0) return;  // forgotten already
        appendEvent(held, id, "forgotten", at, actor, std::nullopt);
        // The memory's current text stays in its row, so restore can bring it back, but its
        // earlier texts are gone for good.
        db_->run(wipePreviousTextsSQL, {SQLValue::text(id)});
    });
}

void MemoryStore::restore(const std::string& id, const std::optional<std::string>& actor) {
    const auto held = hold();
    const double at = now(held);
    inWriteTransaction(held, [&] {
        const auto entry = fetch(held, id);
        if (!entry) throw MemoryStoreError::notFound(id);
        // While a memory was forgotten, another may have taken its key. Restoring it then would
        // leave two live holders, so the call fails and names the current one. A memory that is
        // still live skips this check.
        if (entry->isDeleted() && entry->key && !entry->key->empty()) {
            const auto holder = liveKeyHolder(held, *entry->key, entry->scope, entry->spaceID, entry->siteKey);
            if (holder && *holder != id) throw MemoryStoreError::keyConflict(*entry->key, *holder);
        }
        db_->run("UPDATE memory SET deleted_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL",
                 {SQLValue::real(at), SQLValue::text(id)});
        // Restoring a live memory changes no row, so it leaves no event and raises no error.
        if (db_->changes() == 1) appendEvent(held, id, "restored", at, actor, std::nullopt);
    });
}

void MemoryStore::setPinned(const std::string& id, bool pinned, const std::optional<std::string>& actor) {
    const auto held = hold();
    const double at = now(held);
    inWriteTransaction(held, [&] {
        if (!exists(held, id)) throw MemoryStoreError::notFound(id);
        // updated_at is left alone because the text did not change. An event is written even if
        // the memory already had this pin state.
        db_->run("UPDATE memory SET pinned = ? WHERE id = ?", {SQLValue::integer(pinned ? 1 : 0), SQLValue::text(id)});
        appendEvent(held, id, pinned ? "pinned" : "unpinned", at, actor, std::nullopt);
    });
}

void MemoryStore::touch(const std::string& id) {
    const auto held = hold();
    // An unknown id matches no row and is ignored. No event is written and updated_at stays, since
    // use is not a change.
    db_->run("UPDATE memory SET last_used_at = ? WHERE id = ?", {SQLValue::real(now(held)), SQLValue::text(id)});
}

void MemoryStore::touch(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    const auto held = hold();
    const double at = now(held);
    // All ids get the same time in one transaction; a repeated id is merely written twice with the
    // same value.
    inWriteTransaction(held, [&] {
        for (const auto& id : ids) {
            db_->run("UPDATE memory SET last_used_at = ? WHERE id = ?", {SQLValue::real(at), SQLValue::text(id)});
        }
    });
}

std::int64_t MemoryStore::purgeExpired(const std::optional<std::string>& actor) {
    const auto held = hold();
    const double at = now(held);
    return inWriteTransaction(held, [&] {
        // The ids are collected first, so the query is finished before rows are deleted from the
        // table it reads.
        std::vector<std::string> ids;
        {
            // Expiry alone decides, so pinned and forgotten memories are removed too. A memory
            // expiring at 100 is purged when the time is 100.
            SQLiteStatement statement(*db_, "SELECT id FROM memory WHERE expires_at IS NOT NULL AND expires_at <= ?");
            statement.bind({SQLValue::real(at)});
            while (statement.step()) {
                if (auto id = statement.text(0)) ids.push_back(std::move(*id));
            }
        }
        for (const auto& id : ids) {
            db_->run("DELETE FROM memory WHERE id = ?", {SQLValue::text(id)});
            // Unlike forgetting, this clears the detail of all the memory's events, reasons
            // included. It has to run before the "purged" event is added, or that event's
            // "expired" would be cleared as well.
            db_->run("UPDATE memory_event SET detail = NULL WHERE memory_id = ?", {SQLValue::text(id)});
            appendEvent(held, id, "purged", at, actor, std::string("expired"));
        }
        return static_cast<std::int64_t>(ids.size());
    });
}

std::int64_t MemoryStore::clearPreviousTexts(double before) {
    const auto held = hold();
    // Details that are already NULL are skipped, so the returned count is the number of texts
    // wiped by this call. An event exactly at the given time is kept.
    db_->run("UPDATE memory_event SET detail = NULL WHERE kind = 'updated' AND detail IS NOT NULL AND at < ?",
             {SQLValue::real(before)});
    return db_->changes();
}

std::vector<MemoryEvent> MemoryStore::events(const std::optional<std::string>& memoryID, std::int64_t limit) {
    const auto held = hold();
    // One memory's events come oldest first, so the limit cuts off the newest; the whole journal
    // comes newest first, so it cuts off the oldest. SQLite treats a negative limit as no limit.
    if (memoryID) {
        return readEvents(held, std::string(eventColumns) + " WHERE memory_id = ? ORDER BY id LIMIT ?",
                          {SQLValue::text(*memoryID), SQLValue::integer(limit)});
    }
    return readEvents(held, std::string(eventColumns) + " ORDER BY id DESC LIMIT ?", {SQLValue::integer(limit)});
}

std::vector<MemoryEvent> MemoryStore::eventsAfter(std::int64_t id, std::int64_t limit) {
    const auto held = hold();
    // Passing the last id received fetches the next page. The limit is raised to at least 1, so 0
    // or -1 still returns one event if there is one.
    return readEvents(held, std::string(eventColumns) + " WHERE id > ? ORDER BY id LIMIT ?",
                      {SQLValue::integer(id), SQLValue::integer(std::max<std::int64_t>(limit, 1))});
}

std::int64_t MemoryStore::latestEventID() {
    const auto held = hold();
    // An empty journal gives 0 instead of NULL, a value that eventsAfter accepts as its starting
    // point.
    SQLiteStatement statement(*db_, "SELECT COALESCE(MAX(id), 0) FROM memory_event");
    if (!statement.step()) return 0;
    return statement.integer(0).value_or(0);
}

std::map<std::string, std::set<std::string>> MemoryStore::updateActors() {
    const auto held = hold();
    SQLiteStatement statement(*db_,
                              "SELECT memory_id, actor FROM memory_event WHERE kind = 'updated' AND memory_id IS NOT "
                              "NULL AND actor IS NOT NULL");
    // Wiping earlier texts keeps the event and its actor, so updates whose text was cleared still
    // count here. The set lists an actor once per memory, however many updates it made.
    std::map<std::string, std::set<std::string>> actors;
    while (statement.step()) {
        auto memoryID = statement.text(0);
        auto actor = statement.text(1);
        if (memoryID && actor) actors[std::move(*memoryID)].insert(std::move(*actor));
    }
    return actors;
}

}  // namespace orvek::memory
