#pragma once
// A local address found in one line of dev-server output, before a probe has confirmed it.

#include "project/devserver/dev_server_address.hpp"

namespace orvek::project {

struct PortCandidate {
    DevServerAddress address;
    bool isLocalLine = false;  // the line also holds the word Local, in any case

    bool operator==(const PortCandidate&) const = default;
};

}  // namespace orvek::project
