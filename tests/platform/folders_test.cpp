/*
 * Checks which folder is chosen for data, temporary files and home under different environment
 * variables. Each test changes the real process environment through a guard object, which restores
 * it when the test ends, also after a failed assertion. The environment is shared by the whole
 * process, so these tests must not run beside other threads that read or change it.
 */
#include "platform/folders.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace orvek::platform {
namespace {

// Sets variables for one test and puts the old values back.
class ScopedEnvironment {
   public:
    // Gives the variable the value, or removes it for nullopt; an empty string is set as such,
    // which the tests treat as a case apart from unset.
    void set(const std::string& name, std::optional<std::string> value) {
        // Only the first change saves the old value. The loops below set the same name repeatedly,
        // and saving again would record a value from the test itself.
        if (!saved_.count(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            // A variable that was absent before is removed again, not left behind as an empty one.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

   private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Folders, DataFolderFollowsXdgDataHome) {
    ScopedEnvironment env;
    env.set("HOME", "/home/someone");
    struct Case {
        std::optional<std::string> value;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/here", "/data/here"},
        {std::nullopt, "/home/someone/.local/share"},
        {"", "/home/someone/.local/share"},
        {"relative/path", "/home/someone/.local/share"},
    };
    for (const auto& c : cases) {
        env.set("XDG_DATA_HOME", c.value);
        EXPECT_EQ(userDataDirectory(), c.expected) << c.value.value_or("(unset)");
    }
}

TEST(Folders, TemporaryFolderPrefersRuntimeThenTmpdir) {
    ScopedEnvironment env;
    struct Case {
        std::optional<std::string> runtime, tmpdir;
        const char* expected;
    };
    // In the row with "run" and "tmp" both values are relative, so both are passed over and /tmp
    // is left.
    const Case cases[] = {
        {"/run/user/1000", "/var/tmp", "/run/user/1000"},
        {std::nullopt, "/var/tmp", "/var/tmp"},
        {"", "/var/tmp", "/var/tmp"},
        {"run", "tmp", "/tmp"},
        {std::nullopt, std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        env.set("XDG_RUNTIME_DIR", c.runtime);
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(userTemporaryDirectory(), c.expected) << c.expected;
    }
}

TEST(Folders, HomeFallsBackToTheUserDatabase) {
    ScopedEnvironment env;
    env.set("HOME", "/home/someone");
    EXPECT_EQ(homeDirectory(), "/home/someone");
    env.set("HOME", std::nullopt);
    const auto fromDatabase = homeDirectory();
    // The account's real home differs between machines, so this asks just for an absolute path and
    // keeps it for comparison with the empty HOME below.
    EXPECT_TRUE(fromDatabase.is_absolute()) << fromDatabase;
    env.set("HOME", "");
    EXPECT_EQ(homeDirectory(), fromDatabase);
}

}  // namespace
}  // namespace orvek::platform
