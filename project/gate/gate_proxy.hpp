#pragma once
// The rules orvek-gate applies to the JSON-RPC lines it relays between the agent and the browser-tools
// child: classification, id keys, the one-line encoding, the replies the gate writes itself, the
// parameters of a gate check and the notes added to results. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace orvek::project::GateProxy {

using Json = platform::Json;

inline constexpr std::string_view socketVariable = "ORVEK_GATE_SOCKET";
inline constexpr std::string_view tokenVariable = "ORVEK_GATE_TOKEN";
inline constexpr std::string_view attachVariable = "ORVEK_GATE_ATTACH";
inline constexpr std::string_view endpointVariable = "TARVEL_CDP_ENDPOINT";
inline constexpr std::string_view targetVariable = "TARVEL_CDP_TARGET_ID";

// Longest wait for a restarted child's answer to the replayed initialize.
inline constexpr double replayTimeout = 60.0;
// Largest argument text, in UTF-8 bytes, that a gate check carries whole.
inline constexpr std::size_t maxArgumentBytes = 12288;
// Socket time limit for gate_attach, gate_check and the gate_done of an arrived response.
inline constexpr double decisionTimeout = 900.0;
// Tool names sent to the host are cut to this many characters; a cut argument text keeps this many bytes.
inline constexpr std::size_t maxToolCharacters = 200;
// ... and to this many bytes, at a character boundary: one character can hold any number of combining
// marks, and the name must leave the request line room within the host's limit. A first character longer
// than that is cut between two of its scalars instead, so that a name never becomes empty.
inline constexpr std::size_t maxToolBytes = 1024;
inline constexpr std::size_t argumentHeadBytes = maxArgumentBytes - 512;

inline constexpr std::string_view unreachableMessage =
    "orvek could not check this browser action, so it was not done. orvek may have quit. Nothing was "
    "clicked or sent.";
inline constexpr std::string_view startFailedMessage =
    "orvek could not start its browser tools for this tab, so nothing was done in the page. Carry on "
    "without the browser and say what you couldn't check.";
inline constexpr std::string_view batchRefusalMessage = "orvek does not accept batched tool calls.";

// One agent tools/call that the gate holds until the host app decides.
struct ToolCall {
    std::string idKey;
    std::string tool;           // params.name, or empty
    std::string argumentsJSON;  // params.arguments written compactly ("{}" when absent)
    std::string line = {};      // the whole request re-encoded: what the child gets when allowed
    bool operator==(const ToolCall&) const = default;
};

// The verdict on one line from the agent.
struct Forward {
    std::string line;  // the re-encoded line to pass on
    bool operator==(const Forward&) const = default;
};
struct RefuseBatch {
    std::vector<std::string> ids;  // id keys to answer with an error, in batch order
    bool operator==(const RefuseBatch&) const = default;
};
struct Drop {
    bool operator==(const Drop&) const = default;
};
using ClientMessage = std::variant<Forward, ToolCall, RefuseBatch, Drop>;

// What a line about to be forwarded is. For `cancelled`, idKey is the key of the request being
// cancelled; for `initialized` and `other` it is empty.
struct Forwarded {
    enum class Kind { initialize, ping, cancelled, request, initialized, other };
    Kind kind = Kind::other;
    std::string idKey = {};
    bool operator==(const Forwarded&) const = default;
};

ClientMessage inspect(std::string_view line);
Forwarded forwarded(std::string_view line);

// A JSON-RPC id as a comparable key: "n:<number>" or "s:<string>"; none for every other value. A number's
// key holds the canonical text of its value (canonicalNumberText), so that 2.50 and 2.5 give one key
// "n:2.5", 1e2 and 100 the key "n:100", and integers of any length their exact digits.
std::optional<std::string> idKey(const Json* id);
// The JSON value a key stands for (integer, double, number text or string).
Json idValue(std::string_view key);
// Compact JSON with sorted keys and escaped slashes; "{}" when the value cannot be written.
std::string line(const Json& value);

// The replies the gate writes itself, with the id each key stands for. Given the agent's line they answer,
// they carry each id as it was written there (2.50 stays 2.50), for an agent that compares ids by their
// text; without it, or for a key the line does not give, the key's own value.
std::string pingReply(std::string_view idKey, std::string_view request = {});
std::string refusal(std::string_view idKey, std::string_view message, std::string_view request = {});
std::string batchRefusal(const std::vector<std::string>& ids, std::string_view batch = {});
// The arguments go whole when they hold at most maxArgumentBytes and the whole request line still fits the
// host's request limit once they are escaped in it; otherwise "truncated" and the longest head of at most
// argumentHeadBytes whose request line fits.
Json gateParams(const ToolCall& call, std::string_view callID);

// The id key of a response (a line with "result" or "error" and no "method"); none otherwise.
std::optional<std::string> responseIDKey(std::string_view line);
// The response with the notes joined into one more text item (results) or appended to the message
// (errors); the line unchanged when there are no notes or it is not a JSON object.
std::string addingNotes(const std::vector<std::string>& notes, std::string_view line);

}  // namespace orvek::project::GateProxy
