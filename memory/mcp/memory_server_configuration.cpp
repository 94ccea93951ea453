/*
 * Turns a map of environment variables into the database path and the session record.
 * fromEnvironment drives the rest: it reads each variable through one trimming helper, sends a
 * configured path first through tilde expansion and then through absolutePath, and reduces the two
 * switches to booleans. The helpers share no state, and a path step that cannot be resolved hands
 * its input on instead of reporting an error.
 */
#include "memory/mcp/memory_server_configuration.hpp"

#include <system_error>
#include <vector>

#include "memory/store/memory_store.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace orvek::memory {

namespace {

std::optional<std::string> variable(const std::map<std::string, std::string>& environment, const std::string& name) {
    return orvek::platform::trimmedVariable(environment, name);
}

// Anything outside the four words is off, so "0", "enabled" and an unset variable all give false.
bool isSwitchOn(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string lowered = orvek::platform::asciiLowercased(*value);
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

// "~" and "~/rest" name the current user's home folder, "~name" and "~name/rest" that user's; an unknown
// user leaves the text as it is.
std::string expandTilde(const std::string& text) {
    if (text.empty() || text.front() != '~') return text;
    const auto slash = text.find('/');
    // For "~ana/db" the slash is at 4, so three characters from 1 give "ana" and the rest is
    // "/db". For "~/db" the length is 0, which selects the current user.
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    std::optional<std::filesystem::path> home;
    if (user.empty()) {
        home = orvek::platform::homeDirectory();
    } else {
        home = orvek::platform::homeDirectoryOfUser(user);
    }
    if (!home || home->empty()) return text;
    std::string expanded = home->string();
    // The rest begins with its own slash: a home of "/" with "/db" would otherwise give "//db". A
    // bare "~" keeps the home as it is.
    if (!rest.empty() && !expanded.empty() && expanded.back() == '/') expanded.pop_back();
    return expanded + rest;
}

// Relative to the working folder. Only "." components are dropped: ".." stays, since through a symbolic
// link it need not mean the lexical parent.
std::filesystem::path absolutePath(const std::string& text) {
    std::filesystem::path path(text);
    if (!path.is_absolute()) {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path, error);
        // If the working folder cannot be determined, the path stays relative.
        if (!error) path = std::move(absolute);
    }
    std::filesystem::path cleaned;
    for (const auto& part : path) {
        if (part != ".") cleaned /= part;
    }
    return cleaned;
}

}  // namespace

std::filesystem::path MemoryServerConfiguration::defaultDatabaseURL() { return MemoryStore::defaultDatabaseURL(); }

std::pair<std::filesystem::path, MemoryServerConfiguration> MemoryServerConfiguration::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    std::filesystem::path databaseURL;
    if (auto db = variable(environment, "ORVEK_MEMORY_DB")) {
        // The tilde goes first, because to std::filesystem "~/m.sqlite" is a relative path and
        // would land under the working folder.
        databaseURL = absolutePath(expandTilde(*db));
    } else {
        databaseURL = defaultDatabaseURL();
    }

    MemoryServerConfiguration configuration;
    configuration.spaceID = variable(environment, "ORVEK_SPACE_ID");
    configuration.spaceName = variable(environment, "ORVEK_SPACE_NAME");
    configuration.profileID = variable(environment, "ORVEK_PROFILE_ID");
    configuration.profileName = variable(environment, "ORVEK_PROFILE_NAME");
    // The agent is the one identity field with a fallback, so it is filled even when nothing is
    // set; the others stay empty.
    configuration.agentID = variable(environment, "ORVEK_AGENT_ID").value_or(defaultAgentID);
    configuration.sessionID = variable(environment, "ORVEK_SESSION_ID");
    configuration.readOnly = isSwitchOn(variable(environment, "ORVEK_MEMORY_READ_ONLY"));
    configuration.requiresConsent = isSwitchOn(variable(environment, "ORVEK_MEMORY_REQUIRE_CONSENT"));
    return {std::move(databaseURL), std::move(configuration)};
}

}  // namespace orvek::memory
