// The built orvek-memory over pipes, with a real database file: its start-up lines, a whole session, the
// host app settling held writes from another process on the same file, a store that cannot be opened,
// standard output going away, replies larger than a pipe holds, and hostile input.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "memory/store/memory_store.hpp"
#include "platform/json.hpp"
#include "tests/memory/store/store_fixtures.hpp"
#include "tests/support/child_process.hpp"

namespace orvek::memory::testing {
namespace {

using orvek::testing::ChildProcess;

// Several tests compare standard error as a whole, so a change to this text or to the start-up
// line's wording must be matched here.
const std::string prefix = "orvek-memory: ";

// Every test gets its own scratch folder and starts its own child process. The database path is
// read from db_ at the moment start() runs, so a test can point the program elsewhere by assigning
// db_ first.
class MemoryProgramTest : public ::testing::Test {
   protected:
    MemoryProgramTest() : db_(folder_ / "data" / "memory.sqlite") {}

    // The program with a clean environment: only what the test names, a home and a data folder of its own.
    std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> environment = {}) {
        ChildProcess::Options options;
        options.argv = {ORVEK_MEMORY_BIN};
        options.clearEnvironment = true;
        // emplace leaves a key that is already there alone, so a value named by the test wins over
        // these three defaults.
        environment.emplace("HOME", (folder_ / "home").string());
        environment.emplace("XDG_DATA_HOME", (folder_ / "xdg").string());
        environment.emplace("ORVEK_MEMORY_DB", db_.string());
        // This runs after the defaults are filled in, which is what lets a test remove one of
        // them. With {"ORVEK_MEMORY_DB", ""} the emplace above keeps the empty value and the loop
        // then erases it, so the program has to choose its own path. erase returns the next
        // iterator, so the loop advances only when it keeps an entry.
        for (auto it = environment.begin(); it != environment.end();) {
            it = it->second.empty() ? environment.erase(it) : std::next(it);  // "" leaves a variable unset
        }
        options.environment = std::move(environment);
        return std::make_unique<ChildProcess>(options);
    }

    // One request's reply, parsed.
    static Json request(ChildProcess& child, const std::string& line) {
        // EXPECT is used here because gtest's ASSERT macros need a function that returns void. The
        // body therefore has to carry on after a failure: a missing reply is parsed as the text
        // "null" and the caller gets a JSON null.
        EXPECT_TRUE(child.writeLine(line));
        auto reply = child.readLine();
        EXPECT_TRUE(reply) << "no reply to " << line.substr(0, 200);
        auto parsed = platform::parseJSON(reply.value_or("null"));
        EXPECT_TRUE(parsed) << *reply;
        return parsed.value_or(nullptr);
    }

    // A tool's own failure still arrives inside "result", with isError set, so callers can check
    // it from the returned value. A reply with a protocol error has no "result", and this returns
    // null for it.
    static Json tool(ChildProcess& child, int id, std::string_view name, const Json& arguments) {
        Json line = {{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "tools/call"},
                     {"params", {{"name", name}, {"arguments", arguments}}}};
        return request(child, platform::writeJSON(line).value())["result"];
    }

    // The exact comparison also catches surplus output: if the step before had written one line
    // too many, that line would be read here in place of the ping's reply.
    static void expectPing(ChildProcess& child, const std::string& after) {
        EXPECT_TRUE(child.writeLine(R"({"jsonrpc":"2.0","id":"after","method":"ping"})")) << after;
        EXPECT_EQ(child.readLine(), R"({"id":"after","jsonrpc":"2.0","result":{}})") << after;
    }

