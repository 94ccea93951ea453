/*
 * Checks how environment variables become a database path and a server configuration. Each test
 * hands its own map to fromEnvironment, so no test has to change the variables of the process
 * itself. The path comes back beside the configuration and not inside it. Expected paths are built
 * from the home and working folders of whoever runs the tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "memory/mcp/memory_server_configuration.hpp"
#include "platform/folders.hpp"

namespace orvek::memory {
namespace {

using Env = std::map<std::string, std::string>;

TEST(MemoryServerConfiguration, DefaultsWithNothingSet) {
    auto [db, c] = MemoryServerConfiguration::fromEnvironment({});
    EXPECT_EQ(db, platform::userDataDirectory() / "orvek" / "memory.sqlite");
    MemoryServerConfiguration expected;
    expected.agentID = "unknown-agent";
    // The whole struct is compared, so a default that changes in another field the comparison
    // covers also fails here.
    EXPECT_EQ(c, expected);
}

// Blank values act as if the variable were not set: the agent gets its fallback name, the Space
// stays empty and the path is the default one. Trimming also removes Unicode spaces such as U+2003
// after "Work", not just ASCII ones.
TEST(MemoryServerConfiguration, TrimsAndTreatsBlankAsUnset) {
    auto [db, c] = MemoryServerConfiguration::fromEnvironment({{"ORVEK_AGENT_ID", "   "},
                                                                {"ORVEK_SPACE_ID", " \t\n"},
                                                                {"ORVEK_SPACE_NAME", " Work\u2003"},
                                                                {"ORVEK_SESSION_ID", "\nsess-1 "},
                                                                {"ORVEK_MEMORY_DB", "  "}});
    EXPECT_EQ(c.agentID, "unknown-agent");
    EXPECT_EQ(c.spaceID, std::nullopt);
    EXPECT_EQ(c.spaceName, "Work");
    EXPECT_EQ(c.sessionID, "sess-1");
    EXPECT_EQ(db, MemoryServerConfiguration::defaultDatabaseURL());
}

TEST(MemoryServerConfiguration, Switches) {
    // Case and outer spaces do not matter, but anything outside the accepted words is off,
    // including near misses such as "y", "enabled" and "2".
    const std::pair<const char*, bool> cases[] = {
        {" YES ", true}, {"1", true}, {"True", true}, {"on", true},  {"2", false},
        {"enabled", false}, {"y", false}, {"0", false}, {"no", false}, {"", false},
    };
    for (const auto& [value, on] : cases) {
        auto [db, c] = MemoryServerConfiguration::fromEnvironment(
            {{"ORVEK_MEMORY_READ_ONLY", value}, {"ORVEK_MEMORY_REQUIRE_CONSENT", value}});
        EXPECT_EQ(c.readOnly, on) << value;
        EXPECT_EQ(c.requiresConsent, on) << value;
    }
}

TEST(MemoryServerConfiguration, DatabasePathExpandsTildeAndIsMadeAbsolute) {
    const auto home = platform::homeDirectory();
    EXPECT_EQ(MemoryServerConfiguration::fromEnvironment({{"ORVEK_MEMORY_DB", "~/m.sqlite"}}).first,
              home / "m.sqlite");
    EXPECT_EQ(MemoryServerConfiguration::fromEnvironment({{"ORVEK_MEMORY_DB", "~"}}).first, home);
    // A named user's home is looked up, so this line expects root's home folder to be /root on the
    // machine that runs it.
    EXPECT_EQ(MemoryServerConfiguration::fromEnvironment({{"ORVEK_MEMORY_DB", "~root/m.sqlite"}}).first,
              std::filesystem::path("/root/m.sqlite"));
    EXPECT_EQ(MemoryServerConfiguration::fromEnvironment({{"ORVEK_MEMORY_DB", " ./a/m.sqlite "}}).first,
              std::filesystem::current_path() / "a" / "m.sqlite");
    EXPECT_EQ(MemoryServerConfiguration::fromEnvironment({{"ORVEK_MEMORY_DB", "/x/y.sqlite"}}).first,
              std::filesystem::path("/x/y.sqlite"));
    // A user nobody has: the text stays as written, relative to the working folder.
    EXPECT_EQ(MemoryServerConfiguration::fromEnvironment({{"ORVEK_MEMORY_DB", "~no-such-user-q7/m"}}).first,
              std::filesystem::current_path() / "~no-such-user-q7" / "m");
}

}  // namespace
}  // namespace orvek::memory
