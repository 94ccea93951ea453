// The consent queue: writes staged by the tool server's store, settled by the host app's store on the same
// file, and tested again against the rules as they stand at approval.

#include <gtest/gtest.h>

#include "memory/store/memory_store.hpp"
#include "tests/memory/store/memory_store_fixture.hpp"

namespace orvek::memory::testing {
namespace {

using Operation = PendingMemoryWrite::Operation;
using Reason = MemoryStoreError::DropReason;

// Plays both sides of the queue: `store()` from the base fixture stages writes as the tool server,
// while `host()` is a second store that approves, declines and changes the rules. Whatever one
// side sees of the other has to pass through the shared file.
class ConsentQueueTest : public StoreTest {
   public:
    // The host app: its own store on the same file.
    MemoryStore& host() {
        // Opened on the first call and then kept, so all host steps of a test go through one store
        // object.
        if (!host_) host_ = std::make_unique<MemoryStore>(path());
        return *host_;
    }

    // Approves the write and turns a drop into its reason. An empty result means the write was
    // applied, so calling this changes the queue and can't be repeated for the same ID.
    std::optional<Reason> dropReason(const std::string& pendingID) {
        try {
            host().approvePending(pendingID, "user");
        } catch (const MemoryStoreError& error) {
            if (auto dropped = error.as<MemoryStoreError::PendingDropped>()) return dropped->reason;
            // Other store errors, such as an unknown ID, go on unchanged and fail the test; they
            // must not be mistaken for "applied".
            throw;
        }
        return std::nullopt;
    }

    // Saves a freshly built settings object, so its other fields go back to their defaults. An
    // empty mode clears an earlier choice.
    void setWriteMode(std::optional<MemoryWriteMode> mode) {
        MemorySettings settings;
        settings.writeMode = mode;
        host().saveSettings(settings, "user");
    }

    // Counts rows straight in the table, so it also sees rows that `pendingWrites` would leave
    // out.
    std::int64_t queued() { return queryInteger(raw(), "SELECT COUNT(*) FROM memory_pending"); }

