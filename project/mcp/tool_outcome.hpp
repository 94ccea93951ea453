#pragma once
// The project tool server's small error and result types: a JSON-RPC error thrown while answering a
// request, a bad tool argument, and a tool result under construction.

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/json.hpp"
#include "platform/json_rpc_core.hpp"

namespace orvek::project {

// Thrown while answering a request; becomes a JSON-RPC error reply with this code and message.
class RPCError : public platform::JSONRPCError {
   public:
    RPCError(int code, std::string message) : JSONRPCError(code, std::move(message)) {}
};

// Thrown by a tool's argument checks; the tool layer turns it into a tool result, never a JSON-RPC error.
class ToolInputError : public std::runtime_error {
   public:
    explicit ToolInputError(std::string message) : std::runtime_error(message), message(std::move(message)) {}

    std::string message;
};

// A tool result under construction.
struct ToolOutcome {
    platform::Json structured = platform::Json::object();  // the structured content
    bool isError = false;
    std::optional<std::string> text;  // what the agent reads; absent means the JSON text of `structured`

    // The MCP `tools/call` result: one text element, the structured content and `isError` (always present).
    platform::Json asCallToolResult() const&;
    platform::Json asCallToolResult() &&;  // moves the structured content instead of copying it
};

}  // namespace orvek::project
