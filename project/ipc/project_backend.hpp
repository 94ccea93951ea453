#pragma once
// The one operation the project tools need from the host app, so that they can be tested without a socket.

#include <string_view>

#include "platform/json.hpp"

namespace orvek::project {

class ProjectBackend {
   public:
    virtual ~ProjectBackend() = default;

    // Sends one request (a method's wire text and a JSON object of parameters) and returns the reply's
    // result object, waiting at most `timeout` seconds (twice that when a dead connection is replaced).
    // Throws ProjectIPCClientError.
    virtual platform::Json call(std::string_view method, const platform::Json& params, double timeout) = 0;
};

}  // namespace orvek::project
