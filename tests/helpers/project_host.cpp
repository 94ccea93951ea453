// A scripted host app for tests written in other languages: runs our ProjectIPCServer with canned answers
// on a socket in a fresh private folder, prints {"socket": <path>, "token": <token>} as one line, and
// serves until its standard input ends.

#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/json.hpp"
#include "project/ipc/project_ipc.hpp"
#include "tests/e2e/scripted_project_host.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::string folder = (std::filesystem::temp_directory_path() / "orvek-host-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        std::perror("project_host: mkdtemp");
        return 1;
    }
    int status = 0;
    {
        orvek::testing::ScriptedProjectHost host(std::filesystem::path(folder) / "run" / "project.sock",
                                                 orvek::project::ProjectIPC::makeToken());
        try {
            host.start();
            orvek::platform::Json ready{{"socket", host.socketPath()}, {"token", host.token()}};
            std::string line = orvek::platform::writeJSON(ready).value() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            char chunk[256];
            while (::read(0, chunk, sizeof chunk) > 0) {
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "project_host: %s\n", error.what());
            status = 1;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
