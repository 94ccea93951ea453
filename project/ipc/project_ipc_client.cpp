#include "project/ipc/project_ipc_client.hpp"

namespace orvek::project {

ProjectIPCClient::ProjectIPCClient(std::string socketPath, std::string token)
    : socketPath_(std::move(socketPath)), token_(std::move(token)) {}

ProjectIPCClient::~ProjectIPCClient() = default;

Json ProjectIPCClient::call(std::string_view, const Json&, double) { throw ProjectIPCClientError::unreachable(); }

void ProjectIPCClient::disconnect() {
    fd_.reset();
    buffer_.clear();
    scanned_ = 0;
}

}  // namespace orvek::project
