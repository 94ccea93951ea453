/*
 * Connects a JSON-RPC core to a memory store and turns each result or failure into something the
 * core can send. Lines and messages go straight to the core, which calls back through the
 * functions set at construction for the session's instructions, the tool list and tool calls. A
 * tool call is dispatched by name, and exceptions are translated in one place, so the tools can
 * throw instead of building error results. The object also works without an open store: the reason
 * is kept and reported when a tool asks for the store.
 */
#include "memory/mcp/memory_mcp_server.hpp"

#include <algorithm>

#include "memory/policy/secret_detector.hpp"
#include "memory/store/memory_store.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvek::memory {

namespace json = orvek::platform;

// The core is the last member declared, so the configuration and store already exist when
// settings() runs. Its callbacks hold this object's address, so the server must stay where it was
// built.
MemoryMCPServer::MemoryMCPServer(std::shared_ptr<MemoryStore> store, MemoryServerConfiguration configuration)
    : configuration_(std::move(configuration)), store_(std::move(store)), core_(settings()) {
    // A null store is treated like one that failed to open: openStore() then throws
    // StoreUnavailable instead of dereferencing null.
    if (!store_) storeError_ = "no memory store";
}

MemoryMCPServer::MemoryMCPServer(StoreOpenError storeError, MemoryServerConfiguration configuration)
    : configuration_(std::move(configuration)), storeError_(std::move(storeError.description)), core_(settings()) {}

MemoryMCPServer::MemoryMCPServer(const std::filesystem::path& databaseURL, MemoryServerConfiguration configuration)
    : configuration_(std::move(configuration)), core_(settings()) {
    try {
        // The member is assigned only once construction has succeeded, so after a throw it is
        // still null, which is the state openStore() tests for.
        store_ = std::make_shared<MemoryStore>(databaseURL);
    } catch (const std::exception& error) {
        storeError_ = error.what();
    } catch (...) {
        // An exception not derived from std::exception carries no description to keep, so a fixed
        // text stands in for it.
        storeError_ = "the memory store could not be opened";
    }
}

MemoryMCPServer::~MemoryMCPServer() = default;

// The text is joined once, on the first call, and the same string is returned from then on.
// Nothing about the session may go in here; sessionInstructions() appends that to a copy.
const std::string& MemoryMCPServer::instructions() {
    static const std::string text = [] {
        // Order matters: "Do not retry any of these" refers back to the refusals and pending
        // writes named just before it. The 500 characters stated here must stay equal to the limit
        // in contentRefusal().
        constexpr std::string_view sentences[] = {
            "orvek memory is a local store of durable facts about the user, kept on this Mac only.",
            "Call memory_search before asking the user for something they may already have told you.",
            "Call memory_add for durable user facts, preferences and site-specific notes that will matter in future "
            "sessions; not for transient task state, page contents, or anything you can look up again.",
            "Never store credentials, API keys, tokens, card numbers or other secrets: such text is refused with "
            "{\"refused\":\"secret_detected\"}.",
            "Keep text to one clear sentence of at most 500 characters.",
            "Prefer passing `key` (for example \"editor\" or \"github.username\") so a later memory_add with the "
            "same key replaces the old value instead of duplicating it.",
            "Scope: \"global\" for facts true everywhere, \"space\" for the current browser Space, \"site\" for one "
            "website (pass `site` or `tab_url`).",
            "Writes are refused on sites the user opted out of and on sensitive sites (banking, health, government "
            "ID, adult, password managers, sign-in and checkout pages).",
            "The user decides in orvek how agents may save: a write can come back {\"pending\": true} (orvek is "
            "asking the user; it is saved only if they allow it) or {\"refused\":\"writes_off\"}, and reads can "
            "come back {\"refused\":\"reads_off\"}.",
            "Do not retry any of these.",
            "Call memory_forget when the user asks you to forget something.",
            "orvek keeps one memory library for all of the user's Spaces and profiles (a profile is a set of "
            "logins, such as Work or Personal).",
            "Every memory says where it was made in `from` (Space, profile and site), and `fits` compares that "
            "with this session: \"this_space\", \"same_profile\", \"other_profile\" or \"unknown\".",
            "Use a memory only if it fits the current Space and profile; when you rely on one from another "
            "profile, say so to the user.",
        };
        std::string joined;
        for (std::string_view sentence : sentences) {
            if (!joined.empty()) joined += ' ';
            joined += sentence;
        }
        return joined;
    }();
    return text;
}

