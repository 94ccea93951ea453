// Reading memories back: the ranked full-text search with its any-word fallback, the plain listing, and the
// one row reader that every read of a memory goes through.

#include <algorithm>
#include <string>
#include <vector>

#include "memory/store/fts_query.hpp"
#include "memory/store/memory_store.hpp"
#include "memory/store/read_transaction.hpp"
#include "platform/text.hpp"

namespace orvek::memory {

namespace {

// Puts the separator between parts only: "a" and "b" with " AND " give "a AND b", and an empty
// list gives an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

// NULL stays absent. Text is repaired only when it is not valid UTF-8, so a damaged row can still
// be shown; the stored bytes are left as they are.
std::optional<std::string> MemoryStore::readText(const SQLiteStatement& row, int column) {
    auto text = row.text(column);
    if (text && !platform::isValidUTF8(*text)) *text = platform::repairUTF8(*text);
    return text;
}

namespace {

// The columns a memory row is read with, and their positions: the one place that names them.
enum class EntryColumn {
    // The order must match entryColumnNames, because an enumerator's value is its position in the
    // SELECT list: id is 0, text is 2, originSite is 23.
    id, kind, text, key, scope, spaceID, siteKey, agentID,
    sessionID, tabURL, reason, confidence, pinned, createdAt, updatedAt, lastUsedAt,
    expiresAt, deletedAt, supersedes, originSpaceID, originSpaceName, originProfileID, originProfileName, originSite,
};
// The "m." prefix obliges every statement using these names to alias the memory table as m.
constexpr std::string_view entryColumnNames[] = {
    "m.id",
    "m.kind",
    "m.text",
    "m.key",
    "m.scope",
    "m.space_id",
    "m.site_key",
    "m.agent_id",
    "m.session_id",
    "m.tab_url",
    "m.reason",
    "m.confidence",
    "m.pinned",
    "m.created_at",
    "m.updated_at",
    "m.last_used_at",
    "m.expires_at",
    "m.deleted_at",
    "m.supersedes",
    "m.origin_space_id",
    "m.origin_space_name",
    "m.origin_profile_id",
    "m.origin_profile_name",
    "m.origin_site",
};
// Catches a name or enumerator added on one side only, provided originSite stays last. Two swapped
// names would pass unnoticed.
static_assert(std::size(entryColumnNames) == static_cast<std::size_t>(EntryColumn::originSite) + 1);

int at(EntryColumn column) { return static_cast<int>(column); }

std::string joinedEntryColumns() {
    std::string text;
    for (std::string_view name : entryColumnNames) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Owns the characters that MemoryStore::entryColumns points into. It must stay defined above that
// view, since initialisation within one file follows the order of definition.
const std::string entryColumnList = joinedEntryColumns();

}  // namespace

const std::string_view MemoryStore::entryColumns = entryColumnList;

// Tries the strict form of the query first and the any-word form only if that finds nothing. The
// flag in the result is true only when the any-word form supplied the rows. A query that yields no
// search terms becomes a plain listing under the same filters, pinned memories first.
MemorySearchResult MemoryStore::searchResult(std::string_view query, std::optional<MemoryScope> scope,
                                             const std::optional<std::string>& spaceID,
                                             const std::optional<std::string>& siteKey, std::int64_t limit,
                                             bool includeAllSpaces) {
    // Limits of 0 or -5 become 1 and 1000 becomes 200. SQLite takes a negative LIMIT as no limit
    // at all, so the lower bound matters.
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 200);
    const auto parsed = FTSQuery::forSearch(query);

    const auto held = hold();
    const double time = now(held);

