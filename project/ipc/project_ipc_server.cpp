#include "project/ipc/project_ipc_server.hpp"

#include "platform/serial_queue.hpp"
#include "platform/unix_socket.hpp"

namespace orvek::project {

struct ProjectIPCServer::Core {};
struct ProjectIPCServer::ReplyGate {};

ProjectIPCServer::ProjectIPCServer(std::filesystem::path socketURL, Authorize, PeerCheck, Log, Handler, double)
    : socketURL_(std::move(socketURL)) {}

ProjectIPCServer::~ProjectIPCServer() = default;

void ProjectIPCServer::start() { throw ProjectIPCSetupError::socket("not available yet"); }
void ProjectIPCServer::stop() {}

ProjectIPCServer::PeerCheck ProjectIPCServer::executableCheck(const std::string&) {
    return [](pid_t) { return false; };
}

sockaddr_un ProjectIPCServer::unixAddress(std::string_view path) {
    return platform::unixAddress(path, ProjectIPC::maxSocketPathBytes);
}

}  // namespace orvek::project
