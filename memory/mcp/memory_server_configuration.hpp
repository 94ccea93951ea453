#pragma once
// The session record of one orvek-memory process (who writes, in which Space and profile, read-only and
// consent switches), and how it and the database path are read from the environment the host app sets.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace orvek::memory {

struct MemoryServerConfiguration {
    std::optional<std::string> spaceID;
    std::optional<std::string> spaceName;
    std::optional<std::string> profileID;
    std::optional<std::string> profileName;
    std::string agentID;
    std::optional<std::string> sessionID;
    bool readOnly = false;
    bool requiresConsent = false;

    static constexpr const char* defaultAgentID = "unknown-agent";

    // Each variable is trimmed of Unicode white space and line ends; an empty value counts as unset.
    // ORVEK_MEMORY_DB gets its leading "~" or "~user" expanded and is made absolute against the working
    // folder; unset, it is defaultDatabaseURL(). The switches are on for "1", "true", "yes" or "on" in any
    // letter case. Never fails.
    static std::pair<std::filesystem::path, MemoryServerConfiguration> fromEnvironment(
        const std::map<std::string, std::string>& environment);

    // "orvek/memory.sqlite" in the per-user data folder (the stand-in for the application-support folder).
    static std::filesystem::path defaultDatabaseURL();

    bool operator==(const MemoryServerConfiguration&) const = default;
};

}  // namespace orvek::memory
