// The five memory tools over a real database file, with the host app's settings and site policy written by
// a second store on the same file.

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "tests/memory/mcp/memory_tools_fixture.hpp"
#include "tests/support/captured_stderr.hpp"

namespace orvek::memory::testing {
namespace {

// A credential-shaped text, assembled here so that no scanner sees one in the source.
std::string fakeGitHubToken() { return std::string("gh") + "p_" + std::string(36, 'a'); }

using Mode = std::optional<MemoryWriteMode>;

// Walks all 4 x 2 x 2 x 2 = 32 combinations. Read-only decides 16 of them and an unavailable store
// 8 more. The last 8 depend on mode and consent: 2 are refused, 3 are held as pending and 3 are
// saved.
TEST_F(MemoryToolsTest, WriteDecisionOverModeConsentReadOnlyAndAvailability) {
    const Mode modes[] = {std::nullopt, MemoryWriteMode::saveAndNotify, MemoryWriteMode::askFirst,
                          MemoryWriteMode::off};
    for (Mode mode : modes) {
        // The mode is written through the host's store, so the server has to pick it up from the
        // shared file and not from its own configuration.
        setWriteMode(mode);
        for (bool consent : {false, true}) {
            for (bool readOnly : {false, true}) {
                for (bool unavailable : {false, true}) {
                    configuration_.requiresConsent = consent;
                    configuration_.readOnly = readOnly;
                    if (unavailable) {
                        // Assigned directly because server() builds on the working store. The call
                        // made by add() then uses this one, since it creates a server only when
                        // there is none.
                        server_ = std::make_unique<MemoryMCPServer>(MemoryMCPServer::StoreOpenError{"gone"},
                                                                    configuration_);
                    } else {
                        // The configuration is handed over when the server is built, so the
                        // changed switches take effect only with a new one.
                        server();
                    }
                    const ToolReply reply = add("The user lives in Lisbon.");
                    const std::string label = "mode=" + std::string(mode ? rawValue(*mode) : "unset") +
                                              " consent=" + std::to_string(consent) +
                                              " readOnly=" + std::to_string(readOnly) +
                                              " unavailable=" + std::to_string(unavailable);
                    // Read-only comes before availability, availability before the user's write mode.
                    if (readOnly) {
                        EXPECT_EQ(reply.content["refused"], "read_only") << label;
                    } else if (unavailable) {
                        EXPECT_EQ(reply.content, Json({{"error", "memory_unavailable"}, {"detail", "gone"}})) << label;
                    } else if (mode == MemoryWriteMode::off) {
                        // With writes off the consent switch makes no difference: the user's
                        // refusal wins either way.
                        EXPECT_EQ(reply.content,
                                  Json({{"refused", "writes_off"},
                                        {"detail", "the user does not allow agents to save memories (orvek Settings)"}}))
                            << label;
                    } else if (mode == MemoryWriteMode::askFirst || (!mode && consent)) {
                        // The consent switch counts only while the user has chosen no mode. With
                        // saveAndNotify set, the memory is saved even if consent is required.
                        EXPECT_FALSE(reply.isError) << label;
                        EXPECT_EQ(reply.content["pending"], true) << label;
                        // The flag tells why the write waits: true when the consent switch held
                        // it, false when the user's askFirst did.
                        EXPECT_EQ(reply.content["consent"], !mode.has_value()) << label;
                        EXPECT_EQ(reply.content["detail"], MemoryMCPServer::pendingDetail) << label;
                        EXPECT_TRUE(reply.content["pending_id"].is_string()) << label;
                    } else {
                        EXPECT_FALSE(reply.isError) << label;
                        // The same text is saved in three of the combinations, and a repeat is
                        // still answered with ok.
                        EXPECT_EQ(reply.content["ok"], true) << label;
                    }
                    // A held write is not an error. Only read-only, an unavailable store and
                    // writes off set isError.
                    EXPECT_EQ(reply.isError, readOnly || unavailable || mode == MemoryWriteMode::off) << label;
                }
            }
        }
    }
}

TEST_F(MemoryToolsTest, ContentAndArgumentChecksComeInTheirOrder) {
    // Writes are off so that each answer shows which side of the write-mode check a rule is on. A
    // rule that still reports its own error runs before that check.
    setWriteMode(MemoryWriteMode::off);
    // A secret is refused even with writes off, and so is a bad confidence; a bad expiry only after it.
    EXPECT_EQ(add("token " + fakeGitHubToken()).content["refused"], "secret_detected");
    EXPECT_EQ(add("fine", {{"confidence", 1.5}}).content,
              Json({{"error", "invalid_arguments"}, {"detail", "confidence must be between 0 and 1"}}));
    EXPECT_EQ(add("fine", {{"expires_in_days", 0}}).content["refused"], "writes_off");
    setWriteMode(std::nullopt);
    // The same call as just above, now with writes allowed, gets past the mode check and reaches
    // the expiry rule.
    EXPECT_EQ(add("fine", {{"expires_in_days", 0}}).content["detail"], "expires_in_days must be at least 1");

    // Length before secrets; the length is counted in scalars.
    EXPECT_EQ(add(std::string(600, 'a') + " " + fakeGitHubToken()).content["refused"], "too_long");
    // One character over the limit. The refusal also gives the limit as a number, so an agent can
    // shorten the text without parsing the sentence.
    const ToolReply tooLong = add(std::string(501, 'a'));
    EXPECT_EQ(tooLong.content, Json({{"refused", "too_long"},
                                     {"detail", "text is 501 characters; the limit is 500"},
                                     {"limit", 500}}));
    std::string emoji;
    // The 500 emoji are 2000 bytes and 1000 UTF-16 units, so the text passes only if scalars are
    // what is counted.
    for (int i = 0; i < 500; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600, one scalar, two UTF-16 units
    EXPECT_EQ(add(emoji).content["ok"], true);

    struct Case {
        Json arguments;
        const char* detail;
    } cases[] = {
        {{{"text", "x"}, {"scope", "global"}}, "kind is required"},
        {{{"kind", "note"}, {"text", "x"}, {"scope", "global"}},
         R"(kind must be one of "fact", "preference", "site-note", "task-context")"},
        {{{"kind", "fact"}, {"text", "x"}}, "scope is required"},
        {{{"kind", "fact"}, {"text", "   "}, {"scope", "global"}}, "text is required"},
        {{{"kind", "fact"}, {"text", "x"}, {"scope", "space"}},
         "scope 'space' needs a current Space (ORVEK_SPACE_ID is unset); use scope 'global'"},
        {{{"kind", "fact"}, {"text", "x"}, {"scope", "site"}}, "scope 'site' requires `site` or `tab_url`"},
        {{{"kind", "fact"}, {"text", "x"}, {"scope", "site"}, {"tab_url", " "}},
         "scope 'site' requires `site` or `tab_url`"},
        {{{"kind", "fact"}, {"text", "x"}, {"scope", "site"}, {"site", " "}}, "site ' ' is not a host"},
        {{{"kind", "fact"}, {"text", "x"}, {"scope", "global"}, {"confidence", "high"}}, "confidence must be a number"},
    };
    for (const auto& c : cases) {
        // Calls the tool directly, because add() would fill in the kind, text and scope that
        // several rows leave out.
        const ToolReply reply = call("memory_add", c.arguments);
        EXPECT_TRUE(reply.isError);
        EXPECT_EQ(reply.content, Json({{"error", "invalid_arguments"}, {"detail", c.detail}})) << c.arguments.dump();
    }
    // The reason is scanned for secrets as well as the text, and the detail names the pattern
    // without repeating the token.
    EXPECT_EQ(add("x", {{"reason", "key " + fakeGitHubToken()}}).content["detail"],
              "reason matches the ghp_/gho_ pattern");
}

// Two kinds of site block are set against each other. The built-in sensitive category is reported
// ahead of the user's opt-out when both apply, and an opt-out also stops memories of global scope
// that merely name the site.
TEST_F(MemoryToolsTest, SensitiveSitesBeforeOptOutsAndOptOutsForAnyScope) {
    host_->setSitePolicy("example.org", false, "user");
    host_->setSitePolicy("chase.com", false, "user");
    // The restricted tab address is named, although its site was opted out too.
    const ToolReply restricted = add("x", {{"tab_url", "https://secure.chase.com/web/auth"}, {"site", "example.org"}});
    // The category covers subdomains: secure.chase.com is refused as finance. The detail quotes
    // the tab address as it was given.
    EXPECT_EQ(restricted.content, Json({{"refused", "restricted_site"},
                                        {"detail", "https://secure.chase.com/web/auth is a finance site"},
                                        {"category", "finance"}}));
    // chase.com was opted out above, so a category in the answer shows that the sensitive-site
    // check came first.
    EXPECT_EQ(add("x", {{"site", "chase.com"}}).content["category"], "finance");

    const ToolReply optedOut = add("x", {{"site", "WWW.Example.ORG"}});
    EXPECT_EQ(optedOut.content, Json({{"refused", "site_opted_out"},
                                      {"detail", "the user turned memory off for example.org"},
                                      {"site", "example.org"}}));

    const ToolReply site = call("memory_add", {{"kind", "site-note"},
                                               {"text", "Docs live under /guide."},
                                               {"scope", "site"},
                                               {"site", "Docs.Example.COM"}});
    // Memories are filed under the site's domain and not the full host, so Docs.Example.COM
    // becomes example.com.
    EXPECT_EQ(site.content["entry"]["site_key"], "example.com");
}

// Writing the same key again replaces the earlier memory and reports its id. Along the way the
// test checks what is recorded about where a memory came from.
TEST_F(MemoryToolsTest, SameKeyTwiceSupersedesAndProvenanceIsRecorded) {
    configuration_.spaceID = "space-1";
    configuration_.sessionID = "session-1";
    // Builds the server after the two ids are set; one built earlier would not have them.
    server();
    const ToolReply first = add("Editor is vim.", {{"key", "editor"}, {"tab_url", "https://app.example.com/x?q=1"}});
    // A first write under a key has nothing to replace, so the member is there but null.
    ASSERT_EQ(first.content["superseded"], nullptr);
    // The query part of the tab address is dropped before storing, so ?q=1 is not kept.
    EXPECT_EQ(first.content["entry"]["tab_url"], "https://app.example.com/x");
    // No Space was synced by the host, so only its id is known and the name falls back to "this
    // Space".
    EXPECT_EQ(first.content["entry"]["origin"],
              Json({{"space_id", "space-1"}, {"space_name", "this Space"}, {"site", "example.com"}}));
    EXPECT_EQ(first.content["entry"]["fits"], "this_space");
    // add() passes no confidence, so 0.7 is what the server fills in.
    EXPECT_EQ(first.content["entry"]["confidence"], 0.7);
    // Searches the text copy because a parsed number would not show a long float form; the
    // trailing comma rules out extra digits.
    EXPECT_NE(first.text.find("\"confidence\":0.7,"), std::string::npos);

    // The site is remembered per Space, so the id must be the configured one for the fallback
    // below to find it.
    host_->setPromptSite("news.example.net", "space-1");
    const ToolReply second = add("Editor is helix.", {{"key", "editor"}, {"tab_url", "ftp://files.example.com/"}});
    EXPECT_EQ(second.content["superseded"], first.content["id"]);
    // Not a web address: the Space's remembered site is the origin instead.
    EXPECT_EQ(second.content["entry"]["origin"]["site"], "news.example.net");
}

// The clock is fixed so that the expiry can be checked to the second. 1,700,000,000 is
// 2023-11-14T22:13:20Z, and two days later is the 16th at the same time.
TEST_F(MemoryToolsTest, ExpiryFromSettingsAndUnboundedDays) {
    store_->setNow([] { return 1'700'000'000.0; });
    MemorySettings settings;
    settings.taskContextExpiryDays = 2;
    host_->saveSettings(settings, "user");
    EXPECT_EQ(call("memory_add", {{"kind", "task-context"}, {"text", "Comparing laptops."}, {"scope", "global"}})
                  .content["entry"]["expires_at"],
              "2023-11-16T22:13:20Z");
    // The configured expiry is for task-context. A fact without its own expires_in_days gets no
    // expires_at member at all.
    EXPECT_FALSE(add("No expiry for facts.").content["entry"].contains("expires_at"));
    // The largest day count there is: no overflow, and held at the latest date that can be written.
    EXPECT_EQ(add("Far away.", {{"expires_in_days", "9223372036854775807"}}).content["entry"]["expires_at"],
              "9999-12-31T23:59:59Z");
}

// Follows memories through update, forget and a held update. Which writes are allowed depends on
// the mode, so the order of the setWriteMode calls matters throughout.
TEST_F(MemoryToolsTest, UpdateAndForget) {
    const std::string id = add("Editor is vim.").content["id"];
    const ToolReply updated = call("memory_update", {{"id", id}, {"text", " Editor is helix. "}});
    // The new text is trimmed like a first one, and the memory keeps its id instead of being
    // superseded by a new entry.
    EXPECT_EQ(updated.content["entry"]["text"], "Editor is helix.");
    EXPECT_EQ(updated.content["id"], id);

    EXPECT_EQ(call("memory_forget", {{"id", id}}).content, Json({{"id", id}, {"ok", true}}));
    // Forgetting twice gives the same answer, so an agent can repeat the call without harm. An id
    // that never existed is told apart as not_found.
    EXPECT_EQ(call("memory_forget", {{"id", id}}).content, Json({{"id", id}, {"ok", true}}));
    EXPECT_EQ(call("memory_forget", {{"id", "nope"}}).content, Json({{"error", "not_found"}, {"id", "nope"}}));
    // An empty id is an argument error and not a failed lookup.
    EXPECT_EQ(call("memory_forget", {{"id", ""}}).content["detail"], "id is required");

    // A forgotten memory cannot be updated, whether the update would be saved or held.
    for (Mode mode : {Mode(std::nullopt), Mode(MemoryWriteMode::askFirst)}) {
        setWriteMode(mode);
        EXPECT_EQ(call("memory_update", {{"id", id}, {"text", "again"}}).content,
                  Json({{"error", "not_found"}, {"id", id}}));
    }

    // Writes off still lets agents forget; an update is refused.
    const std::string other = [&] {
        // The loop above left askFirst on, under which the memory would be held and not saved, so
        // the mode is cleared first.
        setWriteMode(std::nullopt);
        return add("Another.").content["id"].get<std::string>();
    }();
    setWriteMode(MemoryWriteMode::off);
    EXPECT_EQ(call("memory_update", {{"id", other}, {"text", "changed"}}).content["refused"], "writes_off");
    // Writes off stops adding and changing, but forgetting stays open so that an agent can still
    // drop what it has stored.
    EXPECT_EQ(call("memory_forget", {{"id", other}}).content["ok"], true);

    setWriteMode(MemoryWriteMode::askFirst);
    const std::string live = [&] {
        // The memory has to be saved for real before an update to it can be held, hence the unset
        // mode for this one call.
        setWriteMode(std::nullopt);
        return add("Third.").content["id"].get<std::string>();
    }();
    setWriteMode(MemoryWriteMode::askFirst);
    const ToolReply held = call("memory_update", {{"id", live}, {"text", "Third, changed."}});
    EXPECT_EQ(held.content["pending"], true);
    // The user's askFirst holds this write and not the consent switch, so the flag is false.
    EXPECT_EQ(held.content["consent"], false);
    // Read through the host's store, which shows that the held update went into the shared file
    // where the host app can decide on it.
    auto pending = host_->pendingWrites();
    ASSERT_EQ(pending.size(), 1u);
    // A held update records which memory it is for and carries the new text as a draft.
    EXPECT_EQ(pending[0].targetID, live);
    EXPECT_EQ(pending[0].draft.text, "Third, changed.");
}

TEST_F(MemoryToolsTest, SearchLimitsAndArguments) {
    // Sixty matches are more than the largest limit, so a count of 50 can only come from the cap.
    for (int i = 0; i < 60; ++i) add("Note number " + std::to_string(i) + " about gardening.");
    // Limits are clamped to 1 through 50 and not refused: 0 and -5 give 1, 500 gives 50. Digits in
    // text are accepted, and null means the default of 10.
    const std::pair<Json, std::int64_t> limits[] = {{0, 1}, {-5, 1}, {500, 50}, {"7", 7}, {nullptr, 10}};
    for (const auto& [limit, count] : limits) {
        const ToolReply reply = call("memory_search", {{"query", "gardening"}, {"limit", limit}});
        EXPECT_EQ(reply.content["count"], count) << limit.dump();
        EXPECT_EQ(reply.content["results"].size(), static_cast<std::size_t>(count));
    }
    // Clamping applies to integers only. A fraction is not rounded but reported as an error.
    EXPECT_EQ(call("memory_search", {{"limit", 2.5}}).content["detail"], "limit must be an integer");
    EXPECT_EQ(call("memory_search", {{"site", " "}}).content["detail"], "site ' ' is not a host");
    EXPECT_EQ(call("memory_search", {{"scope", "Site"}}).content["detail"],
              R"(scope must be one of "global", "space", "site")");
    // The first bad argument in the order query, scope, site, limit is the one reported.
    EXPECT_EQ(call("memory_search", {{"query", 1}, {"limit", "x"}}).content["detail"], "query must be a string");

    // No argument is required. Without a query the search still returns memories, up to the
    // default limit.
    const ToolReply all = call("memory_search");
    EXPECT_EQ(all.content["query"], "");
    EXPECT_EQ(all.content["count"], 10);
    EXPECT_EQ(all.content["current"], Json({{"text", "This session is not in a orvek Space."}}));
}

// A memory is marked as used only when the search matched strictly and the session may write. The
// two cases that must leave no mark come first, because a mark once made would hide a wrong one
// later.
TEST_F(MemoryToolsTest, OnlyAStrictSearchInAWritingSessionMarksMemoriesUsed) {
    const std::string id = add("The user grows tomatoes.").content["id"];
    const auto lastUsed = [&] {
        // Reads the column through the plain connection, past the store's own code. ifnull turns
        // an unset time into the word "never", so both states can be compared as text.
        return queryTexts(raw(), "SELECT ifnull(last_used_at, 'never') FROM memory WHERE id = '" + id + "'").at(0);
    };

    // No memory contains "zucchini", so the strict search finds nothing and the looser one returns
    // the tomato memory. Such a loose match does not count as use.
    const ToolReply fallback = call("memory_search", {{"query", "tomatoes zucchini"}});
    EXPECT_EQ(fallback.content["fallback"], true);
    EXPECT_EQ(fallback.content["count"], 1);
    EXPECT_EQ(lastUsed(), "never");

    // A read-only session may still search, and a strict match is returned, but it must not write
    // the mark to the file.
    configuration_.readOnly = true;
    server();
    EXPECT_EQ(call("memory_search", {{"query", "tomatoes"}}).content["count"], 1);
    EXPECT_EQ(lastUsed(), "never");

    configuration_.readOnly = false;
    server();
    EXPECT_EQ(call("memory_search", {{"query", "tomatoes"}}).content["fallback"], false);
    EXPECT_NE(lastUsed(), "never");
}

TEST_F(MemoryToolsTest, AMarkThatFailsIsLoggedAndTheSearchStillAnswers) {
    add("The user grows tomatoes.");
    // The trigger aborts updates of this one column only, so reading the memory still works and
    // just the marking fails.
    raw().exec("CREATE TRIGGER refuse_marks BEFORE UPDATE OF last_used_at ON memory "
               "BEGIN SELECT RAISE(ABORT, 'marks refused'); END");
    // Capturing starts after the setup, so the text examined below comes from the search and not
    // from the add.
    orvek::testing::CapturedStderr captured;
    EXPECT_EQ(call("memory_search", {{"query", "tomatoes"}}).content["count"], 1);
    // The capture is ended before the checks, so a failure message of the test is not swallowed by
    // it.
    const std::string logged = captured.finish();
    EXPECT_NE(logged.find("marking the found memories as used: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("marks refused"), std::string::npos) << logged;
}

// Turning reads off blocks memory_search and memory_sites with the same refusal. Writing has its
// own setting and goes on working.
TEST_F(MemoryToolsTest, ReadsOffRefusesBothReadingToolsOnly) {
    // Saved with a site so that memory_sites has something to count once reading is allowed again.
    add("A fact.", {{"scope", "site"}, {"site", "example.com"}});
    MemorySettings settings;
    settings.agentsCanRead = false;
    host_->saveSettings(settings, "user");
    const Json refused = {{"refused", "reads_off"},
                          {"detail", "the user turned off agent access to memory in orvek Settings"}};
    EXPECT_EQ(call("memory_search").content, refused);
    EXPECT_EQ(call("memory_sites").content, refused);
    EXPECT_EQ(add("Still writable.").content["ok"], true);

    settings.agentsCanRead = true;
    host_->saveSettings(settings, "user");
    // A site with a policy but no memories is listed too, with a count of 0. example.com has no
    // policy and may be remembered by default. The global memory saved above belongs to no site
    // and adds no row.
    host_->setSitePolicy("other.org", false, "user");
    EXPECT_EQ(call("memory_sites").content,
              Json({{"sites",
                     {{{"site_key", "example.com"}, {"may_remember", true}, {"memory_count", 1}},
                      {{"site_key", "other.org"}, {"may_remember", false}, {"memory_count", 0}}}}}));
}

TEST_F(MemoryToolsTest, OriginAndCurrentNameTheMirroredSpace) {
    // The host copies its Spaces into the shared file: id, name, profile id and profile name. The
    // server is configured with the id alone and finds the names there.
    host_->syncSpaces({{"space-1", "Work", "profile-1", "Personal"}});
    configuration_.spaceID = "space-1";
    server();
    const ToolReply saved = call("memory_add", {{"kind", "fact"}, {"text", "Team standup is at 9."}, {"scope", "space"}});
    // With a mirrored Space the sentence uses its real name and profile instead of the "this
    // Space" fallback.
    EXPECT_EQ(saved.content["entry"]["from"], "From Space Work (profile Personal)");
    const ToolReply found = call("memory_search", {{"query", "standup"}});
    // Inside a known Space the current member has ids and names as well as the sentence; outside
    // one it holds only the sentence.
    EXPECT_EQ(found.content["current"], Json({{"space_id", "space-1"},
                                              {"space", "Work"},
                                              {"profile_id", "profile-1"},
                                              {"profile", "Personal"},
                                              {"text", "This session is in Space Work (profile Personal)."}}));
    EXPECT_EQ(found.content["results"][0]["fits"], "this_space");
}

TEST_F(MemoryToolsTest, TextThatIsNotUTF8InTheFileIsShownRepaired) {
    // A normal add creates a complete row first, so that the bad bytes in its text are the only
    // thing wrong with it.
    const std::string id = add("Placeholder text.").content["id"];
    // Another process wrote bytes that are not UTF-8 into the shared file.
    raw().exec("UPDATE memory SET text = CAST(X'6361666580' AS TEXT) WHERE id = '" + id + "'");
    // Searches without a query, so finding the row does not depend on matching words in the
    // damaged text.
    const ToolReply found = call("memory_search");
    ASSERT_EQ(found.content["count"], 1);
    // The readable part is kept, and the stray byte at the end becomes U+FFFD instead of making
    // the whole reply fail.
    EXPECT_EQ(found.content["results"][0]["text"], "cafe\xEF\xBF\xBD");
    // The text copy is built separately from the structured content, so it is checked for valid
    // UTF-8 on its own.
    EXPECT_TRUE(platform::isValidUTF8(found.text));
}

}  // namespace
}  // namespace orvek::memory::testing
