#pragma once
// The memory tool server's small error and result types: a JSON-RPC error thrown while answering a request,
// a bad tool argument, a store that cannot be used, why a tool declined, and a tool result under
// construction.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_rpc_core.hpp"

namespace orvek::memory {

using Json = orvek::platform::Json;

// Thrown while answering a request; becomes a JSON-RPC error reply with this code and message (and `data`
// inside the error object only when present).
class RPCError : public orvek::platform::JSONRPCError {
   public:
    RPCError(int code, std::string message, std::optional<Json> data = std::nullopt)
        : JSONRPCError(code, std::move(message), std::move(data)) {}
};

// Thrown by the argument accessors and the tools' argument rules; becomes the `invalid_arguments` tool
// result, never a JSON-RPC error.
class ToolInputError : public std::runtime_error {
   public:
    explicit ToolInputError(std::string message) : std::runtime_error(message), message(std::move(message)) {}

    std::string message;
};

// Thrown by a tool when the store failed to open or the user's settings cannot be read; becomes the
// `memory_unavailable` tool result with the underlying error's description.
class StoreUnavailable : public std::runtime_error {
   public:
    explicit StoreUnavailable(std::string underlyingDescription)
        : std::runtime_error(underlyingDescription), underlyingDescription(std::move(underlyingDescription)) {}

    std::string underlyingDescription;
};

// Why a tool declined to do what it was asked.
enum class MemoryRefusal { secretDetected, siteOptedOut, restrictedSite, readOnly, tooLong, writesOff, readsOff };

// "secret_detected", "site_opted_out", "restricted_site", "read_only", "too_long", "writes_off", "reads_off".
std::string_view rawValue(MemoryRefusal refusal);
std::optional<MemoryRefusal> memoryRefusalFromRaw(std::string_view raw);

// A tool result under construction. The text the agent reads is always the JSON of `structured`.
struct ToolOutcome {
    Json structured = Json::object();
    bool isError = false;

    // `{"refused": <reason>, "detail": <detail>}` plus every member of `extra` (an extra member replaces one
    // of the same name); an error result.
    static ToolOutcome refused(MemoryRefusal reason, std::string_view detail, const Json& extra = Json::object());

    // The MCP `tools/call` result: `content` with one text element (the JSON of the tidied payload, or
    // "{}" when it cannot be written), `structuredContent` (the tidied payload) and `isError`, always present.
    Json asCallToolResult() const;
};

}  // namespace orvek::memory