    // Placeholders are bound by position, so each filter with a "?" must push its value in the
    // same step. A memory whose expiry equals the current time already counts as expired.
    std::vector<std::string> filters = {"m.deleted_at IS NULL", "(m.expires_at IS NULL OR m.expires_at > ?)"};
    std::vector<SQLValue> params = {SQLValue::real(time)};
    if (scope) {
        filters.emplace_back("m.scope = ?");
        params.push_back(SQLValue::text(std::string(rawValue(*scope))));
    }
    // A given space wins over includeAllSpaces: the result holds that space's memories and those
    // tied to no space. With no space given, only the latter remain, unless all spaces are asked
    // for.
    if (spaceID) {
        filters.emplace_back("(m.space_id IS NULL OR m.space_id = ?)");
        params.push_back(SQLValue::text(*spaceID));
    } else if (!includeAllSpaces) {
        filters.emplace_back("m.space_id IS NULL");
    }
    // Without a site key nothing is filtered by site, so memories of every site can appear; with
    // one, those tied to no site still match.
    if (siteKey) {
        filters.emplace_back("(m.site_key IS NULL OR m.site_key = ?)");
        params.push_back(SQLValue::text(*siteKey));
    }
    const std::string where = joined(filters, " AND ");

    if (!parsed) {
        params.push_back(SQLValue::integer(clamped));
        const std::string sql = "SELECT " + std::string(entryColumns) + " FROM memory m\nWHERE " + where +
                                "\nORDER BY m.pinned DESC, m.updated_at DESC\nLIMIT ?";
        return MemorySearchResult{fetchAll(held, sql, params), false};
    }

    // bm25 gives better matches smaller numbers, so ascending order puts the best first, and the
    // newer update breaks a tie.
    const std::string sql = "SELECT " + std::string(entryColumns) +
                            " FROM memory_fts\nJOIN memory m ON m.rowid = memory_fts.rowid\nWHERE memory_fts MATCH ? AND " +
                            where + "\nORDER BY bm25(memory_fts), m.updated_at DESC\nLIMIT ?";
    // The MATCH text is the first parameter, the limit the last; the filters' values stand between.
    params.insert(params.begin(), SQLValue::text(parsed->strict()));
    // With a scope and a site key but no space, the values now stand as MATCH text, time, scope,
    // site key, limit.
    params.push_back(SQLValue::integer(clamped));

