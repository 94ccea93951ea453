// Starts a helper socket server while the process may open just two more descriptors, so that the listening
// socket is made but the event loop cannot make its own; then lifts the limit and starts again. Prints one
// line per step:
//
//   first: <outcome>     "started", "<kind>: <message>" of a ProjectIPCSetupError, or "other: <what>"
//   file: yes|no         whether a socket file is left at the path
//   answers: yes|no      whether anything still accepts connections on the path
//   second: <outcome>
//   answers: yes|no
//
// usage: ipc_server_fd_limit SOCKET_PATH

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/unix_socket.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_server.hpp"

using namespace orvek::project;

namespace {

std::string outcome(ProjectIPCServer& server) {
    try {
        server.start();
        return "started";
    } catch (const ProjectIPCSetupError& error) {
        const char* kind = error.kind() == ProjectIPCSetupError::Kind::socket            ? "socket"
                           : error.kind() == ProjectIPCSetupError::Kind::unsafeDirectory ? "unsafeDirectory"
                                                                                         : "unsafeSocketPath";
        return std::string(kind) + ": " + error.payload();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

std::string answers(const std::string& path) {
    std::optional<bool> answered = orvek::platform::unixSocketAnswers(path, ProjectIPC::maxSocketPathBytes);
    return answered && *answered ? "yes" : "no";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ipc_server_fd_limit SOCKET_PATH\n");
        return 2;
    }
    const std::string path = argv[1];
    ProjectIPCServer server(path, [](const std::string&) { return std::optional<std::string>("space"); },
                            [](pid_t) { return true; }, [](std::string_view) {},
                            [](const std::string&, ProjectIPC::Method, const orvek::platform::Json&,
                               ProjectIPCServer::ReplyCallback reply) { reply(orvek::platform::Json::object()); });

    // Two descriptors left: the listening socket takes one, the event loop's wake-up descriptor the other,
    // and its epoll descriptor finds none.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return 1;
    ::close(lowest);
    rlimit before{};
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return 1;
    rlimit narrow = before;
    narrow.rlim_cur = static_cast<rlim_t>(lowest) + 2;
    if (::setrlimit(RLIMIT_NOFILE, &narrow) != 0) return 1;
    const std::string first = outcome(server);
    if (::setrlimit(RLIMIT_NOFILE, &before) != 0) return 1;

    std::error_code ignored;
    std::printf("first: %s\n", first.c_str());
    std::printf("file: %s\n", std::filesystem::exists(std::filesystem::symlink_status(path, ignored)) ? "yes" : "no");
    std::printf("answers: %s\n", answers(path).c_str());
    std::printf("second: %s\n", outcome(server).c_str());
    std::printf("answers: %s\n", answers(path).c_str());
    std::fflush(stdout);
    server.stop();
    return 0;
}
