/*
 * Turns one line of text into at most one line of reply. handleLine repairs and parses the text,
 * handleMessage sorts the parsed value into request, notification or response, and dispatch finds
 * the result for a request's method, calling back into the settings for the tools. Failures travel
 * up as exceptions until a catch turns them into an error reply. The negotiated version and the
 * initialized flag are the only state kept between lines; dispatch consults neither, so the order
 * of requests is not enforced here.
 */
#include "platform/json_rpc_core.hpp"

#include <algorithm>
#include <exception>

#include "platform/json_repair.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvek::platform {

// The names, versions and supported list in the settings are views, so the text behind them must
// outlive this object.
JSONRPCCore::JSONRPCCore(Settings settings) : settings_(std::move(settings)) {}

Json JSONRPCCore::errorResponse(const Json& id, int code, std::string_view message, const std::optional<Json>& data) {
    Json error = {{"code", code}, {"message", message}};
    if (data) error["data"] = *data;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

Json JSONRPCCore::internalError(const Json& id) const {
    // Both callers log the failure first, so the plain text loses nothing from the log.
    if (settings_.internalErrorText == InternalErrorText::plain) return errorResponse(id, -32603, "Internal error");
    return errorResponse(id, -32603, "Internal error: " + caughtFailureDescription());
}

std::optional<std::string> JSONRPCCore::handleLine(std::string_view line) {
    try {
        // Lines from the line loop are valid UTF-8 already; a caller handing in raw bytes gets the same.
        std::string repaired;
        if (!isValidUTF8(line)) {
            // `line`, and later `trimmed`, view this string, which is why it is declared outside
            // the block.
            repaired = repairUTF8(line);
            line = repaired;
        }
        const std::string_view trimmed = trimWhitespace(line);
        // A blank line gets no reply at all, not a parse error.
        if (trimmed.empty()) return std::nullopt;

        std::optional<Json> reply;
        if (std::optional<Json> message = parseJSON(trimmed)) {
            reply = handleMessage(*message);
        } else {
            reply = errorResponse(nullptr, -32700, "Parse error");
        }
        if (!reply) return std::nullopt;
        // A number id goes back as it was written, even where a double would round it.
        if (auto id = reply->find("id"); id != reply->end() && id->is_number_float()) {
            if (std::optional<Json> exact = exactMember(trimmed, "id")) *id = std::move(*exact);
        }
        if (std::optional<std::string> encoded = writeJSON(*reply)) return encoded;
        if (settings_.repairsTextsOfReplies) {
            // Only what cannot be written at all (a NaN, say) takes the fixed line.
            if (std::optional<std::string> encoded = writeJSON(repairedTexts(*reply))) return encoded;
        }
        // The fixed line carries a null id, so the client cannot match it to its request.
        return std::string(unserialisableReply);
    } catch (...) {
        logCaughtFailure("answering a line");
        return std::string(unserialisableReply);
    }
}

std::optional<Json> JSONRPCCore::handleMessage(const Json& message) {
    try {
        if (!message.is_object()) {
            return errorResponse(nullptr, -32600, "Invalid Request: expected a single JSON-RPC object");
        }
        const Json* id = jsonMember(message, "id");
        // An explicit null id counts as absent: {"method":"ping","id":null} is a notification and
        // gets no reply.
        if (id != nullptr && id->is_null()) id = nullptr;

        const Json* method = jsonMember(message, "method");
        if (const std::string* methodName = method != nullptr ? jsonString(*method) : nullptr) {
            if (id == nullptr) {
                // Any other message without an id is dropped here before dispatch, so a tools/call
                // sent that way never runs its tool.
                if (*methodName == "notifications/initialized") isInitialized_ = true;
                return std::nullopt;
            }
            if (!(id->is_string() || id->is_number())) {
                return errorResponse(nullptr, -32600, "Invalid Request: id must be a string or number");
            }
            const Json* paramsMember = jsonMember(message, "params");
            // Absent or non-object params become {}, so a tools/call with params ["x"] ends as
            // "missing tool name".
            const Json params = paramsMember != nullptr && paramsMember->is_object() ? *paramsMember : Json::object();
            // Caught here rather than by the outer handler, because the error reply must carry the
            // request's own id and the outer one answers with null.
            try {
                return Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", dispatch(*methodName, params)}};
            } catch (const JSONRPCError& error) {
                return errorResponse(*id, error.code, error.message,
                                     settings_.errorsCarryData ? error.data : std::nullopt);
            } catch (...) {
                logCaughtFailure("answering " + *methodName);
                return internalError(*id);
            }
        }

        if (jsonMember(message, "result") != nullptr || jsonMember(message, "error") != nullptr) {
            return std::nullopt;  // a response from the client
        }
        return errorResponse(id != nullptr ? *id : Json(nullptr), -32600, "Invalid Request: missing method");
    } catch (...) {
        logCaughtFailure("answering a message");
        return internalError(nullptr);
    }
}

Json JSONRPCCore::dispatch(const std::string& method, const Json& params) {
    if (method == "initialize") return initialize(params);
    if (method == "ping") return Json::object();
    if (method == "tools/list") return Json{{"tools", settings_.toolDefinitions()}};
    if (method == "tools/call") {
        const Json* name = jsonMember(params, "name");
        const std::string* toolName = name != nullptr ? jsonString(*name) : nullptr;
        if (toolName == nullptr) throw JSONRPCError(-32602, "Invalid params: missing tool name");
        const Json* arguments = jsonMember(params, "arguments");
        // callTool can count on an object: missing arguments, or arguments of another type, arrive
        // as {}.
        return settings_.callTool(*toolName,
                                  arguments != nullptr && arguments->is_object() ? *arguments : Json::object());
    }
    // Empty lists rather than "Method not found", although initialize announces only tools.
    if (method == "resources/list") return Json{{"resources", Json::array()}};
    if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
    if (method == "prompts/list") return Json{{"prompts", Json::array()}};
    throw JSONRPCError(-32601, "Method not found: " + method);
}

Json JSONRPCCore::initialize(const Json& params) {
    // An unknown or missing version is answered with ours; the client decides whether it can live with it.
    std::string chosen(settings_.protocolVersion);
    const Json* requested = jsonMember(params, "protocolVersion");
    // With versions A and B supported and B our own, a request for A gets A; a request for C, or
    // for a number, gets B.
    if (const std::string* version = requested != nullptr ? jsonString(*requested) : nullptr) {
        const auto& supported = settings_.supportedProtocolVersions;
        if (std::find(supported.begin(), supported.end(), *version) != supported.end()) chosen = *version;
    }
    // Set before instructions() is called, so it stays set even if that throws; a repeated
    // initialize overwrites it.
    negotiatedProtocolVersion_ = chosen;
    return Json{
        {"protocolVersion", chosen},
        {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
        {"serverInfo",
         Json{{"name", settings_.serverName}, {"title", settings_.serverTitle}, {"version", settings_.serverVersion}}},
        {"instructions", settings_.instructions()},
    };
}

}  // namespace orvek::platform
