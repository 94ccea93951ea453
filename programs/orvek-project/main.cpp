// orvek-project: the MCP server of the five project tools, between the agent's standard input and output
// and the host app's helper socket.

#include <csignal>
#include <map>
#include <string>

#include "platform/log.hpp"
#include "project/mcp/project_line_loop.hpp"
#include "project/mcp/project_mcp_server.hpp"

extern char** environ;

int main() {
    // A closed standard output must show up as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvek::platform::setLogProgramName("orvek-project");

    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    const auto configuration = orvek::project::ProjectServerConfiguration::fromEnvironment(environment);
    orvek::project::ProjectMCPServer server(configuration);
    orvek::platform::logLine(configuration.startupLine());

    return orvek::project::runProjectLineLoop(
        0, 1, [&server](std::string_view line) { return server.handleLine(line); },
        [](std::string_view message) { orvek::platform::logLine(message); });
}
