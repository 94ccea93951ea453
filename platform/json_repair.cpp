#include "platform/json_repair.hpp"

#include "platform/text.hpp"

namespace orvek::platform {

Json repairedTexts(const Json& value) {
    // The values repaired here are built by the servers (or parsed with the nesting limit), so recursion
    // stays shallow.
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) out[repairUTF8(name)] = repairedTexts(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(repairedTexts(element));
        return out;
    }
    if (value.is_string()) return repairUTF8(value.get_ref<const std::string&>());
    return value;
}

}  // namespace orvek::platform
