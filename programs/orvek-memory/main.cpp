// orvek-memory: the memory tool server of one agent session. Configured only from its environment; reads
// JSON-RPC lines on standard input and answers on standard output until its input ends.

#include <csignal>
#include <unistd.h>

#include "memory/mcp/memory_mcp_server.hpp"
#include "memory/mcp/memory_server_configuration.hpp"
#include "platform/environment.hpp"
#include "platform/line_loop.hpp"
#include "platform/log.hpp"

int main() {
    using namespace orvek::memory;
    // A closed standard output must fail the write with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvek::platform::setLogProgramName("orvek-memory");

    auto [databaseURL, configuration] = MemoryServerConfiguration::fromEnvironment(orvek::platform::processEnvironment());
    MemoryMCPServer server(databaseURL, configuration);

    orvek::platform::logLine("v" + std::string(MemoryMCPServer::serverVersion) + " protocol " +
                             std::string(MemoryMCPServer::protocolVersion) + " db=" + databaseURL.string() +
                             " agent=" + configuration.agentID + " space=" + configuration.spaceID.value_or("-") +
                             " readOnly=" + (configuration.readOnly ? "true" : "false") +
                             " consent=" + (configuration.requiresConsent ? "true" : "false"));
    if (server.storeError()) {
        orvek::platform::logLine("memory store unavailable: " + *server.storeError() +
                                 "; tools will return memory_unavailable");
    }

    return orvek::platform::runLineLoop(
        STDIN_FILENO, STDOUT_FILENO, [&server](std::string_view line) { return server.handleLine(line); },
        [](std::string_view message) { orvek::platform::logLine(message); });
}
