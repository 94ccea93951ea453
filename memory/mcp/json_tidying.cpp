#include "memory/mcp/json_tidying.hpp"

#include <cmath>
#include <cstdint>

namespace orvek::memory {

using orvek::platform::Json;

Json tidyDoubles(const Json& value) {
    // The values tidied here are built by the server, so recursion stays shallow.
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) out[name] = tidyDoubles(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(tidyDoubles(element));
        return out;
    }
    if (!value.is_number_float()) return value;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return value;
    // The writer already prints the shortest round-tripping digits; a whole value is written without its
    // ".0", as a decimal would be.
    constexpr double limit = 9007199254740992.0;  // 2^53: every whole double below it is exact
    if (number == std::trunc(number) && std::fabs(number) <= limit) return Json(static_cast<std::int64_t>(number));
    return value;
}

}  // namespace orvek::memory
