#pragma once
// How the host helpers for tests written in other languages (tests/helpers) hand their socket over: one
// JSON line on standard output, then service until standard input ends.

#include <string>

namespace orvek::testing {

enum class Announcement {
    json,          // {"socket": <socketPath>, "token": <token>}
    shellExports,  // export ORVEK_PROJECT_SOCKET='<socketPath>' ORVEK_PROJECT_TOKEN='<token>'
};

// Prints the announcement as one line on standard output, then returns once standard input ends (the
// test's way of stopping the helper).
void announceHostAndServe(const std::string& socketPath, const std::string& token,
                          Announcement form = Announcement::json);

}  // namespace orvek::testing