    // Must stay declared before db_, since members are initialised in declaration order and the
    // constructor builds db_ from this folder.
    ScratchFolder folder_;
    std::filesystem::path db_;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a wrong path
// shows up as a failed comparison and not as an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(MemoryProgramTest, StartsWithDefaultsAndEndsAtEmptyInput) {
    // The empty value unsets the database variable, which sends the program to its default place
    // under XDG_DATA_HOME.
    auto child = start({{"ORVEK_MEMORY_DB", ""}});
    child->closeStdin();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->readRemainingStdout(), "");
    const auto db = folder_ / "xdg" / "orvek" / "memory.sqlite";
    // The whole of standard error is compared, so this also proves that nothing else was logged.
    // It pins the fallbacks too: "unknown-agent" without an agent id and "-" without a space.
    EXPECT_EQ(child->stderrText(), prefix + "v0.1.0 protocol 2025-06-18 db=" + db.string() +
                                       " agent=unknown-agent space=- readOnly=false consent=false\n");
    // The file exists although no request was sent, so the store is opened at start-up and not at
    // first use.
    EXPECT_TRUE(std::filesystem::is_regular_file(db));
}

TEST_F(MemoryProgramTest, ShowsTheSessionOnItsStartUpLine) {
    // The padded values show how settings are read: " agent-7 " loses its spaces and " YES "
    // counts as true in spite of case and padding. "enabled" is not a word the switch accepts, so
    // consent stays false, while the "1" used in a later test turns it on.
    auto child = start({{"ORVEK_AGENT_ID", " agent-7 "},
                        {"ORVEK_SPACE_ID", "space-1"},
                        {"ORVEK_MEMORY_READ_ONLY", " YES "},
                        {"ORVEK_MEMORY_REQUIRE_CONSENT", "enabled"}});
    child->closeStdin();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->stderrText(), prefix + "v0.1.0 protocol 2025-06-18 db=" + db_.string() +
                                       " agent=agent-7 space=space-1 readOnly=true consent=false\n");
}

