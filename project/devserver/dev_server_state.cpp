/*
 * Derives a state's name, activity and address from whichever alternative its variant holds.
 */
#include "project/devserver/dev_server_state.hpp"

namespace orvek::project {

std::string_view DevServerState::name() const {
    // Must keep the order of the alternatives in Value, because index() picks the entry: NoAddress
    // is 3, "noaddress".
    static constexpr std::string_view names[] = {"installing", "starting", "running", "noaddress",
                                                 "crashed",    "idle",     "stopping", "stopped"};
    return names[value_.index()];
}

bool DevServerState::isActive() const {
    // A case added to Value counts as active unless listed here.
    return !(as<Crashed>() || as<Idle>() || as<Stopped>());
}

std::optional<DevServerAddress> DevServerState::address() const {
    if (auto running = as<Running>()) return running->address;
    return std::nullopt;
}

}  // namespace orvek::project
