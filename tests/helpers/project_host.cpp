// A scripted host app for tests written in other languages: runs our ProjectIPCServer with canned answers
// on a socket in a fresh private folder, prints {"socket": <path>, "token": <token>} as one line, and
// serves until its standard input ends.

#include <csignal>
#include <cstdio>
#include <exception>

#include "project/ipc/project_ipc.hpp"
#include "tests/e2e/scripted_project_host.hpp"
#include "tests/support/host_announcement.hpp"
#include "tests/support/temp_dir.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        orvek::testing::TempDir folder("orvek-host");
        orvek::testing::ScriptedProjectHost host(folder / "run" / "project.sock",
                                                 orvek::project::ProjectIPC::makeToken());
        host.start();
        orvek::testing::announceHostAndServe(host.socketPath(), host.token());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "project_host: %s\n", error.what());
        return 1;
    }
    return 0;
}
