/*
 * Binds the generic request core to this server's tools. Lines and messages pass straight to
 * core_, which calls back through the settings: tools/list takes the shared definitions, and a
 * tool call goes to callTool and from there to backend_. The protocol state sits in core_, so the
 * methods here only delegate.
 */
#include "project/mcp/project_mcp_server.hpp"

#include "project/ipc/project_ipc_client.hpp"

namespace orvek::project {

const std::string ProjectMCPServer::instructions =
    "orvek runs this project's dev server when the user presses Run, and shows it in the Preview tab. You "
    "cannot start it. Call project_status to see the stack and whether the server is running, preview_url for "
    "the address the Preview tab shows, and devserver_logs for recent output (secrets are masked). Source edits "
    "reload through the framework's own hot reload; call devserver_restart only after changing config, "
    "environment or dependencies, and only while the server is running. After a turn that changes files, orvek "
    "checks the Preview tab itself and may send you the problems it found; call last_check to read the latest "
    "result.";

ProjectMCPServer::ProjectMCPServer(std::shared_ptr<ProjectBackend> backend)
    : backend_(std::move(backend)), core_(settings()) {}

// core_ is built before the body assigns backend_. That order works because the callbacks look at
// backend_ only when a tool call runs. With the path or the token missing, backend_ stays null and
// forward() answers that the host app is unreachable.
ProjectMCPServer::ProjectMCPServer(const ProjectServerConfiguration& configuration) : core_(settings()) {
    if (configuration.socketPath && configuration.token) {
        backend_ = std::make_shared<ProjectIPCClient>(*configuration.socketPath, *configuration.token);
    }
}

// Runs while core_ is still being initialised, so it must not touch core_. The callTool callback
// keeps the raw `this`, which ties the settings to this object's address.
platform::JSONRPCCore::Settings ProjectMCPServer::settings() {
    return {
        .serverName = serverName,
        .serverTitle = serverTitle,
        .serverVersion = serverVersion,
        .protocolVersion = protocolVersion,
        .supportedProtocolVersions = supportedProtocolVersions,
        .instructions = [] { return instructions; },
        .toolDefinitions = [] () -> const Json& { return toolDefinitions(); },
        .callTool = [this](const std::string& name, const Json& arguments) { return callTool(name, arguments); },
        .internalErrorText = platform::JSONRPCCore::InternalErrorText::plain,
        .errorsCarryData = false,
        .repairsTextsOfReplies = false,
    };
}

Json ProjectMCPServer::errorResponse(const Json& id, int code, std::string_view message) {
    return platform::JSONRPCCore::errorResponse(id, code, message);
}

std::optional<std::string> ProjectMCPServer::handleLine(std::string_view line) { return core_.handleLine(line); }

std::optional<Json> ProjectMCPServer::handleMessage(const Json& message) { return core_.handleMessage(message); }

}  // namespace orvek::project
