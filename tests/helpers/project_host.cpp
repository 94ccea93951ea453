// A scripted host app for tests written in other languages and for trying orvek-project by hand: runs our
// ProjectIPCServer with canned answers on a socket in a fresh private folder, prints how to reach it as one
// line, and serves until its standard input ends.
//
//   project_host             {"socket": <path>, "token": <token>}
//   project_host --exports   export ORVEK_PROJECT_SOCKET='<path>' ORVEK_PROJECT_TOKEN='<token>'  (for a shell)

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "project/ipc/project_ipc.hpp"
#include "tests/e2e/scripted_project_host.hpp"
#include "tests/support/host_announcement.hpp"
#include "tests/support/temp_dir.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool exports = argc > 1 && std::strcmp(argv[1], "--exports") == 0;
    try {
        orvek::testing::TempDir folder("orvek-host");
        orvek::testing::ScriptedProjectHost host(folder / "run" / "project.sock",
                                                 orvek::project::ProjectIPC::makeToken());
        host.start();
        orvek::testing::announceHostAndServe(host.socketPath(), host.token(),
                                             exports ? orvek::testing::Announcement::shellExports
                                                     : orvek::testing::Announcement::json);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "project_host: %s\n", error.what());
        return 1;
    }
    return 0;
}
