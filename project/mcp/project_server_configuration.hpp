#pragma once
// The configuration of orvek-project, read from the environment that the host app sets.

#include <map>
#include <optional>
#include <string>

namespace orvek::project {

struct ProjectServerConfiguration {
    std::optional<std::string> socketPath;  // the host app's helper socket
    std::optional<std::string> token;       // presented in the hello; never logged
    std::optional<std::string> spaceID;     // the browser Space served; only shown in the start-up line

    // Reads ORVEK_PROJECT_SOCKET, ORVEK_PROJECT_TOKEN and ORVEK_SPACE_ID, each trimmed of Unicode white
    // space; a missing or blank value is absent.
    static ProjectServerConfiguration fromEnvironment(const std::map<std::string, std::string>& environment);

    // "v0.1.0 protocol 2025-06-18 socket=<path or -> space=<id or ->", with a note when there is no token.
    std::string startupLine() const;

    bool operator==(const ProjectServerConfiguration&) const = default;
};

}  // namespace orvek::project
