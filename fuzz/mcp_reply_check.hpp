#pragma once
// What both MCP servers promise for each line an agent sends: at most one reply, on one line, that parses
// as a JSON-RPC object or a batch of them.

#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/json.hpp"

namespace orvek::fuzz {

inline void checkReply(const std::optional<std::string>& reply) {
    if (!reply) return;
    require(reply->find('\n') == std::string::npos, "a reply of more than one line");
    const auto value = platform::parseJSON(*reply);
    require(value.has_value(), "a reply that does not parse as JSON");
    auto isMessage = [](const platform::Json& message) {
        const platform::Json* version = platform::jsonMember(message, "jsonrpc");
        return version && *version == "2.0" && (message.contains("result") != message.contains("error"));
    };
    if (value->is_array()) {
        require(!value->empty(), "an empty batch reply");
        for (const auto& item : *value) require(isMessage(item), "a batch reply item that is no JSON-RPC reply");
    } else {
        require(isMessage(*value), "a reply that is no JSON-RPC reply");
    }
}

}  // namespace orvek::fuzz
