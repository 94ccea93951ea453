// The memory records and their JSON forms: what a minimal object reads as, what is written back, and which
// key a bad object is refused for.

#include "memory/store/memory_records.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/json.hpp"

namespace orvek::memory {
namespace {

using platform::parseJSON;
using platform::writeJSON;

// A failed parse is recorded with EXPECT, since ASSERT cannot return from a function with a
// result. The test then goes on with a null Json, so one bad literal shows up as a named failure
// and not as a crash.
Json parsed(std::string_view text) {
    auto json = parseJSON(text);
    EXPECT_TRUE(json.has_value()) << text;
    return json.value_or(Json());
}

// The fallback is no valid JSON, so a value that cannot be encoded fails the text comparison with
// a visible reason. Tests that compare this text exactly expect the member names in alphabetical
// order.
std::string written(const Json& json) { return writeJSON(json).value_or("<unencodable>"); }

// Dates stand here as plain numbers, so the object reads with JSONDateForm::secondsSince1970. None
// of the members with a default (confidence, pinned, origin) and no optional text is present;
// tests add those one at a time.
const std::string minimalEntry =
    R"({"id":"m1","kind":"fact","text":"likes tea","scope":"global","agent_id":"a","created_at":10,"updated_at":20})";

// The object with one member replaced or added (a JSON text), or removed ("-").
Json withMember(const std::string& object, const std::string& key, const std::string& valueJSON) {
    Json json = parsed(object);
    if (valueJSON == "-") {
        // "-" by itself is not valid JSON, so it cannot be confused with a value that a test wants
        // to set.
        json.erase(key);
    } else {
        // The value is parsed first, so text needs its own quotes: 7 sets a number, "\"7\"" would
        // set a string, and null stays present as a null member.
        json[key] = parsed(valueJSON);
    }
    return json;
}

// Gives text and not a Json, so the caller parses it again and the changed object passes through
// the writer and the parser on its way to fromJSON.
std::string entryWith(const std::string& key, const std::string& valueJSON) {
    return written(withMember(minimalEntry, key, valueJSON));
}

TEST(MemoryEntryJSONTest, MinimalObjectReadsWithDefaultsAndWritesThemBack) {
    // An explicit null must read just like an absent member for these four keys. The required ones
    // behave differently: a null id or kind is refused further down.
    for (const std::string& text : {minimalEntry, entryWith("confidence", "null"), entryWith("pinned", "null"),
                                    entryWith("origin", "null"), entryWith("key", "null")}) {
        auto entry = MemoryEntry::fromJSON(parsed(text), JSONDateForm::secondsSince1970);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // record that was read.
        ASSERT_TRUE(entry.ok()) << text << ": " << entry.error().key;
        EXPECT_EQ(entry->confidence, 0.7);
        EXPECT_FALSE(entry->pinned);
        EXPECT_EQ(entry->origin, MemoryOrigin());
        EXPECT_FALSE(entry->key || entry->spaceID || entry->siteKey || entry->sessionID || entry->tabURL ||
                     entry->reason || entry->lastUsedAt || entry->expiresAt || entry->deletedAt || entry->supersedes);
        // Compared as Json values, so the order of members plays no part. The defaults are written
        // out, the empty origin as {}, while unset optional fields are left out and not written as
        // null.
        EXPECT_EQ(entry->toJSON(JSONDateForm::secondsSince1970),
                  parsed(R"({"agent_id":"a","confidence":0.7,"created_at":10,"id":"m1","kind":"fact","origin":{},)"
                         R"("pinned":false,"scope":"global","text":"likes tea","updated_at":20})"));
    }
}

// Fills every field so that none can be lost unnoticed. The five dates all differ, so swapping two
// of them in the reader or the writer would break the final equality.
TEST(MemoryEntryJSONTest, EveryFieldRoundTripsInBothDateForms) {
    MemoryEntry entry;
    entry.id = "m2";
    entry.kind = MemoryKind::siteNote;
    entry.text = "checkout button is at the bottom";
    entry.key = "shop.layout";
    entry.scope = MemoryScope::site;
    entry.spaceID = "space-1";
    entry.siteKey = "example.com";
    entry.agentID = "agent";
    entry.sessionID = "s";
    entry.tabURL = "https://example.com/a";
    entry.reason = "seen twice";
    entry.confidence = 0.25;
    entry.pinned = true;
    entry.createdAt = 1'700'000'000;
    entry.updatedAt = 1'700'000'100;
    entry.lastUsedAt = 1'700'000'200;
    entry.expiresAt = 1'800'000'000;
    entry.deletedAt = 1'700'000'300;
    entry.supersedes = "m1";
    entry.origin = MemoryOrigin::make("space-1", "Work", "p1", "Personal", "example.com");

    for (JSONDateForm form : {JSONDateForm::iso8601, JSONDateForm::secondsSince1970}) {
        const Json json = entry.toJSON(form);
        // Unset optional fields are not written, so the written names equal the full list of
        // coding keys only when each key has a field that is set above. A new coding key makes
        // this fail until the entry here sets its field too.
        std::set<std::string> keys;
        for (const auto& member : json.items()) keys.insert(member.key());
        std::set<std::string> codingKeys;
        for (auto key : allMemoryEntryCodingKeys) codingKeys.insert(std::string(rawValue(key)));
        EXPECT_EQ(keys, codingKeys);

        // Goes through text and back, not just through Json values, so number formatting and
        // escaping take part in the round trip.
        auto back = MemoryEntry::fromJSON(parsed(written(json)), form);
        ASSERT_TRUE(back.ok()) << back.error().key;
        EXPECT_EQ(back.value(), entry);
    }
    // 1,700,000,000 seconds are 19,675 whole days, which end on 2023-11-14, plus 80,000 seconds,
    // which is 22:13:20.
    EXPECT_EQ(entry.toJSON(JSONDateForm::iso8601)["created_at"], "2023-11-14T22:13:20Z");
    // An instant past the years ISO 8601 text can carry is written as seconds, and reads back.
    MemoryEntry far = entry;
    // 1e15 seconds is about 31.7 million years. The ISO reader therefore has to accept a number
    // where it normally finds text.
    far.expiresAt = 1e15;
    auto farBack = MemoryEntry::fromJSON(far.toJSON(JSONDateForm::iso8601), JSONDateForm::iso8601);
    ASSERT_TRUE(farBack.ok()) << farBack.error().key;
    EXPECT_EQ(farBack->expiresAt, 1e15);
    // Every slash inside a text is written escaped, and the escaped form reads back as the plain text.
    const std::string text = written(entry.toJSON(JSONDateForm::iso8601));
    EXPECT_NE(text.find(R"("tab_url":"https:\/\/example.com\/a")"), std::string::npos) << text;
    // withMember turns the escaped literal into plain text and the writer escapes it again, so the
    // string parsed here does hold the backslashes.
    auto escaped = MemoryEntry::fromJSON(parsed(entryWith("tab_url", R"("https:\/\/example.com\/a")")),
                                         JSONDateForm::secondsSince1970);
    ASSERT_TRUE(escaped.ok());
    EXPECT_EQ(escaped->tabURL, "https://example.com/a");
}

TEST(MemoryEntryJSONTest, BadMembersAreRefusedNamingTheKey) {
    struct Row {
        // Names the member that is changed in minimalEntry; failingKey is what the error must
        // report. The two differ only where the fault lies inside a nested object.
        std::string key;
        std::string value;  // JSON; "-" removes the member
        std::string failingKey;
    };
    // Types are not converted into one another: true is no confidence, 1 is no pinned, and "20" is
    // no date in seconds. Enumeration texts must match in case and punctuation. A wrong member
    // inside origin is reported with its path, origin.site, while an origin that is no object at
    // all is reported as origin.
    const Row rows[] = {
        {"id", "-", "id"},
        {"id", "null", "id"},
        {"id", "7", "id"},
        {"kind", "\"site_note\"", "kind"},
        {"kind", "\"Fact\"", "kind"},
        {"kind", "null", "kind"},
        {"scope", "\"Global\"", "scope"},
        {"text", "-", "text"},
        {"agent_id", "-", "agent_id"},
        {"created_at", "-", "created_at"},
        {"updated_at", "\"20\"", "updated_at"},
        {"confidence", "true", "confidence"},
        {"confidence", "\"0.7\"", "confidence"},
        {"pinned", "1", "pinned"},
        {"pinned", "\"false\"", "pinned"},
        {"key", "5", "key"},
        {"tab_url", "false", "tab_url"},
        {"expires_at", "\"soon\"", "expires_at"},
        {"origin", "\"here\"", "origin"},
        {"origin", "[]", "origin"},
        {"origin", R"({"site":5})", "origin.site"},
    };
    for (const auto& row : rows) {
        const Json json = withMember(minimalEntry, row.key, row.value);
        auto entry = MemoryEntry::fromJSON(json, JSONDateForm::secondsSince1970);
        // Has to stop the test here, because the next line asks for error(), which a successful
        // result does not have.
        ASSERT_FALSE(entry.ok()) << row.key << " = " << row.value;
        EXPECT_EQ(entry.error().key, row.failingKey) << row.key << " = " << row.value;
    }
    // A top-level value that is not an object is refused as well; no key is checked, as there is
    // no member to blame.
    EXPECT_FALSE(MemoryEntry::fromJSON(parsed("[]"), JSONDateForm::secondsSince1970).ok());
    // Each stream reads the date form its writer used.
    auto iso =
        MemoryEntry::fromJSON(parsed(entryWith("created_at", R"("1970-01-01T00:00:10Z")")), JSONDateForm::iso8601);
    // Just created_at was changed to text; updated_at is still the number 20. That the record
    // reads shows that the ISO form takes both kinds of date.
    ASSERT_TRUE(iso.ok()) << iso.error().key;
    EXPECT_EQ(iso->createdAt, 10);
    // A blank in place of the T with no zone, free text, and a boolean: none of them is a date,
    // even in the more lenient ISO form.
    for (const char* date : {R"("1970-01-01 00:00:10")", R"("yesterday")", "true"}) {
        auto bad = MemoryEntry::fromJSON(parsed(entryWith("updated_at", date)), JSONDateForm::iso8601);
        // The "ok" stands in when the record was read, so the comparison fails with a clear text
        // and error() is not called on a success.
        EXPECT_EQ(bad.ok() ? "ok" : bad.error().key, "updated_at") << date;
    }
    // The leniency goes one way: the seconds form refuses ISO text, although the ISO form accepts
    // seconds.
    auto text = MemoryEntry::fromJSON(parsed(entryWith("updated_at", R"("1970-01-01T00:00:20Z")")),
                                      JSONDateForm::secondsSince1970);
    EXPECT_EQ(text.ok() ? "ok" : text.error().key, "updated_at");
    // Keys the record does not know are ignored.
    EXPECT_TRUE(MemoryEntry::fromJSON(parsed(entryWith("colour", "\"blue\"")), JSONDateForm::secondsSince1970).ok());
}

TEST(MemoryEntryTest, ExpiryAndDeletion) {
    MemoryEntry entry;
    const double t = 1'000'000;
    // With no expiry set, no date counts as past it, however early or late.
    for (double date : {0.0, t, 1e12}) EXPECT_FALSE(entry.isExpired(date));
    entry.expiresAt = t;
    // The boundary is inclusive: an entry is expired at the very instant of expiresAt, and one
    // millisecond before that instant it is not.
    EXPECT_TRUE(entry.isExpired(t));
    entry.expiresAt = t + 0.001;
    EXPECT_FALSE(entry.isExpired(t));
    EXPECT_FALSE(entry.isDeleted());
    entry.deletedAt = 4e9;  // in the future: still forgotten
    EXPECT_TRUE(entry.isDeleted());
}

TEST(MemoryEnumerationsTest, RawTextsAreExact) {
    EXPECT_EQ(rawValue(MemoryKind::siteNote), "site-note");
    EXPECT_EQ(rawValue(MemoryKind::taskContext), "task-context");
    // Runs over the full lists, so a new kind or scope is covered once it is listed; it then needs
    // a text that reads back to the same value.
    for (auto kind : allMemoryKinds) EXPECT_EQ(memoryKindFromRaw(rawValue(kind)), kind);
    for (auto scope : allMemoryScopes) EXPECT_EQ(memoryScopeFromRaw(rawValue(scope)), scope);
    // Kinds are spelled with hyphens, so the underscore form is refused, as are other capitals, a
    // leading blank and empty text.
    for (const char* raw : {"site_note", "Site-note", "FACT", " fact", ""}) EXPECT_FALSE(memoryKindFromRaw(raw)) << raw;
    EXPECT_FALSE(memoryScopeFromRaw("Space"));
    EXPECT_EQ(rawValue(MemoryEntry::CodingKeys::spaceID), "space_id");
    EXPECT_EQ(memoryEntryCodingKeyFromRaw("last_used_at"), MemoryEntry::CodingKeys::lastUsedAt);
    // The entry's keys are snake_case, and the camelCase spelling that drafts use is not accepted
    // as a second name.
    EXPECT_FALSE(memoryEntryCodingKeyFromRaw("spaceID"));
}

// Unlike minimalEntry this carries confidence and pinned, because a draft must state both.
const std::string minimalDraft =
    R"({"kind":"preference","text":"window seat","scope":"space","agentID":"a","confidence":0.9,"pinned":false})";

TEST(MemoryEntryDraftJSONTest, KeysAreCamelCaseAndNothingIsDefaulted) {
    auto draft = MemoryEntryDraft::fromJSON(parsed(minimalDraft), JSONDateForm::secondsSince1970);
    ASSERT_TRUE(draft.ok());
    // An absent origin stays absent in a draft, where an entry would get an empty one; the text
    // written below therefore has no origin member.
    EXPECT_FALSE(draft->origin.has_value());
    EXPECT_EQ(
        written(draft->toJSON(JSONDateForm::secondsSince1970)),
        R"({"agentID":"a","confidence":0.9,"kind":"preference","pinned":false,"scope":"space","text":"window seat"})");

    Json full = parsed(minimalDraft);
    full["spaceID"] = "s1";
    full["siteKey"] = "example.com";
    full["tabURL"] = "https://example.com/";
    full["expiresAt"] = 99.5;
    full["origin"] = Json::object();
    // The snake_case name of the same field. It must neither replace "s1" nor come back when the
    // draft is written.
    full["space_id"] = "ignored";
    auto read = MemoryEntryDraft::fromJSON(full, JSONDateForm::secondsSince1970);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->spaceID, "s1");
    EXPECT_EQ(read->siteKey, "example.com");
    EXPECT_EQ(read->tabURL, "https://example.com/");
    EXPECT_EQ(read->expiresAt, 99.5);
    EXPECT_EQ(read->origin, MemoryOrigin());  // present and empty, not absent
    Json back = read->toJSON(JSONDateForm::secondsSince1970);
    // Writing keeps the difference between an empty origin and none, so a draft survives the round
    // trip unchanged.
    EXPECT_EQ(back["origin"], Json::object());
    EXPECT_FALSE(back.contains("space_id"));

