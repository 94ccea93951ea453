#pragma once
// The JSON-RPC request core that both MCP tool servers run: one line in, one reply line or none out. It
// parses the line, tells requests, notifications and the client's responses apart, negotiates the protocol
// version, answers initialize, ping, tools/list and the empty resource and prompt lists, hands tools/call to
// its server, and turns every failure into the error reply of the standard codes. Where the two servers'
// replies differ, a setting says which way.

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orvek::platform {

// Thrown while answering a request; becomes an error reply with this code and message, and `data` inside the
// error object when the server's error objects carry it and the error has one.
class JSONRPCError : public std::runtime_error {
   public:
    JSONRPCError(int code, std::string message, std::optional<Json> data = std::nullopt)
        : std::runtime_error(message), code(code), message(std::move(message)), data(std::move(data)) {}

    int code;
    std::string message;
    std::optional<Json> data;
};

class JSONRPCCore {
   public:
    // What "any other failure while answering a request" (-32603) says.
    enum class InternalErrorText {
        plain,            // "Internal error"
        withDescription,  // "Internal error: " and the failure's description ("unknown failure" without one)
    };

    struct Settings {
        std::string_view serverName;
        std::string_view serverTitle;
        std::string_view serverVersion;
        std::string_view protocolVersion;  // answered when the client asks for none or an unknown one
        std::span<const std::string_view> supportedProtocolVersions;
        // The instructions of the initialize result, asked for at each initialize.
        std::function<std::string()> instructions;
        // The tools/list answer: the tool definitions, in order.
        std::function<const Json&()> toolDefinitions;
        // A tools/call: the tool's name and its arguments (an object); gives the call's result or throws.
        std::function<Json(const std::string& name, const Json& arguments)> callTool;

        InternalErrorText internalErrorText = InternalErrorText::plain;
        bool errorsCarryData = false;
        // A reply whose texts are not valid UTF-8 is written again with them repaired before it counts as
        // one that cannot be encoded.
        bool repairsTextsOfReplies = false;
    };

    // The reply to a reply that cannot be encoded (103 characters).
    static constexpr std::string_view unserialisableReply =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: unserialisable response"}})";

    explicit JSONRPCCore(Settings settings);

    // One reply line without its newline, or none. Never throws.
    std::optional<std::string> handleLine(std::string_view line);
    // The reply object, or none. Never throws.
    std::optional<Json> handleMessage(const Json& message);

    // {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}, plus `data` in the error
    // object when given.
    static Json errorResponse(const Json& id, int code, std::string_view message,
                              const std::optional<Json>& data = std::nullopt);

    const std::optional<std::string>& negotiatedProtocolVersion() const { return negotiatedProtocolVersion_; }
    bool isInitialized() const { return isInitialized_; }

   private:
    Json dispatch(const std::string& method, const Json& params);
    Json initialize(const Json& params);
    // The -32603 error reply for the failure being handled (inside a catch block).
    Json internalError(const Json& id) const;

    Settings settings_;
    std::optional<std::string> negotiatedProtocolVersion_;
    bool isInitialized_ = false;
};

}  // namespace orvek::platform