orvek::platform::JSONRPCCore::Settings MemoryMCPServer::settings() {
    // Designated initialisers must follow the order in which the core declares its fields. The
    // instructions are passed as a function, so the Space is looked up when the core asks for
    // them, not during construction.
    return {
        .serverName = serverName,
        .serverTitle = serverTitle,
        .serverVersion = serverVersion,
        .protocolVersion = protocolVersion,
        .supportedProtocolVersions = supportedProtocolVersions,
        .instructions = [this] { return sessionInstructions(); },
        .toolDefinitions = []() -> const Json& { return toolDefinitions(); },
        .callTool = [this](const std::string& name, const Json& arguments) { return callTool(name, arguments); },
        .internalErrorText = orvek::platform::JSONRPCCore::InternalErrorText::withDescription,
        .errorsCarryData = true,
        .repairsTextsOfReplies = true,
    };
}

Json MemoryMCPServer::errorResponse(const Json& id, int code, std::string_view message,
                                    const std::optional<Json>& data) {
    return orvek::platform::JSONRPCCore::errorResponse(id, code, message, data);
}

std::optional<std::string> MemoryMCPServer::handleLine(std::string_view line) { return core_.handleLine(line); }

std::optional<Json> MemoryMCPServer::handleMessage(const Json& message) { return core_.handleMessage(message); }

std::string MemoryMCPServer::sessionInstructions() {
    std::string text = instructions();
    text += ' ';
    if (auto space = currentSpace()) {
        text += currentSentence(*space);
    } else {
        text += noSpaceSentence;
    }
    return text;
}

// Without a Space ID there is no current Space, even if a name is configured. With one, the
// store's record wins over the configured names, which serve only when the store is absent, fails
// or does not know the ID.
std::optional<MemorySpaceInfo> MemoryMCPServer::currentSpace() {
    if (!configuration_.spaceID) return std::nullopt;
    if (store_) {
        try {
            if (auto known = store_->space(*configuration_.spaceID)) return known;
        } catch (...) {
            // An unreadable mirror is no worse than a Space it does not know.
            json::logCaughtFailure("reading the session's Space");
        }
    }
    MemorySpaceInfo space;
    space.spaceID = *configuration_.spaceID;
    space.spaceName = configuration_.spaceName.value_or("this Space");
    space.profileID = configuration_.profileID;
    space.profileName = configuration_.profileName;
    return space;
}

// A Space "Work" with profile "Personal" gives "This session is in Space Work (profile
// Personal)."; without a profile name the bracketed part is dropped.
std::string MemoryMCPServer::currentSentence(const MemorySpaceInfo& space) {
    std::string sentence = "This session is in Space " + space.spaceName;
    if (space.profileName) sentence += " (profile " + *space.profileName + ")";
    sentence += '.';
    return sentence;
}

Json MemoryMCPServer::callTool(const std::string& name, const Json& arguments) {
    const ToolArguments args(arguments);
    ToolOutcome result;
    try {
        if (name == "memory_search") {
            result = search(args);
        } else if (name == "memory_add") {
            result = add(args);
        } else if (name == "memory_update") {
            result = update(args);
        } else if (name == "memory_forget") {
            result = forget(args);
        } else if (name == "memory_sites") {
            result = sites();
        } else {
            throw RPCError(-32602, "Unknown tool: " + name);
        }
    } catch (const RPCError&) {
        // Passed on unchanged, so that an unknown tool name ends as a JSON-RPC error with code
        // -32602 and not as a tool result like the failures below.
        throw;
    } catch (const ToolInputError& error) {
        result = ToolOutcome{{{"error", "invalid_arguments"}, {"detail", error.message}}, true};
    } catch (const StoreUnavailable& error) {
        result = ToolOutcome{{{"error", "memory_unavailable"}, {"detail", error.underlyingDescription}}, true};
    } catch (const MemoryStoreError& error) {
        result = outcome(error);
    } catch (const std::exception& error) {
        // Only this unexpected kind is logged here; the kinds handled above have an error code of
        // their own for the agent.
        json::logCaughtFailure("tool " + name);
        result = ToolOutcome{{{"error", "internal"}, {"detail", error.what()}}, true};
    }
    return result.asCallToolResult();
}