    struct Row {
        std::string key;
        std::string value;
        std::optional<std::string> failingKey;  // none: reads
    };
    // Removing pinned or confidence is an error here, and so is a null pinned. A whole number is
    // accepted as confidence, and a null origin reads as absent.
    const Row rows[] = {
        {"pinned", "-", "pinned"},          {"confidence", "-", "confidence"}, {"pinned", "null", "pinned"},
        {"confidence", "1", std::nullopt},  {"agentID", "-", "agentID"},       {"kind", "\"task_context\"", "kind"},
        {"origin", "null", std::nullopt},   {"origin", "1", "origin"},         {"tabURL", "[]", "tabURL"},
        {"expiresAt", "true", "expiresAt"}, {"pinned", "0", "pinned"},
    };
    for (const auto& row : rows) {
        const Json json = withMember(minimalDraft, row.key, row.value);
        auto result = MemoryEntryDraft::fromJSON(json, JSONDateForm::secondsSince1970);
        // Turns both outcomes into one optional key, so rows that must read and rows that must
        // fail share a single comparison.
        EXPECT_EQ(result.ok() ? std::nullopt : std::optional<std::string>(result.error().key), row.failingKey)
            << row.key << " = " << row.value;
    }
}

TEST(MemorySettingsTest, DefaultExpiryHasNoFallbackBetweenTheCounts) {
    MemorySettings settings;
    settings.defaultExpiryDays = 30;
    // The general count of 30 does not apply to task context: while that kind has no count of its
    // own, it has no default expiry.
    EXPECT_EQ(settings.defaultExpiry(MemoryKind::taskContext), std::nullopt);
    EXPECT_EQ(settings.defaultExpiry(MemoryKind::fact), 30);
    settings.taskContextExpiryDays = 2;
    // Setting the task context count leaves the other kinds at 30; each count answers for its own
    // kinds.
    EXPECT_EQ(settings.defaultExpiry(MemoryKind::siteNote), 30);
    EXPECT_EQ(settings.defaultExpiry(MemoryKind::taskContext), 2);
}

TEST(MemorySettingsTest, JSONForm) {
    MemorySettings settings;
    settings.agentsCanRead = true;
    // An unset mode and unset day counts are left out of the text, so "not chosen" stays distinct
    // from any chosen value.
    EXPECT_EQ(written(settings.toJSON()), R"({"agentsCanRead":true})");
    settings.writeMode = MemoryWriteMode::saveAndNotify;
    settings.taskContextExpiryDays = 7;
    EXPECT_EQ(written(settings.toJSON()),
              R"({"agentsCanRead":true,"taskContextExpiryDays":7,"writeMode":"save-and-notify"})");

    // An expected nullopt means that reading is refused. agentsCanRead must be present and a real
    // boolean; the other three may be absent. A day count must be a whole number, so 30.5, "30"
    // and false all fail, and a mode must match its text exactly.
    const std::pair<std::string, std::optional<MemorySettings>> cases[] = {
        {R"({"agentsCanRead":false,"writeMode":"ask-first"})",
         MemorySettings{MemoryWriteMode::askFirst, false, {}, {}}},
        {R"({"agentsCanRead":true,"writeMode":null,"defaultExpiryDays":null})", MemorySettings{{}, true, {}, {}}},
        {R"({"agentsCanRead":true,"defaultExpiryDays":30})", MemorySettings{{}, true, 30, {}}},
        {R"({"writeMode":"off"})", std::nullopt},
        {R"({"agentsCanRead":1})", std::nullopt},
        {R"({"agentsCanRead":true,"writeMode":"ask_first"})", std::nullopt},
        {R"({"agentsCanRead":true,"writeMode":"Off"})", std::nullopt},
        {R"({"agentsCanRead":true,"defaultExpiryDays":30.5})", std::nullopt},
        {R"({"agentsCanRead":true,"defaultExpiryDays":"30"})", std::nullopt},
        {R"({"agentsCanRead":true,"taskContextExpiryDays":false})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto read = MemorySettings::fromJSON(parsed(text));
        // A refused read becomes nullopt, which lets the whole settings object be compared in one
        // step, including the fields that must stay unset.
        EXPECT_EQ(read.ok() ? std::optional<MemorySettings>(read.value()) : std::nullopt, expected) << text;
    }
    for (auto mode : allMemoryWriteModes) EXPECT_EQ(memoryWriteModeFromRaw(rawValue(mode)), mode);
}

TEST(PendingMemoryWriteTest, JSONFormNestsTheDraftWithItsOwnKeys) {
    PendingMemoryWrite pending;
    pending.id = "p1";
    pending.operation = PendingMemoryWrite::Operation::add;
    // Confidence, pinned and scope are not set here, yet they appear in the text below as 0.7,
    // false and global: these are defaults of the draft type itself. The JSON reader does not fill
    // them in.
    pending.draft.kind = MemoryKind::fact;
    pending.draft.text = "t";
    pending.draft.agentID = "a";
    pending.draft.spaceID = "s";
    pending.createdAt = 12.5;
    EXPECT_EQ(written(pending.toJSON(JSONDateForm::secondsSince1970)),
              R"({"createdAt":12.5,"draft":{"agentID":"a","confidence":0.7,"kind":"fact","pinned":false,)"
              R"("scope":"global","spaceID":"s","text":"t"},"id":"p1","operation":"add"})");

    pending.operation = PendingMemoryWrite::Operation::update;
    pending.targetID = "m9";
    // With the site alone given, the origin is written with that one member; the four absent parts
    // leave no nulls behind.
    pending.draft.origin = MemoryOrigin::make(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "example.com");
    const Json json = pending.toJSON(JSONDateForm::secondsSince1970);
    EXPECT_EQ(json["targetID"], "m9");
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(json["draft"]["origin"], (Json{{"site", "example.com"}}));
    auto back = PendingMemoryWrite::fromJSON(parsed(written(json)), JSONDateForm::secondsSince1970);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), pending);

