#include "platform/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/text.hpp"

namespace orvek::platform {

namespace {

// What a value holds that the writer cannot put into JSON as it stands.
struct Findings {
    bool nonFinite = false;   // NaN or an infinity (nlohmann would write null)
    bool discarded = false;   // a parse failure marker that reached the writer
};

// Looks for non-finite numbers with an explicit stack, so that no nesting depth can exhaust the call stack.
// Strings are left to the dump, which checks their UTF-8 anyway.
Findings scan(const Json& root) {
    Findings found;
    std::vector<const Json*> pending;
    auto visit = [&](const Json& value) {
        switch (value.type()) {
            case Json::value_t::number_float:
                if (!std::isfinite(value.get_ref<const Json::number_float_t&>())) found.nonFinite = true;
                break;
            case Json::value_t::discarded:
                found.discarded = true;
                break;
            case Json::value_t::array:
            case Json::value_t::object:
                pending.push_back(&value);
                break;
            default:
                break;
        }
    };
    visit(root);
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        if (value->is_array()) {
            for (const auto& element : value->get_ref<const Json::array_t&>()) visit(element);
        } else {
            for (const auto& member : value->get_ref<const Json::object_t&>()) visit(member.second);
        }
    }
    return found;
}

// A copy with every text (keys too) repaired to valid UTF-8 and every non-finite number or discarded value
// turned into null. Built with an explicit stack of (source, destination) pairs.
Json repaired(const Json& root) {
    auto fixScalar = [](const Json& value) -> Json {
        switch (value.type()) {
            case Json::value_t::string:
                return repairUTF8(value.get_ref<const std::string&>());
            case Json::value_t::number_float:
                return std::isfinite(value.get_ref<const Json::number_float_t&>()) ? value : Json(nullptr);
            case Json::value_t::discarded:
                return nullptr;
            default:
                return value;
        }
    };
    if (!root.is_structured()) return fixScalar(root);

    Json result = root.is_array() ? Json::array() : Json::object();
    std::vector<std::pair<const Json*, Json*>> pending{{&root, &result}};
    while (!pending.empty()) {
        auto [source, target] = pending.back();
        pending.pop_back();
        if (source->is_array()) {
            const auto& elements = source->get_ref<const Json::array_t&>();
            auto& out = target->get_ref<Json::array_t&>();
            out.reserve(elements.size());
            for (const auto& element : elements) {
                if (element.is_structured()) {
                    out.emplace_back(element.is_array() ? Json::array() : Json::object());
                } else {
                    out.emplace_back(fixScalar(element));
                }
            }
            // The array is complete now, so the addresses of its elements are stable.
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (elements[i].is_structured()) pending.emplace_back(&elements[i], &out[i]);
            }
        } else {
            auto& out = target->get_ref<Json::object_t&>();
            for (const auto& [key, element] : source->get_ref<const Json::object_t&>()) {
                // Two keys may repair to the same text; the later one (in byte order) wins, as in any object
                // built by assignment.
                Json& slot = out[repairUTF8(key)];
                if (element.is_structured()) {
                    slot = element.is_array() ? Json::array() : Json::object();
                    pending.emplace_back(&element, &slot);  // std::map nodes never move
                } else {
                    slot = fixScalar(element);
                }
            }
        }
    }
    return result;
}

// The compact text with every "/" written as "\/". In compact output a "/" can only stand inside a string.
std::string escapeSlashes(std::string text) {
    std::size_t slashes = 0;
    for (char c : text) slashes += (c == '/');
    if (slashes == 0) return text;
    std::string out;
    out.resize(text.size() + slashes);
    char* write = out.data();
    const char* read = text.data();
    const char* stop = read + text.size();
    while (read < stop) {
        const void* hit = std::memchr(read, '/', static_cast<std::size_t>(stop - read));
        const char* next = hit ? static_cast<const char*>(hit) : stop;
        std::memcpy(write, read, static_cast<std::size_t>(next - read));
        write += next - read;
        read = next;
        if (read < stop) {
            *write++ = '\\';
            *write++ = '/';
            ++read;
        }
    }
    return out;
}

// nlohmann reports a string that is not valid UTF-8 as type_error 316.
constexpr int invalidUTF8Error = 316;

}  // namespace

std::optional<std::string> writeJSON(const Json& value, Unencodable policy) {
    try {
        const Findings found = scan(value);
        if ((found.nonFinite || found.discarded) && policy == Unencodable::fail) return std::nullopt;
        if (found.discarded) return escapeSlashes(repaired(value).dump());
        try {
            // nlohmann already writes null for non-finite numbers, which is what replace asks for.
            return escapeSlashes(value.dump());
        } catch (const Json::type_error& error) {
            if (error.id != invalidUTF8Error || policy == Unencodable::fail) return std::nullopt;
        }
        return escapeSlashes(repaired(value).dump());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The deepest nesting of arrays and objects outside strings, stopping early once it passes `limit`. Brackets
// inside strings (with their escapes) do not count. Unbalanced input is left for the parser to reject.
bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    const char* p = text.data();
    const char* const stop = p + text.size();
    while (p < stop) {
        const char c = *p++;
        if (c == '"') {
            // Skip to the closing quote, jumping over escaped characters.
            while (p < stop) {
                const char s = *p++;
                if (s == '\\') {
                    if (p < stop) ++p;
                } else if (s == '"') {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parseJSON(std::string_view text, int maxDepth) {
    if (!nestingWithin(text, maxDepth < 0 ? 0 : maxDepth)) return std::nullopt;
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> jsonBool(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::int64_t> jsonInt64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> jsonUInt64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<double> jsonNumber(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

const std::string* jsonString(const Json& value) { return value.get_ptr<const std::string*>(); }

const Json* jsonMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const Json::object_t&>();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

}  // namespace orvek::platform