// Picks the result by the type of error held. Most become an error code with the flag set to true;
// a text that is too long is reported as a refusal, in the same form as contentRefusal() uses.
ToolOutcome MemoryMCPServer::outcome(const MemoryStoreError& error) {
    using E = MemoryStoreError;
    return std::visit(
        [](const auto& value) -> ToolOutcome {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, E::SQLite>) {
                return {{{"error", "memory_unavailable"}, {"detail", value.message}}, true};
            } else if constexpr (std::is_same_v<T, E::NotFound>) {
                return {{{"error", "not_found"}, {"id", value.id}}, true};
            } else if constexpr (std::is_same_v<T, E::InvalidDraft>) {
                return {{{"error", "invalid_arguments"}, {"detail", value.reason}}, true};
            } else if constexpr (std::is_same_v<T, E::TextTooLong>) {
                return ToolOutcome::refused(MemoryRefusal::tooLong,
                                            "text exceeds " + std::to_string(value.limit) + " characters",
                                            {{"limit", value.limit}});
            } else if constexpr (std::is_same_v<T, E::KeyConflict>) {
                return {{{"error", "key_conflict"}, {"key", value.key}, {"live_id", value.liveID}}, true};
            } else {
                // Takes whatever alternative is not named above and relies on it having a
                // `reason`. A new kind of store error needs its own branch, or it will fail to
                // compile or be reported as a dropped pending write.
                return {{{"error", "pending_dropped"}, {"reason", rawValue(value.reason)}}, true};
            }
        },
        error.value());
}

std::optional<ToolOutcome> MemoryMCPServer::contentRefusal(const std::string& text) {
    constexpr std::size_t limit = 500;
    // Counts Unicode scalars, not bytes: 500 two-byte letters pass although they take 1000 bytes,
    // while 501 plain letters are refused.
    const std::size_t scalars = json::scalarCount(text);
    if (scalars > limit) {
        return ToolOutcome::refused(MemoryRefusal::tooLong,
                                    "text is " + std::to_string(scalars) + " characters; the limit is " +
                                        std::to_string(limit),
                                    {{"limit", limit}});
    }
    // Runs only on texts within the limit, so the detector's input stays bounded. A 600-character
    // text containing a key is therefore refused as too long, with no mention of the secret.
    if (auto pattern = SecretDetector::detect(text)) {
        // The reply names the kind of pattern and leaves out the matching text, so the secret is
        // not repeated in the result.
        const std::string label(rawValue(*pattern));
        return ToolOutcome::refused(MemoryRefusal::secretDetected,
                                    "text matches the " + label + " pattern; never store credentials",
                                    {{"pattern", label}});
    }
    return std::nullopt;
}

// Waiting for the user is not a failure, so the flag is false. The detail tells the agent not to
// call again.
ToolOutcome MemoryMCPServer::pendingOutcome(const PendingMemoryWrite& pending, bool consent) {
    return {{{"pending", true}, {"pending_id", pending.id}, {"consent", consent}, {"detail", pendingDetail}}, false};
}

MemoryStore& MemoryMCPServer::openStore() {
    // Tools reach the store through this check, and callTool() turns the exception into a
    // memory_unavailable result. The fallback text covers a null store with no recorded reason.
    if (!store_) throw StoreUnavailable(storeError_.value_or("no memory store"));
    return *store_;
}

MemorySettings MemoryMCPServer::readSettings(MemoryStore& store) {
    // The store's own lock guards the read; no lock is added here (the store's lock is not re-entrant).
    try {
        return store.settings();
    } catch (const std::exception& error) {
        // Rethrown as StoreUnavailable so that callTool() answers memory_unavailable; a plain
        // std::exception would otherwise be reported as internal.
        throw StoreUnavailable(error.what());
    }
}

}  // namespace orvek::memory