    const std::pair<std::string, std::string> failures[] = {
        {"draft", "draft"},
        {"operation", "operation"},
        {"createdAt", "createdAt"},
    };
    for (const auto& [member, failingKey] : failures) {
        // Each round starts from a fresh copy, so one member at a time is gone.
        Json broken = json;
        broken.erase(member);
        auto read = PendingMemoryWrite::fromJSON(broken, JSONDateForm::secondsSince1970);
        ASSERT_FALSE(read.ok()) << member;
        EXPECT_EQ(read.error().key, failingKey);
    }
    Json broken = json;
    // The error of the nested draft comes back with the outer key in front. A maintainer can so
    // tell a draft that is absent, "draft", from one that lacks a member, "draft.pinned".
    broken["draft"].erase("pinned");
    auto read = PendingMemoryWrite::fromJSON(broken, JSONDateForm::secondsSince1970);
    EXPECT_EQ(read.ok() ? "" : read.error().key, "draft.pinned");
    broken = json;
    broken["operation"] = "Update";
    EXPECT_FALSE(PendingMemoryWrite::fromJSON(broken, JSONDateForm::secondsSince1970).ok());
}

TEST(MemoryEventAndSitePolicyTest, JSONForms) {
    auto event = MemoryEvent::fromJSON(parsed(R"({"id":3,"memory_id":null,"kind":"policy","at":5.5,"detail":"x"})"),
                                       JSONDateForm::secondsSince1970);
    ASSERT_TRUE(event.ok());
    // memory_id is null in the text and actor is absent; both read as nullopt, and neither is
    // written again below.
    EXPECT_EQ(event.value(), (MemoryEvent{3, std::nullopt, "policy", 5.5, std::nullopt, "x"}));
    EXPECT_EQ(written(event->toJSON(JSONDateForm::secondsSince1970)),
              R"({"at":5.5,"detail":"x","id":3,"kind":"policy"})");
    // In order: an id as text, an id with a fraction, no kind, no time, and an optional actor of
    // the wrong type. Being optional excuses absence, not a wrong type.
    for (const char* bad :
         {R"({"id":"3","kind":"added","at":1})", R"({"id":3.5,"kind":"added","at":1})", R"({"id":3,"at":1})",
          R"({"id":3,"kind":"added"})", R"({"id":3,"kind":"added","at":1,"actor":2})"}) {
        EXPECT_FALSE(MemoryEvent::fromJSON(parsed(bad), JSONDateForm::secondsSince1970).ok()) << bad;
    }

    const SitePolicy policy{"example.com", false, 4};
    EXPECT_EQ(written(policy.toJSON()), R"({"may_remember":false,"memory_count":4,"site_key":"example.com"})");
    auto read = SitePolicy::fromJSON(policy.toJSON());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), policy);
    // Booleans and numbers are kept apart in both directions: 1 is no may_remember and true is no
    // memory_count. All three members are required.
    for (const char* bad : {R"({"site_key":"a","may_remember":1,"memory_count":4})",
                            R"({"site_key":"a","may_remember":true,"memory_count":true})",
                            R"({"site_key":"a","may_remember":true})", R"({"may_remember":true,"memory_count":1})"}) {
        EXPECT_FALSE(SitePolicy::fromJSON(parsed(bad)).ok()) << bad;
    }
}

}  // namespace
}  // namespace orvek::memory