TEST_F(MemoryProgramTest, ServesASession) {
    auto child = start({{"ORVEK_AGENT_ID", "agent-7"}, {"ORVEK_SPACE_ID", "space-1"}, {"ORVEK_SPACE_NAME", "Work"}});

    const Json init =
        request(*child, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    // The client's older version is echoed back, not the 2025-06-18 that the program prints at
    // start-up.
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
    EXPECT_TRUE(init["result"]["instructions"].get<std::string>().ends_with(" This session is in Space Work."));

    // Blank lines, a carriage return alone and notifications give no output: the next reply is the list.
    ASSERT_TRUE(child->write(" \t\n\r\n\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"));
    ASSERT_TRUE(child->writeLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    const auto list = child->readLine();
    ASSERT_TRUE(list);
    // readLine gives the line without its newline, so one is added to match the stored file. The
    // comparison is byte for byte, which makes key order, escaping and the request's id of 1 part
    // of what is checked.
    EXPECT_EQ(*list + "\n", readFile(std::filesystem::path(ORVEK_SOURCE_DIR) / "tests/e2e/data/memory_tools_list.jsonl"));

    const Json added = tool(*child, 2, "memory_add",
                            {{"kind", "preference"},
                             {"text", " Prefers window seats on flights. "},
                             {"scope", "space"},
                             {"key", "seat"}});
    ASSERT_EQ(added["isError"], false) << added.dump();
    const std::string id = added["structuredContent"]["id"];
    EXPECT_EQ(added["structuredContent"]["entry"]["text"], "Prefers window seats on flights.");
    EXPECT_EQ(added["structuredContent"]["entry"]["from"], "From Space Work, before profiles");
    // The reply carries the same object twice, once as structured data and once as JSON text, and
    // the two must agree.
    EXPECT_EQ(added["content"][0]["text"], platform::writeJSON(added["structuredContent"]).value());

    const Json found = tool(*child, 3, "memory_search", {{"query", "window seats"}});
    EXPECT_EQ(found["structuredContent"]["count"], 1);
    EXPECT_EQ(found["structuredContent"]["results"][0]["id"], id);
    // The entry was added with scope "space" in this session's own space, hence "this_space".
    EXPECT_EQ(found["structuredContent"]["results"][0]["fits"], "this_space");

    EXPECT_EQ(tool(*child, 4, "memory_update", {{"id", id}, {"text", "Prefers aisle seats."}})["structuredContent"]
                  ["entry"]["text"],
              "Prefers aisle seats.");
    EXPECT_EQ(tool(*child, 5, "memory_forget", {{"id", id}})["structuredContent"], Json({{"id", id}, {"ok", true}}));
    EXPECT_EQ(tool(*child, 6, "memory_search", {})["structuredContent"]["count"], 0);

    // A last line without a newline is still answered before the program ends.
    ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
    // Input has to be closed before the rest of the output is read: the last request has no
    // newline, so only the end of input completes it, and the program exits only after that.
    child->closeStdin();
    EXPECT_EQ(child->readRemainingStdout(), "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(child->wait(), 0);

    // What the program saved is in the file, for the host app to read.
    SQLiteDatabase raw(db_.string());
    // The row is still in the table after memory_forget, although the search above counted 0.
    // Forgetting hides an entry without deleting its row. The single result also shows that the
    // update changed the row in place.
    EXPECT_EQ(queryTexts(raw, "SELECT text || ' ' || agent_id FROM memory"),
              std::vector<std::string>{"Prefers aisle seats. agent-7"});
}

TEST_F(MemoryProgramTest, HostAppSettlesHeldWritesFromItsOwnProcess) {
    auto child = start({{"ORVEK_MEMORY_REQUIRE_CONSENT", "1"}, {"ORVEK_AGENT_ID", "agent-7"}});
    // Stages one write through the agent and returns its pending id. Fields in `extra` are added
    // to the default arguments and replace those of the same name.
    auto stage = [&](int id, const std::string& text, const Json& extra = Json::object()) {
        Json arguments = {{"kind", "fact"}, {"text", text}, {"scope", "global"}};
        for (const auto& [name, value] : extra.items()) arguments[name] = value;
        const Json result = tool(*child, id, "memory_add", arguments);
        EXPECT_EQ(result["structuredContent"]["pending"], true) << result.dump();
        EXPECT_EQ(result["structuredContent"]["consent"], true);
        return result["structuredContent"]["pending_id"].get<std::string>();
    };
    const std::string plain = stage(1, "Drinks oat milk.");
    const std::string onSite = stage(2, "Reads the docs first.", {{"tab_url", "https://docs.example.com/a?x=1"}});
    const std::string again = stage(3, "Plays the cello.");
    const std::string last = stage(4, "Lives in Porto.");

    // The host app, a process of its own on the same file, changes its rules and settles the queue.
    MemoryStore host(db_);
    auto pending = host.pendingWrites();
    ASSERT_EQ(pending.size(), 4u);
    // Pending writes come back in the order they were staged.
    EXPECT_EQ(pending[0].id, plain);
    EXPECT_EQ(pending[1].draft.tabURL, "https://docs.example.com/a");
    EXPECT_EQ(pending[3].id, last);

    // Tries to approve a held write and gives the reason it was dropped, or none when it was
    // saved. Other store errors are thrown on, so that they fail the test instead of passing for a
    // drop.
    auto dropReason = [&](const std::string& pendingID) -> std::optional<std::string> {
        try {
            host.approvePending(pendingID, "user");
        } catch (const MemoryStoreError& error) {
            if (auto dropped = error.as<MemoryStoreError::PendingDropped>()) return std::string(rawValue(dropped->reason));
            throw;
        }
        return std::nullopt;
    };
    // The rules change after the writes were staged, so the checks below prove that approval
    // applies the rules of that moment. A policy for "example.com" also covers "docs.example.com",
    // while the write without a tab URL still goes through.
    host.setSitePolicy("example.com", false, "user");
    EXPECT_EQ(dropReason(onSite), "site_opted_out");
    EXPECT_EQ(dropReason(plain), std::nullopt);
    MemorySettings settings = host.settings();
    // Has to come after `plain` is approved, because with writes off an approval is dropped, as
    // `again` shows.
    settings.writeMode = MemoryWriteMode::off;
    host.saveSettings(settings, "user");
    EXPECT_EQ(dropReason(again), "writes_off");
    host.declinePending(last, "user");
    // Empty after one approval, two drops and one refusal: a dropped write leaves the queue as
    // well and cannot be tried again.
    EXPECT_TRUE(host.pendingWrites().empty());

    // The approved write is what the agent now finds.
    const Json found = tool(*child, 5, "memory_search", {})["structuredContent"];
    ASSERT_EQ(found["count"], 1);
    EXPECT_EQ(found["results"][0]["text"], "Drinks oat milk.");
    // The entry belongs to the agent that proposed it, not to the "user" who approved it.
    EXPECT_EQ(found["results"][0]["agent_id"], "agent-7");
    child->closeStdin();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(MemoryProgramTest, StoreThatCannotOpenStillServes) {
    // A regular file stands where the database's parent folder should be, so the folder cannot be
    // made and the store cannot open.
    std::ofstream(folder_ / "not-a-folder") << "x";
    db_ = folder_ / "not-a-folder" / "memory.sqlite";
    auto child = start();
    // Standard error arrives in its own time, so the test waits for the end of the last expected
    // line before it takes a copy.
    ASSERT_TRUE(child->waitForStderr("tools will return memory_unavailable\n"));
    const std::string log = child->stderrText();
    const auto second = log.find('\n') + 1;
    EXPECT_TRUE(log.substr(second).starts_with(prefix + "memory store unavailable: ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

    EXPECT_EQ(request(*child, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"].size(), 5u);
    for (std::string_view name : {"memory_search", "memory_add", "memory_sites"}) {
        // These arguments lack the text that the other memory_add calls send, yet the answer is
        // memory_unavailable for each of the three tools.
        const Json result = tool(*child, 2, name, {{"kind", "fact"}});
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(result["structuredContent"]["error"], "memory_unavailable") << name;
    }
    child->closeStdin();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(MemoryProgramTest, ClosedStandardOutputEndsTheProgramQuietly) {
    auto child = start();
    child->closeStdout();
    // A closed pipe is noticed only on a write, so a request that needs a reply is sent. Errno 32
    // is EPIPE on Linux, and the exit code of 0 shows that SIGPIPE did not end the process.
    ASSERT_TRUE(child->writeLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(child->stderrText().ends_with(prefix + "stdout closed (errno 32); exiting\n")) << child->stderrText();
}

TEST_F(MemoryProgramTest, WritesRepliesLargerThanAPipeHolds) {
    auto child = start();
    // The 50 texts come to 23,740 bytes (10 of 474 and 40 of 475). A search reply holds its
    // results twice, as structured data and as text, so the texts alone give 47,480 bytes and the
    // other fields carry it past 64 KiB, the usual capacity of a Linux pipe.
    for (int i = 0; i < 50; ++i) {
        const std::string text = "Note " + std::to_string(i) + " about gardening: " + std::string(450, 'x');
        ASSERT_EQ(tool(*child, i, "memory_add", {{"kind", "fact"}, {"text", text}, {"scope", "global"}})["isError"],
                  false);
    }
    // Both requests are in the pipe before the first reply is read: the big reply comes whole, then the ping's.
    ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"memory_search",)"
                             R"("arguments":{"query":"gardening","limit":50}}})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
                             "\n"));
    const auto big = child->readLine();
    ASSERT_TRUE(big);
    EXPECT_GT(big->size(), 64u * 1024);
    const auto parsed = platform::parseJSON(*big);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["result"]["structuredContent"]["count"], 50);
    EXPECT_EQ(child->readLine(), R"({"id":"after","jsonrpc":"2.0","result":{}})");
}

TEST_F(MemoryProgramTest, HostileLinesNeverStopIt) {
    auto child = start();
    // The seed is fixed and the standard defines this generator's output, so each run sends the
    // same bytes.
    std::mt19937 random(7);
    std::string noise;
    for (int i = 0; i < 4096; ++i) {
        const char byte = static_cast<char>(random() & 0xFF);
        // A newline would split the noise into several requests with a reply each, and the single
        // read below would fall out of step.
        noise.push_back(byte == '\n' ? ' ' : byte);
    }
    // Kept as an array because a std::string made from the bare literal would stop at the embedded
    // NUL. The case passes sizeof minus 1, which keeps that NUL and leaves out the terminator.
    static constexpr char withNUL[] = "{\"id\":1,\0\"method\":\"ping\"}";
    const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    const std::string badID =
        R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})";
    // `reply` has three uses: an exact line, no value for a reply that only has to be valid JSON,
    // and the word "none" for a request that must get no reply.
    struct Case {
        std::string name;
        std::string line;
        std::optional<std::string> reply;  // none: only checked to be some reply line
    };
    const Case cases[] = {
        {"random bytes", noise, parseError},
        {"invalid UTF-8 in a method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\xC0\xFFng\"}",
         "{\"error\":{\"code\":-32601,\"message\":\"Method not found: pi\xEF\xBF\xBD\xEF\xBF\xBDng\"},\"id\":1,"
         "\"jsonrpc\":\"2.0\"}"},
        {"a 1 MiB line", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"" + std::string(1 << 20, 'm') + "\"}",
         std::nullopt},
        {"100,000 nested brackets", std::string(100'000, '['), parseError},
        {"100,000 nested objects", [] {
             std::string s;
             // Each step adds 5 bytes, so this is a 500,000-byte line that opens objects and never
             // closes them.
             for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
             return s;
         }(),
         parseError},
        {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "none"},
        {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", badID},
        {"id array", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", badID},
        {"id object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", badID},
        {"id beyond 64 bits", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
         R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
        {"id beyond 64 bits in an error", R"({"jsonrpc":"2.0","id":-18446744073709551616,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-18446744073709551616,"jsonrpc":"2.0"})"},
        {"id written with an exponent", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
         R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
        {"id negative fraction", R"({"jsonrpc":"2.0","id":-0.25,"method":"ping"})",
         R"({"id":-0.25,"jsonrpc":"2.0","result":{}})"},
        {"id text", R"({"jsonrpc":"2.0","id":"a/b","method":"ping"})", R"({"id":"a\/b","jsonrpc":"2.0","result":{}})"},
        {"a NUL byte", std::string(withNUL, sizeof withNUL - 1), parseError},
        {"a NUL and text after the value",
         std::string("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\0this is not JSON", 57), parseError},
        {"tool arguments of the wrong types",
         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"memory_add","arguments":{"kind":[],"text":{},"confidence":"nan"}}})",
         std::nullopt},
    };
    // One child takes all the cases in turn, so damage done by one line would show in those after
    // it.
    for (const auto& c : cases) {
        ASSERT_TRUE(child->writeLine(c.line)) << c.name;
        // An optional without a value is unequal to any string, so those cases do read a reply;
        // only "none" skips the read.
        if (c.reply != std::string("none")) {
            const auto reply = child->readLine();
            ASSERT_TRUE(reply) << c.name;
            if (c.reply) {
                EXPECT_EQ(*reply, *c.reply) << c.name;
            } else {
                EXPECT_TRUE(platform::parseJSON(*reply)) << c.name;
            }
        }
        // For a "none" case this is the check that nothing was written. For the others it shows
        // that exactly one line came back and that the program still answers.
        expectPing(*child, c.name);
    }
    child->closeStdin();
    EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace orvek::memory::testing
