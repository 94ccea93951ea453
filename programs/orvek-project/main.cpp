// orvek-project: the MCP server of the five project tools, between the agent's standard input and output
// and the host app's helper socket.

#include <csignal>
#include <unistd.h>

#include "platform/environment.hpp"
#include "platform/line_loop.hpp"
#include "platform/log.hpp"
#include "project/mcp/project_mcp_server.hpp"

int main() {
    // A closed standard output must show up as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvek::platform::setLogProgramName("orvek-project");

    const auto configuration =
        orvek::project::ProjectServerConfiguration::fromEnvironment(orvek::platform::processEnvironment());
    orvek::project::ProjectMCPServer server(configuration);
    orvek::platform::logLine(configuration.startupLine());

    return orvek::platform::runLineLoop(
        STDIN_FILENO, STDOUT_FILENO, [&server](std::string_view line) { return server.handleLine(line); },
        [](std::string_view message) { orvek::platform::logLine(message); });
}
