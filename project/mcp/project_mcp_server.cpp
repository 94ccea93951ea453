#include "project/mcp/project_mcp_server.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "project/ipc/project_ipc_client.hpp"

namespace orvek::project {

namespace {

// What the agent gets when its reply cannot be encoded (a number JSON cannot carry, for instance).
constexpr std::string_view unserialisableResponseLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: unserialisable response"}})";

}  // namespace

const std::string ProjectMCPServer::instructions =
    "orvek runs this project's dev server when the user presses Run, and shows it in the Preview tab. You "
    "cannot start it. Call project_status to see the stack and whether the server is running, preview_url for "
    "the address the Preview tab shows, and devserver_logs for recent output (secrets are masked). Source edits "
    "reload through the framework's own hot reload; call devserver_restart only after changing config, "
    "environment or dependencies, and only while the server is running. After a turn that changes files, orvek "
    "checks the Preview tab itself and may send you the problems it found; call last_check to read the latest "
    "result.";

ProjectMCPServer::ProjectMCPServer(std::shared_ptr<ProjectBackend> backend) : backend_(std::move(backend)) {}

ProjectMCPServer::ProjectMCPServer(const ProjectServerConfiguration& configuration) {
    if (configuration.socketPath && configuration.token) {
        backend_ = std::make_shared<ProjectIPCClient>(*configuration.socketPath, *configuration.token);
    }
}

Json ProjectMCPServer::errorResponse(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

std::optional<std::string> ProjectMCPServer::handleLine(std::string_view line) {
    std::string_view trimmed = platform::trimWhitespace(line);
    if (trimmed.empty()) return std::nullopt;

    std::optional<Json> reply;
    if (std::optional<Json> message = platform::parseJSON(trimmed)) {
        reply = handleMessage(*message);
    } else {
        reply = errorResponse(nullptr, -32700, "Parse error");
    }
    if (!reply) return std::nullopt;
    // A number id goes back as it was written, even where a double would round it.
    if (auto id = reply->find("id"); id != reply->end() && id->is_number_float()) {
        if (std::optional<Json> exact = platform::exactMember(trimmed, "id")) *id = std::move(*exact);
    }
    if (std::optional<std::string> encoded = platform::writeJSON(*reply)) return encoded;
    return std::string(unserialisableResponseLine);
}

std::optional<Json> ProjectMCPServer::handleMessage(const Json& message) {
    if (!message.is_object()) {
        return errorResponse(nullptr, -32600, "Invalid Request: expected a single JSON-RPC object");
    }
    const Json* id = platform::jsonMember(message, "id");
    if (id && id->is_null()) id = nullptr;

    const Json* method = platform::jsonMember(message, "method");
    if (const std::string* methodName = method ? platform::jsonString(*method) : nullptr) {
        const Json* paramsMember = platform::jsonMember(message, "params");
        const Json params = paramsMember && paramsMember->is_object() ? *paramsMember : Json::object();

        if (!id) {
            if (*methodName == "notifications/initialized") isInitialized_ = true;
            return std::nullopt;
        }
        if (!(id->is_string() || id->is_number())) {
            return errorResponse(nullptr, -32600, "Invalid Request: id must be a string or number");
        }
        try {
            Json result = dispatch(*methodName, params);
            return Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}};
        } catch (const RPCError& error) {
            return errorResponse(*id, error.code, error.message);
        } catch (...) {
            platform::logCaughtFailure("answering " + *methodName);
            return errorResponse(*id, -32603, "Internal error");
        }
    }

    if (message.contains("result") || message.contains("error")) return std::nullopt;  // a client's response
    return errorResponse(id ? *id : Json(nullptr), -32600, "Invalid Request: missing method");
}

Json ProjectMCPServer::dispatch(const std::string& method, const Json& params) {
    if (method == "initialize") return initialize(params);
    if (method == "ping") return Json::object();
    if (method == "tools/list") return Json{{"tools", toolDefinitions()}};
    if (method == "tools/call") {
        const Json* name = platform::jsonMember(params, "name");
        const std::string* toolName = name ? platform::jsonString(*name) : nullptr;
        if (!toolName) throw RPCError(-32602, "Invalid params: missing tool name");
        const Json* arguments = platform::jsonMember(params, "arguments");
        return callTool(*toolName, arguments && arguments->is_object() ? *arguments : Json::object());
    }
    if (method == "resources/list") return Json{{"resources", Json::array()}};
    if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
    if (method == "prompts/list") return Json{{"prompts", Json::array()}};
    throw RPCError(-32601, "Method not found: " + method);
}

Json ProjectMCPServer::initialize(const Json& params) {
    // An unknown or missing version is answered with ours; the client decides whether it can live with it.
    std::string chosen(protocolVersion);
    const Json* requested = platform::jsonMember(params, "protocolVersion");
    if (const std::string* version = requested ? platform::jsonString(*requested) : nullptr) {
        if (std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), *version) !=
            supportedProtocolVersions.end()) {
            chosen = *version;
        }
    }
    negotiatedProtocolVersion_ = chosen;
    return Json{
        {"protocolVersion", chosen},
        {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
        {"serverInfo", Json{{"name", serverName}, {"title", serverTitle}, {"version", serverVersion}}},
        {"instructions", instructions},
    };
}

}  // namespace orvek::project
