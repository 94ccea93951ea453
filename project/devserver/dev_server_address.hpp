#pragma once
// Where a local server was found to listen: the address to open, its port, and a short text for people.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvek::project {

struct DevServerAddress {
    std::string url;      // for example http://localhost:5173/
    std::int64_t port = 0;
    std::string display;  // host, ":" and port, for example localhost:5173

    // `display` is the URL's host ("localhost" when it has none), ":" and the port.
    DevServerAddress(std::string url, std::int64_t port);

    // Builds the URL from its parts: the path is "/" when empty. When the parts form no valid URL (a path
    // that does not begin with "/", say), the URL is scheme://host:port/ without the path.
    static DevServerAddress fromParts(std::string_view host, std::int64_t port, std::string_view path,
                                      std::string_view scheme);

    bool operator==(const DevServerAddress&) const = default;
};

}  // namespace orvek::project
