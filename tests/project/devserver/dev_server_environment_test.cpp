/*
 * Checks how the child's environment is built from a base environment and a list of path folders,
 * and which names count as forbidden. A base variable survives only if its name passes and
 * isForbidden does not object; PATH comes from the folder list, and four fixed values are set over
 * whatever the base held. Whole maps are compared, so one variable too many fails as surely as one
 * missing.
 */
#include "project/devserver/dev_server_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvek::project {
namespace {

using Environment = std::map<std::string, std::string>;

TEST(DevServerEnvironmentTest, KeepsOnlyPassThroughNamesThenPathAndTheFixedValues) {
    const Environment base = {{"HOME", "/Users/me"},
                              {"PATH", "/usr/bin:/bin"},
                              {"LC_ALL", "en_US.UTF-8"},
                              {"OPENAI_API_KEY", std::string("sk-") + "abc"},
                              {"DEPLOY_TOKEN", "t"},
                              {"ORVEK_GATE_TOKEN", "g"},
                              {"NODE_ENV", "development"},
                              {"TERM", "xterm"}};
    // The base PATH is not merged in: "/usr/bin:/bin" gives way to the two folders joined by ":".
    // TERM is replaced as well, from "xterm" to "dumb".
    EXPECT_EQ(DevServerEnvironment::make(base, {"/opt/bin", "/usr/bin"}),
              (Environment{{"HOME", "/Users/me"},
                           {"LC_ALL", "en_US.UTF-8"},
                           {"PATH", "/opt/bin:/usr/bin"},
                           {"TERM", "dumb"},
                           {"NO_COLOR", "1"},
                           {"FORCE_COLOR", "0"},
                           {"BROWSER", "none"}}));
}

TEST(DevServerEnvironmentTest, NamesAreMatchedExactlyButForbiddenInAnyCase) {
    const Environment base = {
        {"lc_all", "C"},             // only the exact prefix LC_ passes
        {"Home", "/x"},              // pass-through names are exact
        {"LC_CTYPE", "UTF-8"},       // kept
        {"LC_TOKEN", "x"},           // LC_ yet forbidden by its suffix
        {"LC_DEPLOY_API_KEY", "x"},  // LC_ yet a secret
        {"USER", "me"},
        {"SHELL", "/bin/zsh"},
        {"TMPDIR", "/tmp/"},
        {"LANG", "en_US.UTF-8"},
        {"LOGNAME", "me"},
        {"FORCE_COLOR", "3"},        // replaced by the fixed value
        {"PORT", "3000"},            // never passed
    };
    // With no folders PATH is still set, to an empty string, rather than left out or taken from
    // the base.
    EXPECT_EQ(DevServerEnvironment::make(base, {}),
              (Environment{{"LC_CTYPE", "UTF-8"},
                           {"USER", "me"},
                           {"SHELL", "/bin/zsh"},
                           {"TMPDIR", "/tmp/"},
                           {"LANG", "en_US.UTF-8"},
                           {"LOGNAME", "me"},
                           {"PATH", ""},
                           {"TERM", "dumb"},
                           {"NO_COLOR", "1"},
                           {"FORCE_COLOR", "0"},
                           {"BROWSER", "none"}}));
    // Empty entries are joined like the others: three entries give two separators, hence ":/a:".
    EXPECT_EQ(DevServerEnvironment::make({}, {"", "/a", ""})["PATH"], ":/a:");
}

TEST(DevServerEnvironmentTest, ForbiddenNames) {
    // Matching ignores case and needs the underscore: "ORVEK" and "TOKEN" are not forbidden,
    // "orvek_project_socket" and "GITHUB_TOKEN" are. A suffix must end the name, so "MY_TOKENS" is
    // not caught. False here does not mean that make keeps the name: "Home" is dropped above
    // merely for not being an exact pass-through name.
    const struct {
        const char* name;
        bool forbidden;
    } cases[] = {
        {"GOOGLE_API_KEY", true},
        {"google_api_key", true},
        {"MallocNanoZone", true},
        {"Npm_Config_Token", true},
        {"GITHUB_TOKEN", true},
        {"stripe_api_key", true},
        {"orvek_project_socket", true},
        {"Openai_Base_Url", true},
        {"ANTHROPIC_BASE_URL", true},
        {"GEMINI_MODEL", true},
        {"GOOGLE_GENERATIVE_AI_API_KEY", true},
        {"Claude_Config_Dir", true},
        {"CODEX_HOME", true},
        {"G\xC4\xB1MINI_KEY", false},      // upper-cased, dotless i is I: GIMINI_KEY, not forbidden
        {"GEM\xC4\xB1NI_MODEL", true},     // ... but GEMıNI_ upper-cases to GEMINI_
        {"ORVEK", false},
        {"TOKEN", false},
        {"MY_TOKENS", false},
        {"GOOGLE_API_KEYS", false},
        {"HOME", false},
        {"LC_ALL", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DevServerEnvironment::isForbidden(c.name), c.forbidden) << c.name;
}

}  // namespace
}  // namespace orvek::project
