// orvek-gate: stands in front of the browser-tools server, starts it with the command line that follows
// "--", and lets no tool call through until the host app has allowed it.

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "project/gate/gate.hpp"

int main(int argc, char** argv) {
    // A closed pipe is an error to handle, not a reason to die; and children must stay ours to reap even
    // when whoever started us ignored SIGCHLD.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    orvek::platform::setLogProgramName("orvek-gate");

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--") {
            arguments.erase(arguments.begin(), arguments.begin() + static_cast<long>(i) + 1);
            break;
        }
    }
    if (arguments.empty()) {
        orvek::platform::logLine("usage: orvek-gate -- <command> [args...]");
        return 2;
    }

    auto environment = orvek::platform::processEnvironment();

    orvek::project::Gate gate(std::move(arguments), std::move(environment));
    gate.run();
}
