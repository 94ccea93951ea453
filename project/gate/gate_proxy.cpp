#include "project/gate/gate_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/text.hpp"
#include "project/gate/canonical_number.hpp"
#include "project/gate/json_outline.hpp"
#include "project/ipc/project_ipc.hpp"

namespace orvek::project::GateProxy {
namespace {

using platform::jsonMember;
using platform::jsonString;

// Only an object or an array counts as a JSON-RPC line. Numbers keep their text where a double would
// change it, so that ids (and every other number) pass through the gate as they were written.
std::optional<Json> parseLine(std::string_view text) {
    auto value = platform::parseJSON(text, platform::maxJSONDepth, platform::NumberTexts::exact);
    if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
    return value;
}

std::optional<std::string> methodOf(const Json& object) {
    const Json* method = jsonMember(object, "method");
    const std::string* text = method ? jsonString(*method) : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
}

bool isToolCall(const Json& value) { return value.is_object() && methodOf(value) == "tools/call"; }

// Whether a batch holds a tool call as an element of itself or of any batch nested in it: a child that
// flattens nested batches would run it.
bool holdsToolCall(const Json& batch) {
    std::vector<const Json*> pending{&batch};
    while (!pending.empty()) {
        const Json* array = pending.back();
        pending.pop_back();
        for (const Json& element : *array) {
            if (isToolCall(element)) return true;
            if (element.is_array()) pending.push_back(&element);
        }
    }
    return false;
}

template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars would also take a second sign; only digits may follow the one we allow.
    std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseDouble(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

Json textItem(std::string_view text) { return Json{{"text", std::string(text)}, {"type", "text"}}; }

}  // namespace

std::string line(const Json& value) {
    auto text = platform::writeJSON(value, platform::Unencodable::replace);
    return text ? std::move(*text) : std::string("{}");
}

std::optional<std::string> idKey(const Json* id) {
    if (id == nullptr) return std::nullopt;
    if (id->is_number_unsigned()) return "n:" + std::to_string(id->get<std::uint64_t>());
    if (id->is_number_integer()) return "n:" + std::to_string(id->get<std::int64_t>());
    // Any other number by its value, from the digits it was written with: a peer that answers 2.50 with
    // 2.5, or 1e2 with 100, names the same request.
    std::optional<std::string> written;
    if (auto text = platform::numberTextOf(*id)) {
        written = std::string(*text);
    } else if (id->is_number_float()) {
        if (!std::isfinite(id->get<double>())) return std::nullopt;
        written = id->dump();
    }
    if (written) {
        auto canonical = canonicalNumberText(*written);
        if (!canonical) return std::nullopt;
        return "n:" + std::move(*canonical);
    }
    if (const std::string* text = jsonString(*id)) return "s:" + *text;
    return std::nullopt;
}

Json idValue(std::string_view key) {
    if (key.starts_with("n:")) {
        std::string_view number = key.substr(2);
        if (auto value = parseInteger<std::int64_t>(number)) return *value;
        // Ids above the signed range keep their exact value.
        if (!number.starts_with("-")) {
            if (auto value = parseInteger<std::uint64_t>(number)) return *value;
        }
        // A JSON number goes back as written (a double where that writes it the same).
        if (auto value = platform::jsonNumberText(number)) return *value;
        if (auto value = parseDouble(number)) return *value;
    }
    return std::string(key.size() >= 2 ? key.substr(2) : std::string_view());
}

ClientMessage inspect(std::string_view text) {
    auto value = parseLine(text);
    if (!value) return Drop{};

    if (value->is_array()) {
        if (!holdsToolCall(*value)) return Forward{line(*value)};
        RefuseBatch refusal;
        for (const Json& element : *value) {
            if (!element.is_object()) continue;
            if (auto key = idKey(jsonMember(element, "id"))) refusal.ids.push_back(std::move(*key));
        }
        return refusal;
    }

    if (!isToolCall(*value)) return Forward{line(*value)};

    auto key = idKey(jsonMember(*value, "id"));
    if (!key) return Drop{};
    const Json* paramsMember = jsonMember(*value, "params");
    static const Json emptyObject = Json::object();
    const Json& params = paramsMember && paramsMember->is_object() ? *paramsMember : emptyObject;
    const Json* name = jsonMember(params, "name");
    const std::string* tool = name ? jsonString(*name) : nullptr;
    const Json* arguments = jsonMember(params, "arguments");
    auto argumentsJSON = platform::writeJSON(arguments ? *arguments : emptyObject);

    return ToolCall{
        .idKey = std::move(*key),
        .tool = tool ? *tool : std::string(),
        .argumentsJSON = argumentsJSON ? std::move(*argumentsJSON) : std::string("{}"),
        .line = line(*value),
    };
}

Forwarded forwarded(std::string_view text) {
    using Kind = Forwarded::Kind;
    auto value = parseLine(text);
    if (!value || !value->is_object()) return {};
    auto key = idKey(jsonMember(*value, "id"));
    auto method = methodOf(*value);

    if (key && method == "initialize") return {Kind::initialize, *key};
    if (!method) return {};
    if (*method == "notifications/initialized") return {Kind::initialized};
    if (key && *method == "ping") return {Kind::ping, *key};
    if (*method == "notifications/cancelled") {
        const Json* params = jsonMember(*value, "params");
        if (params == nullptr || !params->is_object()) return {};
        auto cancelled = idKey(jsonMember(*params, "requestId"));
        if (!cancelled) return {};
        return {Kind::cancelled, *cancelled};
    }
    if (key) return {Kind::request, *key};
    return {};
}

namespace {

// An id's JSON text read exactly. Wrapped in an array, since only the id's few bytes need parsing and a
// scalar alone is not a line.
std::optional<Json> parseID(std::string_view idText) {
    std::string wrapped;
    wrapped.reserve(idText.size() + 2);
    wrapped.append("[").append(idText).append("]");
    auto id = platform::parseJSON(wrapped, platform::maxJSONDepth, platform::NumberTexts::exact);
    if (!id || !id->is_array() || id->size() != 1) return std::nullopt;
    return std::move((*id)[0]);
}

// The top-level "id" of an object text, read exactly, without building the rest of it.
std::optional<Json> writtenID(std::string_view text) {
    auto outline = outlineJSON(text, platform::maxJSONDepth);
    if (!outline || !outline->isObject || !outline->idText) return std::nullopt;
    return parseID(*outline->idText);
}

// The id a reply of the gate's own carries: the request's as written when it gives this key.
Json replyID(std::string_view key, std::string_view request) {
    if (!request.empty()) {
        if (auto id = writtenID(request); id && idKey(&*id) == key) return std::move(*id);
    }
    return idValue(key);
}

}  // namespace

std::optional<std::string> responseIDKey(std::string_view text) {
    auto outline = outlineJSON(text, platform::maxJSONDepth);
    if (!outline || !outline->isObject || outline->hasMethod) return std::nullopt;
    if (!outline->hasResult && !outline->hasError) return std::nullopt;
    if (!outline->idText) return std::nullopt;
    auto id = parseID(*outline->idText);
    return id ? idKey(&*id) : std::nullopt;
}

std::string pingReply(std::string_view key, std::string_view request) {
    return line(Json{{"id", replyID(key, request)}, {"jsonrpc", "2.0"}, {"result", Json::object()}});
}

std::string refusal(std::string_view key, std::string_view message, std::string_view request) {
    Json result{{"content", Json::array({textItem(message)})}, {"isError", true}};
    return line(Json{{"id", replyID(key, request)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

std::string batchRefusal(const std::vector<std::string>& ids, std::string_view batch) {
    // The ids as the batch's objects wrote them, in the order that gave the keys.
    std::vector<std::pair<std::string, Json>> written;
    if (auto elements = parseLine(batch); elements && elements->is_array()) {
        for (const Json& element : *elements) {
            if (!element.is_object()) continue;
            const Json* id = jsonMember(element, "id");
            if (auto key = idKey(id)) written.emplace_back(std::move(*key), *id);
        }
    }
    Json replies = Json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool asWritten = i < written.size() && written[i].first == ids[i];
        replies.push_back(Json{
            {"error", {{"code", -32600}, {"message", std::string(batchRefusalMessage)}}},
            {"id", asWritten ? written[i].second : idValue(ids[i])},
            {"jsonrpc", "2.0"},
        });
    }
    return line(replies);
}

namespace {

// Whether the gate_check request line the socket client writes for these parameters stays within the
// host's limit, whatever the request's id. The argument text is escaped once more inside it, so a text of
// slashes, quotes or backslashes takes up to twice its bytes there.
bool fitsOneRequest(const Json& params) {
    const Json request = {
        {"v", ProjectIPC::version},
        {"id", std::numeric_limits<std::int64_t>::max()},
        {"method", std::string(ProjectIPC::rawValue(ProjectIPC::Method::gateCheck))},
        {"params", params},
    };
    auto text = platform::writeJSON(request);
    return text && text->size() <= ProjectIPC::maxRequestBytes;
}

}  // namespace

Json gateParams(const ToolCall& call, std::string_view callID) {
    Json params = Json::object();
    const std::string_view tool = platform::prefixCharacters(call.tool, maxToolCharacters);
    std::string_view sentTool = platform::prefixBytesAtCharacterBoundary(tool, maxToolBytes);
    // A first character longer than the limit is cut between its scalars, so the host always sees a name.
    if (sentTool.empty()) sentTool = platform::prefixBytesAtScalarBoundary(tool, maxToolBytes);
    params["tool"] = std::string(sentTool);
    params["call"] = std::string(callID);
    if (call.argumentsJSON.size() <= maxArgumentBytes) {
        params["arguments"] = call.argumentsJSON;
        if (fitsOneRequest(params)) return params;
        params.erase("arguments");
    }
    params["truncated"] = true;
    // A character cut at the end becomes U+FFFD rather than a broken sequence.
    const std::string_view text = call.argumentsJSON;
    auto head = [&](std::size_t bytes) { return platform::repairUTF8(text.substr(0, bytes)); };
    std::size_t longest = std::min(argumentHeadBytes, text.size());
    params["argumentsHead"] = head(longest);
    if (fitsOneRequest(params)) return params;
    // The longest head that fits: a longer head never gives a shorter line.
    std::size_t fits = 0;
    while (fits + 1 < longest) {
        std::size_t middle = fits + (longest - fits) / 2;
        params["argumentsHead"] = head(middle);
        (fitsOneRequest(params) ? fits : longest) = middle;
    }
    params["argumentsHead"] = head(fits);
    return params;
}

std::string addingNotes(const std::vector<std::string>& notes, std::string_view text) {
    if (notes.empty()) return std::string(text);
    auto value = parseLine(text);
    if (!value || !value->is_object()) return std::string(text);

    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += notes[i];
    }

    Json* result = value->contains("result") ? &(*value)["result"] : nullptr;
    Json* error = value->contains("error") ? &(*value)["error"] : nullptr;
    if (result != nullptr && result->is_object()) {
        Json* content = result->contains("content") ? &(*result)["content"] : nullptr;
        if (content == nullptr || !content->is_array()) {
            (*result)["content"] = Json::array();
            content = &(*result)["content"];
        }
        content->push_back(textItem(joined));
    } else if (error != nullptr && error->is_object()) {
        const Json* message = jsonMember(*error, "message");
        const std::string* old = message ? jsonString(*message) : nullptr;
        (*error)["message"] = (old ? *old : std::string()) + "\n" + joined;
    }
    return line(*value);
}

}  // namespace orvek::project::GateProxy
