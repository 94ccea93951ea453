#pragma once
// The MCP side of orvek-memory: takes one JSON-RPC line from the agent and gives back the one reply line, or
// none. It negotiates the protocol version, describes itself with instructions that name the session's
// browser Space, lists the five memory tools and answers each tool call from the memory store. Every tool
// failure becomes a tool result; only protocol faults become JSON-RPC errors.
//
// The server takes no lock of its own: it is used from one thread, and the store guards itself.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "memory/mcp/memory_server_configuration.hpp"
#include "memory/mcp/tool_arguments.hpp"
#include "memory/mcp/tool_outcome.hpp"
#include "memory/store/memory_entry.hpp"
#include "memory/store/memory_origin.hpp"
#include "memory/store/memory_records.hpp"
#include "memory/store/memory_store_error.hpp"
#include "platform/json_rpc_core.hpp"

namespace orvek::memory {

class MemoryStore;

class MemoryMCPServer {
   public:
    static constexpr std::string_view protocolVersion = "2025-06-18";
    static constexpr std::array<std::string_view, 4> supportedProtocolVersions = {
        "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
    static constexpr std::string_view serverName = "orvek-memory";
    static constexpr std::string_view serverTitle = "orvek memory";
    static constexpr std::string_view serverVersion = "0.1.0";
    static constexpr std::array<std::string_view, 5> toolNames = {"memory_search", "memory_add", "memory_update",
                                                                  "memory_forget", "memory_sites"};
    static constexpr std::string_view noSpaceSentence = "This session is not in a orvek Space.";
    static constexpr std::string_view pendingDetail =
        "orvek asked the user; this is saved only if they allow it. Do not call the tool again for it.";
    static constexpr std::string_view readsOffDetail = "the user turned off agent access to memory in orvek Settings";
    static constexpr std::string_view writesOffDetail =
        "the user does not allow agents to save memories (orvek Settings)";
    static constexpr std::string_view readOnlyDetail = "ORVEK_MEMORY_READ_ONLY is set";
    // The reply when a reply object cannot be written as JSON.
    static constexpr std::string_view unserialisableReply = orvek::platform::JSONRPCCore::unserialisableReply;

    // The fourteen sentences every session is told; initialize adds one about the session's Space.
    static const std::string& instructions();
    // The five tool definitions, in the order of toolNames.
    static const Json& toolDefinitions();

    // Display names for the `from` text of memories: every mirrored Space and every profile a Space names.
    struct OriginNames {
        std::map<std::string, std::string> spaces;
        std::map<std::string, std::string> profiles;

        OriginNames() = default;
        // From MemoryStore::spaces(); a failure counts as no Spaces.
        explicit OriginNames(MemoryStore& store);
    };

    // Why the store could not be opened.
    struct StoreOpenError {
        std::string description;
    };

    // A server over an open store.
    MemoryMCPServer(std::shared_ptr<MemoryStore> store, MemoryServerConfiguration configuration);
    // A server whose store failed to open: every tool answers memory_unavailable.
    MemoryMCPServer(StoreOpenError storeError, MemoryServerConfiguration configuration);
    // Opens the store at the path; a failure gives the second form. Never throws.
    MemoryMCPServer(const std::filesystem::path& databaseURL, MemoryServerConfiguration configuration);
    ~MemoryMCPServer();
    // The request core calls back into this object.
    MemoryMCPServer(const MemoryMCPServer&) = delete;
    MemoryMCPServer& operator=(const MemoryMCPServer&) = delete;

    const MemoryServerConfiguration& configuration() const { return configuration_; }
    // The kept opening error's description, or none when the store is open.
    const std::optional<std::string>& storeError() const { return storeError_; }
    MemoryStore* store() const { return store_.get(); }

    // One reply line without its newline, or none. Never throws.
    std::optional<std::string> handleLine(std::string_view line);
    // The reply object, or none. Never throws.
    std::optional<Json> handleMessage(const Json& message);

    const std::optional<std::string>& negotiatedProtocolVersion() const { return core_.negotiatedProtocolVersion(); }
    bool isInitialized() const { return core_.isInitialized(); }

    // `instructions` and one sentence naming the session's Space (or saying there is none).
    std::string sessionInstructions();
    // The session's Space: the store's mirror of it when known, else built from the environment.
    std::optional<MemorySpaceInfo> currentSpace();
    // "This session is in Space <name>" with " (profile <name>)" when a profile name is known, and ".".
    static std::string currentSentence(const MemorySpaceInfo& space);

    // The memory object of a tool result: the entry's JSON with ISO 8601 dates, plus `from` and `fits`; null
    // when the entry cannot be written.
    static Json json(const MemoryEntry& entry, const std::optional<MemorySpaceInfo>& current,
                     const OriginNames& names);
    // The `current` object of a tool result.
    static Json currentJSON(const std::optional<MemorySpaceInfo>& current);
    // The JSON-RPC error object.
    static Json errorResponse(const Json& id, int code, std::string_view message,
                              const std::optional<Json>& data = std::nullopt);

   private:
    orvek::platform::JSONRPCCore::Settings settings();
    Json callTool(const std::string& name, const Json& arguments);

    // The tools (memory_tools_read.cpp, memory_tools_write.cpp).
    ToolOutcome search(const ToolArguments& arguments);
    ToolOutcome sites();
    ToolOutcome add(const ToolArguments& arguments);
    ToolOutcome update(const ToolArguments& arguments);
    ToolOutcome forget(const ToolArguments& arguments);

    // The open store, or StoreUnavailable with the opening error.
    MemoryStore& openStore();
    // The user's settings; StoreUnavailable when they cannot be read.
    MemorySettings readSettings(MemoryStore& store);

    // Too long (over 500 scalars) before secrets; none when the trimmed text may be stored.
    static std::optional<ToolOutcome> contentRefusal(const std::string& text);
    static ToolOutcome pendingOutcome(const PendingMemoryWrite& pending, bool consent);
    static ToolOutcome outcome(const MemoryStoreError& error);

    MemoryServerConfiguration configuration_;
    std::shared_ptr<MemoryStore> store_;
    std::optional<std::string> storeError_;
    orvek::platform::JSONRPCCore core_;
};

}  // namespace orvek::memory
