// The user's memory settings, the per-site policy, the mirror of the browser's Spaces with their prompt
// sites, and the one-time backfill that completes old memories' provenance from that mirror.

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "memory/store/memory_store.hpp"
#include "memory/store/read_transaction.hpp"
#include "memory/store/site_key.hpp"
#include "platform/numbers.hpp"

namespace orvek::memory {

namespace {

// Settings, site policies and prompt sites are stored as rows whose absence means "not set", so
// readers fall back to a default and clearing a value deletes its row. Public methods take the
// lock with hold() and pass the result to the read helpers, which rely on their caller holding it.
// Changes to settings and site policies write their journal event in the same write transaction as
// the rows; changes to Spaces and prompt sites leave no event. The settings table also carries the
// marker that makes the origin backfill run once, so code that rewrites the table must keep that
// row.
constexpr std::string_view spaceColumnsSQL = "SELECT space_id, space_name, profile_id, profile_name FROM memory_space";
constexpr std::string_view backfillMarker = "origins_backfilled";

// A whole number of days as stored: an optional sign, then decimal digits only, within 64 bits. Anything
// else, and any count below one day, reads as no value.
std::optional<std::int64_t> dayCount(std::string_view text) {
    // A negative count, or one beyond 64 bits, is no count of days either.
    const std::optional<std::int64_t> count = platform::parseWholeNumber(text);
    // "30" gives 30, while "0" and "-5" parse as numbers but fail this test and come back as no
    // value.
    if (!count || *count < 1) return std::nullopt;
    return count;
}

}  // namespace

// --- Settings ---------------------------------------------------------------------------------------------

MemorySettings MemoryStore::readSettings(const Held&) {
    // The transparent comparator lets the lookup below search by string_view without building a
    // string for each key.
    std::map<std::string, std::string, std::less<>> rows;
    SQLiteStatement statement(*db_, "SELECT key, value FROM memory_setting");
    while (statement.step()) {
        auto key = statement.text(0);
        auto value = statement.text(1);
        // A row with a NULL key or value is skipped, so it reads the same as a missing row.
        if (key && value) rows.insert_or_assign(std::move(*key), std::move(*value));
    }
    // Returns a pointer into rows, or null when the key is absent. The pointers stay valid because
    // rows is not changed after this point.
    const auto value = [&rows](std::string_view key) -> const std::string* {
        const auto found = rows.find(key);
        return found == rows.end() ? nullptr : &found->second;
    };

    // Fields without a stored row keep the defaults that MemorySettings gives them.
    MemorySettings settings;
    if (const auto* mode = value("write_mode")) settings.writeMode = memoryWriteModeFromRaw(*mode);
    // Only the exact text "0" turns reading off; any other stored text turns it on.
    if (const auto* canRead = value("agents_can_read")) settings.agentsCanRead = *canRead != "0";
    // A saved expiry of 0 is stored as "0" but reads back as no expiry, because dayCount rejects
    // counts below one.
    if (const auto* days = value("default_expiry_days")) settings.defaultExpiryDays = dayCount(*days);
    if (const auto* days = value("task_context_expiry_days")) settings.taskContextExpiryDays = dayCount(*days);
    return settings;
}

MemorySettings MemoryStore::settings() {
    const auto held = hold();
    return readSettings(held);
}

void MemoryStore::saveSettings(const MemorySettings& settings, const std::optional<std::string>& actor) {
    const auto held = hold();
    // An empty optional marks a row to delete. Agent reading is a plain yes or no, so it always
    // has a row, written as the "1" or "0" that readSettings expects.
    const std::pair<std::string_view, std::optional<std::string>> pairs[] = {
        {"write_mode", settings.writeMode ? std::optional<std::string>(rawValue(*settings.writeMode)) : std::nullopt},
        {"agents_can_read", settings.agentsCanRead ? "1" : "0"},
        {"default_expiry_days",
         settings.defaultExpiryDays ? std::optional(std::to_string(*settings.defaultExpiryDays)) : std::nullopt},
        {"task_context_expiry_days",
         settings.taskContextExpiryDays ? std::optional(std::to_string(*settings.taskContextExpiryDays)) : std::nullopt},
    };
    // Keys are written one by one and the table is never cleared, because the backfill marker
    // lives in it too. Losing that marker would let backfillOrigins run again.
    inWriteTransaction(held, [&] {
        std::string detail;
        for (const auto& [key, value] : pairs) {
            if (value) {
                db_->run("INSERT INTO memory_setting(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
                         "excluded.value",
                         {SQLValue::text(std::string(key)), SQLValue::text(*value)});
            } else {
                db_->run("DELETE FROM memory_setting WHERE key = ?", {SQLValue::text(std::string(key))});
            }
            if (!detail.empty()) detail += ' ';
            // The journal detail lists every setting, changed or not, with "-" for an unset one,
            // for example "write_mode=- agents_can_read=1 default_expiry_days=30
            // task_context_expiry_days=-".
            detail.append(key).append("=").append(value ? *value : "-");
        }
        // The event belongs to no single memory, hence the empty memory id.
        appendEvent(held, std::nullopt, "settings", now(held), actor, detail);
    });
}

// --- Site policy ------------------------------------------------------------------------------------------

bool MemoryStore::readMayRemember(const Held&, std::string_view siteKey) {
    // The key goes through the same normalization as in setSitePolicy; without it, a policy saved
    // under one spelling of a host would not be found under another.
    const auto key = SiteKey::normalize(siteKey);
    // Remembering is the default: a key that is no host, a site without a row and a NULL flag all
    // give true. Only a stored 0 forbids it.
    if (!key) return true;
    SQLiteStatement statement(*db_, "SELECT may_remember FROM site_policy WHERE site_key = ?");
    statement.bind({SQLValue::text(*key)});
    if (!statement.step()) return true;
    const auto value = statement.integer(0);
    return !value || *value != 0;
}

bool MemoryStore::mayRemember(std::string_view siteKey) {
    const auto held = hold();
    return readMayRemember(held, siteKey);
}

void MemoryStore::setSitePolicy(std::string_view siteKey, bool mayRemember, const std::optional<std::string>& actor) {
    const auto key = SiteKey::normalize(siteKey);
    // Reading tolerates a key that cannot be normalized, but writing refuses it, before the lock
    // is taken, since no lookup could ever find such a policy.
    if (!key) throw MemoryStoreError::invalidDraft("site key '" + std::string(siteKey) + "' is not a host");
    const auto held = hold();
    inWriteTransaction(held, [&] {
        db_->run("INSERT INTO site_policy(site_key, may_remember) VALUES (?, ?) ON CONFLICT(site_key) DO UPDATE SET "
                 "may_remember = excluded.may_remember",
                 {SQLValue::text(*key), SQLValue::integer(mayRemember ? 1 : 0)});
        // The journal records the normalized key, so the event names the same site as the stored
        // row.
        appendEvent(held, std::nullopt, "policy", now(held), actor,
                    *key + " may_remember=" + (mayRemember ? "1" : "0"));
    });
}

std::vector<SitePolicy> MemoryStore::sites() {
    const auto held = hold();
    // Both statements read one snapshot, so a count never pairs with a policy from another moment.
    auto bySite = inReadTransaction(*db_, [&] {
        // Two passes fill this map: first the stored policies with a count of 0, then the memory
        // counts. With a policy of 0 for a.com and three live memories there, plus two on b.com
        // without a policy, the result is a.com forbidden with 3 and b.com allowed with 2.
        std::map<std::string, SitePolicy> bySite;
        {
            SQLiteStatement statement(*db_, "SELECT site_key, may_remember FROM site_policy");
            while (statement.step()) {
                auto key = statement.text(0);
                if (!key) continue;
                const auto value = statement.integer(1);
                // The key is copied into the policy here because the next line moves it into the
                // map.
                SitePolicy policy{*key, !value || *value != 0, 0};
                bySite.insert_or_assign(std::move(*key), std::move(policy));
            }
        }
        // Forgotten and expired memories are left out of the count. A memory whose expiry equals
        // the current time is already excluded, which matches the limit purgeExpired uses.
        SQLiteStatement statement(*db_,
                                  "SELECT site_key, COUNT(*) FROM memory WHERE deleted_at IS NULL AND (expires_at IS "
                                  "NULL OR expires_at > ?) AND site_key IS NOT NULL GROUP BY site_key");
        statement.bind({SQLValue::real(now(held))});
        while (statement.step()) {
            auto key = statement.text(0);
            if (!key) continue;
            const std::int64_t count = statement.integer(1).value_or(0);
            if (const auto found = bySite.find(*key); found != bySite.end()) {
                found->second.memoryCount = count;
            } else {
                // A site known only from its memories gets the same default as in readMayRemember:
                // remembering is allowed.
                SitePolicy policy{*key, true, count};
                bySite.emplace(std::move(*key), std::move(policy));
            }
        }
        return bySite;
    });
    std::vector<SitePolicy> sites;
    sites.reserve(bySite.size());
    for (auto& [key, policy] : bySite) sites.push_back(std::move(policy));  // the map keeps byte order
    return sites;
}

// --- Spaces -----------------------------------------------------------------------------------------------

std::vector<MemorySpaceInfo> MemoryStore::readSpaceRows(SQLiteStatement& statement) {
    // Columns are read by position, so statements passed in must select id, name, profile id and
    // profile name in the order of spaceColumnsSQL. Rows lacking an id or a name are dropped;
    // missing profile fields stay empty.
    std::vector<MemorySpaceInfo> spaces;
    while (statement.step()) {
        auto spaceID = statement.text(0);
        auto spaceName = statement.text(1);
        if (!spaceID || !spaceName) continue;
        spaces.push_back(MemorySpaceInfo{std::move(*spaceID), std::move(*spaceName), statement.text(2), statement.text(3)});
    }
    return spaces;
}

std::vector<MemorySpaceInfo> MemoryStore::spaces() {
    const auto held = hold();
    SQLiteStatement statement(*db_, spaceColumnsSQL);
    auto spaces = readSpaceRows(statement);
    // Names compare byte by byte, so "Zed" comes before "apple". The id breaks ties, which keeps
    // Spaces with equal names in a stable order.
    std::sort(spaces.begin(), spaces.end(), [](const MemorySpaceInfo& a, const MemorySpaceInfo& b) {
        return std::tie(a.spaceName, a.spaceID) < std::tie(b.spaceName, b.spaceID);
    });
    return spaces;
}

std::optional<MemorySpaceInfo> MemoryStore::space(const std::string& id) {
    const auto held = hold();
    SQLiteStatement statement(*db_, std::string(spaceColumnsSQL) + " WHERE space_id = ?");
    statement.bind({SQLValue::text(id)});
    auto spaces = readSpaceRows(statement);
    // A row with this id but a NULL name was dropped by readSpaceRows, so it also counts as not
    // found.
    if (spaces.empty()) return std::nullopt;
    return std::move(spaces.front());
}

void MemoryStore::syncSpaces(const std::vector<MemorySpaceInfo>& spaces) {
    const auto held = hold();
    std::map<std::string, MemorySpaceInfo> wanted;
    // If the list repeats an id, its last entry wins, so at most one row per id is written.
    for (const auto& space : spaces) wanted.insert_or_assign(space.spaceID, space);

    std::vector<MemorySpaceInfo> current;
    {
        SQLiteStatement statement(*db_, spaceColumnsSQL);
        current = readSpaceRows(statement);
    }
    // Compared as sets, so the host app's order does not matter and an unchanged list writes nothing.
    const auto order = [](const MemorySpaceInfo& a, const MemorySpaceInfo& b) {
        return std::tie(a.spaceID, a.spaceName, a.profileID, a.profileName) <
               std::tie(b.spaceID, b.spaceName, b.profileID, b.profileName);
    };
    // Both lists must be in the same order for the == below, which compares element by element.
    // Sorting on all four fields also brings identical rows together, as std::unique needs.
    std::sort(current.begin(), current.end(), order);
    current.erase(std::unique(current.begin(), current.end()), current.end());
    std::vector<MemorySpaceInfo> target;
    target.reserve(wanted.size());
    for (const auto& [id, space] : wanted) target.push_back(space);
    std::sort(target.begin(), target.end(), order);
    if (current == target) return;

    // The mirror is replaced as a whole, so Spaces missing from the list disappear and an empty
    // list empties it. Deleting and inserting in one transaction keeps other readers from seeing a
    // half-filled table.
    inWriteTransaction(held, [&] {
        db_->run("DELETE FROM memory_space");
        for (const auto& space : target) {
            db_->run("INSERT INTO memory_space(space_id, space_name, profile_id, profile_name) VALUES (?, ?, ?, ?)",
                     {SQLValue::text(space.spaceID), SQLValue::text(space.spaceName), SQLValue::optionalText(space.profileID),
                      SQLValue::optionalText(space.profileName)});
        }
    });
}

std::optional<std::string> MemoryStore::promptSite(const std::string& spaceID) {
    const auto held = hold();
    SQLiteStatement statement(*db_, "SELECT site FROM memory_space_site WHERE space_id = ?");
    statement.bind({SQLValue::text(spaceID)});
    if (!statement.step()) return std::nullopt;
    return readText(statement, 0);
}

void MemoryStore::setPromptSite(const std::optional<std::string>& site, const std::string& spaceID) {
    const auto held = hold();
    // An empty string is treated like no site: the row is deleted, so promptSite returns nothing
    // rather than an empty text.
    if (site && !site->empty()) {
        db_->run("INSERT INTO memory_space_site(space_id, site, updated_at) VALUES (?, ?, ?) ON CONFLICT(space_id) DO "
                 "UPDATE SET site = excluded.site, updated_at = excluded.updated_at",
                 {SQLValue::text(spaceID), SQLValue::text(*site), SQLValue::real(now(held))});
    } else {
        db_->run("DELETE FROM memory_space_site WHERE space_id = ?", {SQLValue::text(spaceID)});
    }
}

std::int64_t MemoryStore::backfillOrigins(const std::vector<MemorySpaceInfo>& spaces) {
    const auto held = hold();
    // The marker check, the updates and the new marker share one transaction, so the marker cannot
    // be stored without the updates it stands for.
    return inWriteTransaction(held, [&]() -> std::int64_t {
        {
            SQLiteStatement statement(*db_, "SELECT value FROM memory_setting WHERE key = ?");
            statement.bind({SQLValue::text(std::string(backfillMarker))});
            // Any value other than NULL means the backfill has been done, and 0 is returned
            // without touching a memory.
            if (statement.step() && !statement.isNull(0)) return 0;
        }
        std::int64_t completed = 0;
        for (const auto& space : spaces) {
            // Names come from the list passed in, not from memory_space. Only memories lacking
            // both the space name and the profile id are filled, so recorded origins stay as they
            // are. If an id repeats, its first entry wins, because the rows then have a name and
            // no longer match.
            db_->run("UPDATE memory SET origin_space_name = ?, origin_profile_id = ?, origin_profile_name = ? WHERE "
                     "origin_space_id = ? AND origin_space_name IS NULL AND origin_profile_id IS NULL",
                     {SQLValue::text(space.spaceName), SQLValue::optionalText(space.profileID), SQLValue::optionalText(space.profileName),
                      SQLValue::text(space.spaceID)});
            // changes() reports on the latest statement only, so it has to be added up before the
            // next update runs.
            completed += db_->changes();
        }
        // The marker is set even when nothing was completed, so a call with an empty list also
        // uses up the single run.
        db_->run("INSERT INTO memory_setting(key, value) VALUES (?, '1') ON CONFLICT(key) DO NOTHING",
                 {SQLValue::text(std::string(backfillMarker))});
        return completed;
    });
}

}  // namespace orvek::memory
