/*
 * Turns an environment map into three optional settings and renders them as one line for the log,
 * keeping the token's value out of it.
 */
#include "project/mcp/project_server_configuration.hpp"

#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "project/mcp/project_mcp_server.hpp"

namespace orvek::project {

namespace {

std::optional<std::string> readValue(const std::map<std::string, std::string>& environment, const char* name) {
    return platform::trimmedVariable(environment, name);
}

}  // namespace

ProjectServerConfiguration ProjectServerConfiguration::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    ProjectServerConfiguration configuration;
    configuration.socketPath = readValue(environment, "ORVEK_PROJECT_SOCKET");
    configuration.token = readValue(environment, "ORVEK_PROJECT_TOKEN");
    configuration.spaceID = readValue(environment, "ORVEK_SPACE_ID");
    return configuration;
}

// With only the space set, to "s1", the line starts "v0.1.0 protocol 2025-06-18 socket=- space=s1"
// and ends with the note.
std::string ProjectServerConfiguration::startupLine() const {
    std::string line = "v";
    line += ProjectMCPServer::serverVersion;
    line += " protocol ";
    line += ProjectMCPServer::protocolVersion;
    line += " socket=";
    line += socketPath.value_or("-");
    line += " space=";
    line += spaceID.value_or("-");
    // Without a token ProjectMCPServer creates no backend, which is what the note announces.
    if (!token) line += " (no token; tools will report orvek as not reachable)";
    return line;
}

}  // namespace orvek::project
