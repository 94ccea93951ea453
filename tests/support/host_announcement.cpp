/*
 * Writes one announcement line to standard output, then blocks, discarding standard input until it
 * ends or a read fails.
 */
#include "tests/support/host_announcement.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/json.hpp"

namespace orvek::testing {

namespace {

// The text in single quotes, for a POSIX shell.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    // A single quote closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

void announceHostAndServe(const std::string& socketPath, const std::string& token, Announcement form) {
    std::string line = form == Announcement::json
                           ? platform::writeJSON(platform::Json{{"socket", socketPath}, {"token", token}}).value()
                           : "export ORVEK_PROJECT_SOCKET=" + shellQuoted(socketPath) +
                                 " ORVEK_PROJECT_TOKEN=" + shellQuoted(token);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is fully buffered, so without this flush the reader could wait for the line
    // while the loop below blocks.
    std::fflush(stdout);
    char chunk[256];
    while (::read(0, chunk, sizeof chunk) > 0) {
    }
}

}  // namespace orvek::testing