    // Both attempts share one read transaction, so that the fallback looks at the same state of
    // the database in which the strict form found nothing.
    return inReadTransaction(*db_, [&] {
        auto entries = fetchAll(held, sql, params);
        if (!entries.empty()) return MemorySearchResult{std::move(entries), false};
        const auto anyWord = parsed->anyWord();
        if (!anyWord) return MemorySearchResult{};
        // Only the MATCH text is replaced; the filters and the limit apply to the fallback
        // unchanged.
        params.front() = SQLValue::text(*anyWord);
        entries = fetchAll(held, sql, params);
        // Must be worked out before the move in the next line, which would leave the list empty.
        const bool found = !entries.empty();
        return MemorySearchResult{std::move(entries), found};
    });
}

// Drops the flag, so a caller who needs to tell exact from any-word matches has to use
// searchResult.
std::vector<MemoryEntry> MemoryStore::search(std::string_view query, std::optional<MemoryScope> scope,
                                             const std::optional<std::string>& spaceID,
                                             const std::optional<std::string>& siteKey, std::int64_t limit,
                                             bool includeAllSpaces) {
    return searchResult(query, scope, spaceID, siteKey, limit, includeAllSpaces).entries;
}

// includeDeleted lifts the expiry test as well, so expired memories are listed along with
// forgotten ones. Pinning does not affect the order here.
std::vector<MemoryEntry> MemoryStore::list(std::int64_t limit, bool includeDeleted) {
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 10000);
    const auto held = hold();
    if (includeDeleted) {
        return fetchAll(held,
                        "SELECT " + std::string(entryColumns) + " FROM memory m ORDER BY m.updated_at DESC LIMIT ?",
                        {SQLValue::integer(clamped)});
    }
    return fetchAll(held,
                    "SELECT " + std::string(entryColumns) +
                        " FROM memory m WHERE m.deleted_at IS NULL AND (m.expires_at IS NULL OR m.expires_at > ?) "
                        "ORDER BY m.updated_at DESC LIMIT ?",
                    {SQLValue::real(now(held)), SQLValue::integer(clamped)});
}

// The Held parameter makes the caller show that it holds the store. Rows that cannot be read are
// skipped after LIMIT has been applied, so the result may be shorter than the limit even when more
// rows match.
std::vector<MemoryEntry> MemoryStore::fetchAll(const Held&, std::string_view sql, const std::vector<SQLValue>& params) {
    SQLiteStatement statement(*db_, sql);
    statement.bind(params);
    std::vector<MemoryEntry> entries;
    while (statement.step()) {
        if (auto entry = entryFrom(statement)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// Reads by fixed position, so the statement must select entryColumns first and in order.
std::optional<MemoryEntry> MemoryStore::entryFrom(const SQLiteStatement& row) {
    auto id = readText(row, at(EntryColumn::id));
    const auto kindText = row.text(at(EntryColumn::kind));
    auto text = readText(row, at(EntryColumn::text));
    const auto scopeText = row.text(at(EntryColumn::scope));
    auto agentID = readText(row, at(EntryColumn::agentID));
    const auto createdAt = row.real(at(EntryColumn::createdAt));
    const auto updatedAt = row.real(at(EntryColumn::updatedAt));
    // Without these fields there is no usable memory, so the row is given up; the optional columns
    // below may be NULL.
    if (!id || !kindText || !text || !scopeText || !agentID || !createdAt || !updatedAt) return std::nullopt;
    const auto kind = memoryKindFromRaw(*kindText);
    const auto scope = memoryScopeFromRaw(*scopeText);
    // A kind or scope text unknown to this code also rejects the row, rather than being replaced
    // by a default.
    if (!kind || !scope) return std::nullopt;

    MemoryEntry entry;
    entry.id = std::move(*id);
    entry.kind = *kind;
    entry.text = std::move(*text);
    entry.scope = *scope;
    entry.agentID = std::move(*agentID);
    entry.createdAt = *createdAt;
    entry.updatedAt = *updatedAt;
    entry.key = readText(row, at(EntryColumn::key));
    entry.spaceID = readText(row, at(EntryColumn::spaceID));
    entry.siteKey = readText(row, at(EntryColumn::siteKey));
    entry.sessionID = readText(row, at(EntryColumn::sessionID));
    entry.tabURL = readText(row, at(EntryColumn::tabURL));
    entry.reason = readText(row, at(EntryColumn::reason));
    // NULL falls back to the default confidence, and below to not pinned; any nonzero integer
    // counts as pinned.
    entry.confidence = row.real(at(EntryColumn::confidence)).value_or(defaultConfidence);
    entry.pinned = row.integer(at(EntryColumn::pinned)).value_or(0) != 0;
    entry.lastUsedAt = row.real(at(EntryColumn::lastUsedAt));
    entry.expiresAt = row.real(at(EntryColumn::expiresAt));
    entry.deletedAt = row.real(at(EntryColumn::deletedAt));
    entry.supersedes = readText(row, at(EntryColumn::supersedes));
    // Stored origins go through the trimming constructor: blank texts read as absent.
    const auto origin = [&row](EntryColumn column) { return readText(row, at(column)); };
    // These named values own the texts that the views passed to make point into, so they must
    // outlive that call.
    const auto o1 = origin(EntryColumn::originSpaceID), o2 = origin(EntryColumn::originSpaceName),
               o3 = origin(EntryColumn::originProfileID), o4 = origin(EntryColumn::originProfileName),
               o5 = origin(EntryColumn::originSite);
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    entry.origin = MemoryOrigin::make(view(o1), view(o2), view(o3), view(o4), view(o5));
    return entry;
}

}  // namespace orvek::memory
