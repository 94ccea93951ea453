#pragma once
// The MCP side of orvek-project: takes one JSON-RPC line from the agent and gives back the one reply line,
// or none. It negotiates the protocol version, lists the five project tools and answers each tool call by
// asking the host app through a ProjectBackend.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_rpc_core.hpp"
#include "project/ipc/project_backend.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/mcp/project_server_configuration.hpp"
#include "project/mcp/tool_outcome.hpp"

namespace orvek::project {

class ProjectMCPServer {
   public:
    static constexpr std::string_view protocolVersion = "2025-06-18";
    static constexpr std::array<std::string_view, 4> supportedProtocolVersions = {
        "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
    static constexpr std::string_view serverName = "orvek-project";
    static constexpr std::string_view serverTitle = "orvek project";
    static constexpr std::string_view serverVersion = "0.1.0";
    static const std::string instructions;

    // Tool constants.
    static constexpr double requestTimeout = 5;   // seconds, every call but the restart
    static constexpr double restartTimeout = 50;  // seconds, devserver_restart
    static constexpr std::size_t maxLogLineForAgent = 1000;  // characters
    static constexpr std::int64_t defaultLogLimit = 200;
    static constexpr std::int64_t maxLogLimit = 500;
    static constexpr std::size_t maxCheckDetail = 1000;  // characters
    static constexpr std::string_view unreachableMessage = "orvek is not reachable. It may have quit.";
    static constexpr std::string_view timeoutMessage = "orvek did not answer in time.";
    static constexpr std::string_view noCheckMessage =
        "orvek has not checked the preview yet. Checks run after you change files while the dev server runs.";
    static constexpr std::array<std::string_view, 5> toolNames = {
        "project_status", "devserver_logs", "devserver_restart", "preview_url", "last_check"};
    // The answer of tools/list: the five definitions, in the order of toolNames.
    static const platform::Json& toolDefinitions();

    // Without a backend every tool call answers that the host app cannot be reached.
    explicit ProjectMCPServer(std::shared_ptr<ProjectBackend> backend);
    // Uses a socket client (not yet connected) when both the socket path and the token are given.
    explicit ProjectMCPServer(const ProjectServerConfiguration& configuration);
    // The request core calls back into this object.
    ProjectMCPServer(const ProjectMCPServer&) = delete;
    ProjectMCPServer& operator=(const ProjectMCPServer&) = delete;

    // One reply line without its newline, or none. Never throws.
    std::optional<std::string> handleLine(std::string_view line);
    // The reply object, or none. Never throws.
    std::optional<platform::Json> handleMessage(const platform::Json& message);

    // {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}, never with `data`.
    static platform::Json errorResponse(const platform::Json& id, int code, std::string_view message);

    const std::optional<std::string>& negotiatedProtocolVersion() const { return core_.negotiatedProtocolVersion(); }
    bool isInitialized() const { return core_.isInitialized(); }

   private:
    platform::JSONRPCCore::Settings settings();

    // The tool layer.
    platform::Json callTool(const std::string& name, const platform::Json& arguments);
    static platform::Json logParams(const platform::Json& arguments);
    static std::optional<std::int64_t> integer(const platform::Json* value, std::string_view name);
    platform::Json forward(ProjectIPC::Method method, const platform::Json& params);
    static platform::Json capLogLines(platform::Json reply);
    static platform::Json lastCheckResult(const platform::Json& reply);

    std::shared_ptr<ProjectBackend> backend_;
    platform::JSONRPCCore core_;
};

}  // namespace orvek::project
