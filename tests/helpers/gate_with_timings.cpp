// The gate of orvek-gate with a shorter wait for a restarted child's answer, for the tests that must
// cross that limit: `gate_with_timings <replay seconds> -- <command> [args...]`. Everything else is the
// shipped program's.

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "project/gate/gate.hpp"

extern char** environ;

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    orvek::platform::setLogProgramName("orvek-gate");
    if (argc < 4 || std::string(argv[2]) != "--") {
        orvek::platform::logLine("usage: gate_with_timings <replay seconds> -- <command> [args...]");
        return 2;
    }
    orvek::project::GateTimings timings;
    timings.replayTimeout = std::stod(argv[1]);

    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    orvek::project::Gate gate(std::vector<std::string>(argv + 3, argv + argc), std::move(environment), timings);
    gate.run();
}
