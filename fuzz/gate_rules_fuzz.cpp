// The gate's message rules on any line from the agent or the child: classification, id keys, the replies
// the gate writes itself, the notes added to results, and the parameters of a gate check, whose request
// line must fit the helper socket's request limit whatever the request's id.
//
// Texts past the usual input sizes come from a marker: when the first byte is odd, the text between the
// first two "@@" in the rest is repeated to about 24 KB (a tool name or argument text near the limits).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "project/gate/gate_proxy.hpp"
#include "project/ipc/project_ipc.hpp"

namespace {

using namespace orvek::project;
using orvek::fuzz::require;
using orvek::platform::Json;

std::string expanded(std::string_view text) {
    const std::size_t open = text.find("@@");
    const std::size_t close = open == std::string_view::npos ? open : text.find("@@", open + 2);
    if (close == std::string_view::npos || close == open + 2) return std::string(text);
    const std::string_view piece = text.substr(open + 2, close - open - 2);
    std::string out(text.substr(0, open));
    while (out.size() < 24000) out += piece;
    out += text.substr(close + 2);
    return out;
}

bool parses(std::string_view text) { return orvek::platform::parseJSON(text).has_value(); }

bool isKey(const std::string& key) { return key.starts_with("n:") || key.starts_with("s:"); }

// A key names one value: that value keyed again gives the same key.
bool roundTrips(const std::string& key) {
    const Json value = GateProxy::idValue(key);
    return GateProxy::idKey(&value) == key;
}

// The key of the id a reply of the gate's own carries.
std::optional<std::string> replyKey(std::string_view reply) {
    auto value = orvek::platform::parseJSON(reply, orvek::platform::maxJSONDepth, orvek::platform::NumberTexts::exact);
    const Json* id = value ? orvek::platform::jsonMember(*value, "id") : nullptr;
    return GateProxy::idKey(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text = data[0] & 1 ? expanded(orvek::fuzz::textOf(data + 1, size - 1))
                                         : std::string(orvek::fuzz::textOf(data + 1, size - 1));

    const GateProxy::ClientMessage message = GateProxy::inspect(text);
    if (const auto* forward = std::get_if<GateProxy::Forward>(&message)) {
        require(parses(forward->line) && forward->line.find('\n') == std::string::npos, "a forwarded line that is not one JSON line");
        const auto kind = GateProxy::forwarded(forward->line);
        if (!kind.idKey.empty()) require(isKey(kind.idKey), "a forwarded id key of no kind");
    } else if (const auto* call = std::get_if<GateProxy::ToolCall>(&message)) {
        require(isKey(call->idKey), "a tool call without an id key");
        require(roundTrips(call->idKey), "a tool call's key that names another value");
        require(parses(call->argumentsJSON), "tool arguments that are not JSON");
        require(parses(call->line), "a tool call line that is not JSON");
        const Json params = GateProxy::gateParams(*call, "0f8fad5b-d9cb-469f-a165-70867728950e");
        const Json request = {{"v", ProjectIPC::version},
                              {"id", std::numeric_limits<std::int64_t>::max()},
                              {"method", "gate_check"},
                              {"params", params}};
        const auto line = ProjectIPC::encodeLine(request);
        require(line.has_value(), "gate_check parameters that cannot be written");
        require(line->size() - 1 <= ProjectIPC::maxRequestBytes, "a gate_check request past the request limit");
        if (params.contains("arguments")) {
            require(params["arguments"] == call->argumentsJSON, "whole arguments that are not the call's");
        } else {
            require(params.value("truncated", false), "cut arguments not marked truncated");
        }
        require(GateProxy::pingReply(call->idKey).find('\n') == std::string::npos, "a ping reply of two lines");
        require(parses(GateProxy::refusal(call->idKey, GateProxy::unreachableMessage)), "a refusal that is not JSON");
        require(replyKey(GateProxy::refusal(call->idKey, "no", call->line)) == call->idKey,
                "a refusal whose id is not the call's");
    } else if (const auto* batch = std::get_if<GateProxy::RefuseBatch>(&message)) {
        for (const auto& key : batch->ids) require(isKey(key), "a batch id key of no kind");
        require(parses(GateProxy::batchRefusal(batch->ids)), "a batch refusal that is not JSON");
    }

    // The same text as a line from the child.
    if (const auto key = GateProxy::responseIDKey(text)) {
        require(isKey(*key) && roundTrips(*key), "a response id key of no kind, or of another value");
    }
    const std::string noted = GateProxy::addingNotes({"note one", "note \"two\""}, text);
    if (noted != text) require(parses(noted), "a noted response that is not JSON");
    return 0;
}
