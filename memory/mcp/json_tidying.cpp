#include "memory/mcp/json_tidying.hpp"

#include <cmath>
#include <cstdint>

#include "platform/text.hpp"

namespace orvek::memory {

using orvek::platform::Json;

namespace {

// Rebuilds a value bottom-up with `leaf` applied to every scalar and `key` to every object key. The values
// these passes see are built by the server (or parsed with the nesting limit), so recursion stays shallow.
template <typename Leaf, typename Key>
Json rebuild(const Json& value, const Leaf& leaf, const Key& key) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) out[key(name)] = rebuild(member, leaf, key);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(rebuild(element, leaf, key));
        return out;
    }
    return leaf(value);
}

}  // namespace

Json tidyDoubles(const Json& value) {
    return rebuild(
        value,
        [](const Json& leaf) -> Json {
            if (!leaf.is_number_float()) return leaf;
            const double number = leaf.get<double>();
            if (!std::isfinite(number)) return leaf;
            // The writer already prints the shortest round-tripping digits; a whole value is written without
            // its ".0", as a decimal would be.
            constexpr double limit = 9007199254740992.0;  // 2^53: every whole double below it is exact
            if (number == std::trunc(number) && std::fabs(number) <= limit) {
                return Json(static_cast<std::int64_t>(number));
            }
            return leaf;
        },
        [](const std::string& name) { return name; });
}

Json repairTexts(const Json& value) {
    return rebuild(
        value,
        [](const Json& leaf) -> Json {
            if (!leaf.is_string()) return leaf;
            return orvek::platform::repairUTF8(leaf.get_ref<const std::string&>());
        },
        [](const std::string& name) { return orvek::platform::repairUTF8(name); });
}

}  // namespace orvek::memory
