#include "memory/mcp/memory_server_configuration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "memory/store/memory_store.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace orvek::memory {

namespace {

std::optional<std::string> variable(const std::map<std::string, std::string>& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    std::string_view trimmed = orvek::platform::trimWhitespace(found->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool isSwitchOn(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string lowered = orvek::platform::asciiLowercased(*value);
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

// The home folder of a named user, from the user database.
std::optional<std::filesystem::path> homeOfUser(const std::string& user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (true) {
        const int error = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(result->pw_dir);
    }
}

// "~" and "~/rest" name the current user's home folder, "~name" and "~name/rest" that user's; an unknown
// user leaves the text as it is.
std::string expandTilde(const std::string& text) {
    if (text.empty() || text.front() != '~') return text;
    const auto slash = text.find('/');
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    std::optional<std::filesystem::path> home;
    if (user.empty()) {
        home = orvek::platform::homeDirectory();
    } else {
        home = homeOfUser(user);
    }
    if (!home || home->empty()) return text;
    std::string expanded = home->string();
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
        databaseURL = absolutePath(expandTilde(*db));
    } else {
        databaseURL = defaultDatabaseURL();
    }

    MemoryServerConfiguration configuration;
    configuration.spaceID = variable(environment, "ORVEK_SPACE_ID");
    configuration.spaceName = variable(environment, "ORVEK_SPACE_NAME");
    configuration.profileID = variable(environment, "ORVEK_PROFILE_ID");
    configuration.profileName = variable(environment, "ORVEK_PROFILE_NAME");
    configuration.agentID = variable(environment, "ORVEK_AGENT_ID").value_or(defaultAgentID);
    configuration.sessionID = variable(environment, "ORVEK_SESSION_ID");
    configuration.readOnly = isSwitchOn(variable(environment, "ORVEK_MEMORY_READ_ONLY"));
    configuration.requiresConsent = isSwitchOn(variable(environment, "ORVEK_MEMORY_REQUIRE_CONSENT"));
    return {std::move(databaseURL), std::move(configuration)};
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

}  // namespace orvek::memory
