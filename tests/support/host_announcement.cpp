#include "tests/support/host_announcement.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/json.hpp"

namespace orvek::testing {

void announceHostAndServe(const std::string& socketPath, const std::string& token) {
    std::string line = platform::writeJSON(platform::Json{{"socket", socketPath}, {"token", token}}).value() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    char chunk[256];
    while (::read(0, chunk, sizeof chunk) > 0) {
    }
}

}  // namespace orvek::testing
