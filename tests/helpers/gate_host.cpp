// A host app for the gate's node tests: runs our ProjectIPCServer on a socket in a fresh private folder,
// prints {"socket": <path>, "token": <token>} as one line, and serves until its standard input ends.
// Only the executable given as the first argument may connect. Its decisions: every tool named after
// --allow is allowed (tracked when also named after --track, with the note "checked by orvek" on
// completion); every other tool is refused with "This tool is not allowed here.".

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/json.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_server.hpp"
#include "tests/support/host_announcement.hpp"
#include "tests/support/temp_dir.hpp"

using orvek::platform::Json;
using orvek::project::ProjectIPC::Method;
using orvek::project::ProjectIPCServer;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gate_host <gate executable> [--allow tool...] [--track tool...]\n");
        return 2;
    }
    std::set<std::string> allowed, tracked;
    std::set<std::string>* list = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--allow") == 0) {
            list = &allowed;
        } else if (std::strcmp(argv[i], "--track") == 0) {
            list = &tracked;
        } else if (list) {
            list->insert(argv[i]);
        }
    }

    try {
        orvek::testing::TempDir folder("orvek-gate-host");
        std::string token = orvek::project::ProjectIPC::makeToken();
        ProjectIPCServer server(
            folder / "run" / "gate.sock",
            [&](const std::string& given) -> std::optional<std::string> {
                if (given == token) return std::string("space-node");
                return std::nullopt;
            },
            ProjectIPCServer::executableCheck(argv[1]), [](std::string_view) {},
            [&](const std::string&, Method method, const Json& params, ProjectIPCServer::ReplyCallback reply) {
                if (method == Method::gateCheck) {
                    std::string tool = params.value("tool", "");
                    if (allowed.count(tool)) {
                        reply(Json{{"allow", true}, {"track", tracked.count(tool) > 0}});
                    } else {
                        reply(Json{{"allow", false}, {"message", "This tool is not allowed here."}});
                    }
                } else if (method == Method::gateDone) {
                    reply(Json{{"notes", {"checked by orvek"}}});
                } else {
                    reply(Json{{"attached", false}});
                }
            });
        server.start();
        orvek::testing::announceHostAndServe(server.socketURL().string(), token);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gate_host: %s\n", error.what());
        return 1;
    }
    return 0;
}