   private:
    // Null until `host()` is first called.
    std::unique_ptr<MemoryStore> host_;
};

TEST_F(ConsentQueueTest, StagedAddIsCleanedJournalledAndAppliedOnApproval) {
    MemoryEntryDraft d = draft("The user likes jazz.");
    // Holds user info, a query and a fragment, all of which must be gone once the draft is staged.
    d.tabURL = "https://user:pw@music.example.com/list?session=abc#top";
    // A half is exact in binary floating point, so the date can be compared for equality after its
    // trip through JSON.
    d.expiresAt = 1'800'000'000.5;
    const PendingMemoryWrite pending = store().stage(d, Operation::add, std::nullopt);
    EXPECT_EQ(pending.draft.tabURL, "https://music.example.com/list");
    EXPECT_EQ(pending.createdAt, clock());

    // Stored as JSON with the date as seconds since 1970, no target, and the "staged" event.
    const auto row = queryTexts(raw(), "SELECT ifnull(target_id, 'NULL') || ' ' || operation || ' ' || agent_id || "
                                       "' ' || draft FROM memory_pending");
    ASSERT_EQ(row.size(), 1u);
    // The query wraps the target in `ifnull` because joining text with NULL in SQL gives NULL,
    // which would lose the whole row.
    EXPECT_TRUE(row[0].starts_with("NULL add agent-1 {")) << row[0];
    EXPECT_NE(row[0].find("\"expiresAt\":1800000000.5"), std::string::npos) << row[0];
    // A journal line reads: event, entry ID, actor, detail, with `-` for a part that is absent. A
    // staged add has no entry yet, so the pending ID stands in the detail.
    EXPECT_EQ(journal(), std::vector<std::string>{"staged - agent-1 " + pending.id});

    const auto listed = host().pendingWrites();
    ASSERT_EQ(listed.size(), 1u);
    // Compares the whole value, so the draft must survive being written by one store and read by
    // the other.
    EXPECT_EQ(listed[0], pending);

    const MemoryEntry stored = host().approvePending(pending.id, "user");
    EXPECT_EQ(stored.text, "The user likes jazz.");
    EXPECT_EQ(stored.expiresAt, 1'800'000'000.5);
    EXPECT_EQ(queued(), 0);
    const auto events = journal();
    ASSERT_EQ(events.size(), 3u);
    // Approval writes two events in this order. The entry is added in the name of the agent that
    // drafted it, and the user appears only in the `approved` line, which links the entry ID to
    // the pending ID.
    EXPECT_EQ(events[1], "added " + stored.id + " agent-1 -");
    EXPECT_EQ(events[2], "approved " + stored.id + " user " + pending.id);
}

TEST_F(ConsentQueueTest, ApprovedUpdateChangesOnlyTheText) {
    MemoryEntryDraft original = draft("Editor is vim.");
    original.key = "editor";
    const MemoryEntry target = store().add(original);
    MemoryEntryDraft change = draft("Editor is helix.");
    change.agentID = "agent-2";
    // A different key on the draft, to show that approving an update leaves the target's own key
    // alone.
    change.key = "something-else";
    const PendingMemoryWrite pending = store().stage(change, Operation::update, target.id);
    const MemoryEntry stored = host().approvePending(pending.id, "user");
    EXPECT_EQ(stored.id, target.id);
    EXPECT_EQ(stored.text, "Editor is helix.");
    EXPECT_EQ(stored.key, "editor");
    const auto events = journal();
    // The journal already holds the lines for the add and the staging, so the last two are taken
    // from the end. The detail of `updated` is the text that was replaced.
    EXPECT_EQ(events[events.size() - 2], "updated " + target.id + " agent-2 Editor is vim.");
    EXPECT_EQ(events.back(), "approved " + target.id + " user " + pending.id);
}

TEST_F(ConsentQueueTest, StagingAnUpdateNeedsALiveTarget) {
    const MemoryEntry target = store().add(draft("Soon forgotten."));
    store().forget(target.id, "agent-1");
    // A forgotten target, an ID that never existed and no ID at all are refused alike; the last
    // reports an empty ID.
    for (const std::optional<std::string>& id : {std::optional<std::string>(target.id),
                                                 std::optional<std::string>("missing"), std::optional<std::string>()}) {
        try {
            store().stage(draft("new"), Operation::update, id);
            // Reached only if `stage` didn't throw, which is the failure here.
            ADD_FAILURE();
        } catch (const MemoryStoreError& error) {
            EXPECT_EQ(error, MemoryStoreError::notFound(id.value_or("")));
        }
    }
    // A refused staging must leave no row behind.
    EXPECT_EQ(queued(), 0);
    try {
        store().stage(draft("   "), Operation::add, std::nullopt);
        ADD_FAILURE();
    } catch (const MemoryStoreError& error) {
        EXPECT_TRUE(error.as<MemoryStoreError::InvalidDraft>());
    }
}

// Each drop rule against a write staged before the host app changed its rules; where two rules apply, the
// earlier one in the order writes off, target gone, restricted site, opted-out site is the answer.
TEST_F(ConsentQueueTest, DropReasonsInTheirOrder) {
    // `shape` edits the draft before it is staged, `change` alters the rules or the target
    // afterwards. An empty `reason` means the approval goes through.
    struct Case {
        const char* name;
        std::function<void(MemoryEntryDraft&)> shape;
        Operation operation;
        std::function<void(ConsentQueueTest&, const MemoryEntry& target)> change;
        std::optional<Reason> reason;
    };
    // These lambdas reach the fixture through a `ConsentQueueTest&`, which is why its helpers are
    // public: the class that `TEST_F` derives couldn't use protected members through a reference
    // to its base.
    auto forgetTarget = [](ConsentQueueTest& t, const MemoryEntry& target) { t.host().forget(target.id, "user"); };
    auto writesOff = [](ConsentQueueTest& t, const MemoryEntry&) { t.setWriteMode(MemoryWriteMode::off); };
    auto optOut = [](ConsentQueueTest& t, const MemoryEntry&) { t.host().setSitePolicy("example.com", false, "user"); };
    auto optOutChase = [](ConsentQueueTest& t, const MemoryEntry&) {
        t.host().setSitePolicy("chase.com", false, "user");
    };
    auto nothing = [](ConsentQueueTest&, const MemoryEntry&) {};
    auto onSite = [](const char* key) {
        // Captures the pointer by value, since the parameter `key` is gone once `onSite` returns;
        // the string literal it points to lives on.
        return [key](MemoryEntryDraft& d) {
            d.scope = MemoryScope::site;
            d.siteKey = key;
        };
    };
    auto withTab = [](const char* url) { return [url](MemoryEntryDraft& d) { d.tabURL = url; }; };
    auto plain = [](MemoryEntryDraft&) {};
    // Rows about order make two rules true at once. `chase.com`, for example, is both restricted
    // and opted out, and must answer `restrictedSite`.
    const Case cases[] = {
        {"writes off", plain, Operation::add, writesOff, Reason::writesOff},
        {"writes off before target gone", plain, Operation::update,
         [&](ConsentQueueTest& t, const MemoryEntry& target) {
             forgetTarget(t, target);
             writesOff(t, target);
         },
         Reason::writesOff},
        {"target gone", plain, Operation::update, forgetTarget, Reason::targetGone},
        {"restricted before opted out", onSite("chase.com"), Operation::add, optOutChase, Reason::restrictedSite},
        {"opted out by site key", onSite("example.com"), Operation::add, optOut, Reason::siteOptedOut},
        {"opted out by the tab's site alone", withTab("https://docs.example.com/a"), Operation::add, optOut,
         Reason::siteOptedOut},
        {"ask-first is no reason", plain, Operation::add,
         [](ConsentQueueTest& t, const MemoryEntry&) { t.setWriteMode(MemoryWriteMode::askFirst); }, std::nullopt},
        {"nothing changed", plain, Operation::add, nothing, std::nullopt},
    };
    for (const auto& c : cases) {
        // Made for every row, adds included, because the target ID is passed to `stage` in each
        // case and appears in the `declined` line.
        const MemoryEntry target = store().add(draft(std::string("target for ") + c.name));
        MemoryEntryDraft d = draft(std::string("write for ") + c.name);
        c.shape(d);
        const PendingMemoryWrite pending = store().stage(d, c.operation, target.id);
        // Has to stand between staging and approval: the test is about rules that changed while
        // the write was waiting.
        c.change(*this, target);
        EXPECT_EQ(dropReason(pending.id), c.reason) << c.name;
        // Applied or dropped, the write has left the queue; a second approval finds nothing.
        EXPECT_EQ(queued(), 0) << c.name;
        // A drop by rule is journalled as `declined` under the name of whoever tried to approve.
        if (c.reason) {
            EXPECT_EQ(journal().back(), "declined " + target.id + " user " + pending.id) << c.name;
        }
        EXPECT_THROW(host().approvePending(pending.id, "user"), MemoryStoreError) << c.name;
        // Puts mode and site policies back, so that the next row starts without the changes of
        // this one.
        setWriteMode(std::nullopt);
        host().setSitePolicy("example.com", true, "user");
        host().setSitePolicy("chase.com", true, "user");
    }
}

TEST_F(ConsentQueueTest, SameInstantKeepsStagingOrderAndBadRowsAreSkipped) {
    const PendingMemoryWrite first = store().stage(draft("first"), Operation::add, std::nullopt);
    const PendingMemoryWrite second = store().stage(draft("second"), Operation::add, std::nullopt);
    // Staged last but dated ten seconds before the other two, so it must be listed first; those
    // two share an instant and keep their staging order.
    setClock(clock() - 10);
    const PendingMemoryWrite earlier = store().stage(draft("earlier"), Operation::add, std::nullopt);

    // Written past the store, since `stage` takes a draft object and not raw JSON. The second
    // draft is valid JSON but has no `pinned` field. Both are dated 1, so they would head the list
    // if they weren't skipped.
    raw().exec("INSERT INTO memory_pending(id, operation, target_id, draft, agent_id, created_at) VALUES "
               "('bad-json', 'add', NULL, '{not json', 'x', 1), "
               "('no-pinned', 'add', NULL, '{\"agentID\":\"a\",\"confidence\":0.7,\"kind\":\"fact\",\"scope\":"
               "\"global\",\"text\":\"t\"}', 'x', 1)");
    std::vector<std::string> ids;
    for (const auto& pending : host().pendingWrites()) ids.push_back(pending.id);
    EXPECT_EQ(ids, (std::vector<std::string>{earlier.id, first.id, second.id}));
    try {
        // A row whose draft can't be read is treated at approval as if it didn't exist.
        host().approvePending("bad-json", "user");
        ADD_FAILURE();
    } catch (const MemoryStoreError& error) {
        EXPECT_EQ(error, MemoryStoreError::notFound("bad-json"));
    }
}

TEST_F(ConsentQueueTest, DeclineRemovesOnceAndJournalsOnce) {
    const PendingMemoryWrite pending = store().stage(draft("maybe"), Operation::add, std::nullopt);
    host().declinePending(pending.id, "user");
    EXPECT_EQ(queued(), 0);
    // Taken after the first decline, to show that the failing second one adds no journal line.
    const auto before = journal();
    EXPECT_EQ(before.back(), "declined - user " + pending.id);
    EXPECT_THROW(host().declinePending(pending.id, "user"), MemoryStoreError);
    EXPECT_EQ(journal(), before);
}

}  // namespace
}  // namespace orvek::memory::testing
