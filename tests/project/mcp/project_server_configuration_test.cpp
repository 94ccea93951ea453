/*
 * Turns a list of name and value pairs into a project server configuration and checks both the
 * parsed fields and the one-line startup summary. The pairs are passed in directly, so the tests
 * do not depend on the environment of the process.
 */
#include "project/mcp/project_server_configuration.hpp"

#include <gtest/gtest.h>

namespace orvek::project {
namespace {

// The token begins with U+00A0, a no-break space, so trimming has to cover more than ASCII blanks.
// Names that are not recognized are ignored.
TEST(ProjectServerConfiguration, ReadsTrimmedValuesAndTreatsBlankAsAbsent) {
    auto configuration = ProjectServerConfiguration::fromEnvironment({
        {"ORVEK_PROJECT_SOCKET", "  /run/orvek/project.sock \n"},
        {"ORVEK_PROJECT_TOKEN", "\u00a0abc\t"},
        {"ORVEK_SPACE_ID", "   "},
        {"ORVEK_PROJECT_OTHER", "x"},
    });
    EXPECT_EQ(configuration, (ProjectServerConfiguration{"/run/orvek/project.sock", "abc", std::nullopt}));
    EXPECT_EQ(ProjectServerConfiguration::fromEnvironment({}), ProjectServerConfiguration{});
    EXPECT_EQ(ProjectServerConfiguration::fromEnvironment({{"ORVEK_PROJECT_TOKEN", ""}}).token, std::nullopt);
}

TEST(ProjectServerConfiguration, StartupLineNeverShowsTheToken) {
    struct {
        ProjectServerConfiguration configuration;
        // A missing socket or space prints as "-". The last row has a token but no socket, and
        // gets no note.
        const char* line;
    } cases[] = {
        {{"/s.sock", "secret-token", "space-1"}, "v0.1.0 protocol 2025-06-18 socket=/s.sock space=space-1"},
        {{"/s.sock", std::nullopt, std::nullopt},
         "v0.1.0 protocol 2025-06-18 socket=/s.sock space=- (no token; tools will report orvek as not reachable)"},
        {{std::nullopt, "secret-token", std::nullopt}, "v0.1.0 protocol 2025-06-18 socket=- space=-"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.configuration.startupLine(), c.line);
}

}  // namespace
}  // namespace orvek::project
