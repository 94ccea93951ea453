#pragma once
// The helper side of the helper socket: a blocking client that connects on first use, says hello with the
// token, and sends one request at a time, each bounded by its deadline.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/deadline.hpp"
#include "platform/json.hpp"
#include "platform/unique_fd.hpp"
#include "project/ipc/project_backend.hpp"
#include "project/ipc/project_ipc.hpp"

namespace orvek::project {

// Not thread-safe: one call at a time per object (callers on several threads serialise their calls).
class ProjectIPCClient final : public ProjectBackend {
   public:
    // Nothing is opened until the first call.
    ProjectIPCClient(std::string socketPath, std::string token);
    ~ProjectIPCClient() override;
    ProjectIPCClient(const ProjectIPCClient&) = delete;
    ProjectIPCClient& operator=(const ProjectIPCClient&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    // Returns the reply's result object; throws ProjectIPCClientError. A connection left open by an earlier
    // call that turns out dead is replaced once, within the same call.
    Json call(std::string_view method, const Json& params, double timeout) override;

    // Closes the connection, if any, and drops buffered input. The next call connects anew.
    void disconnect();

   private:
    Json attempt(std::string_view method, const Json& params, const platform::Deadline& deadline);
    void connectIfNeeded(const platform::Deadline& deadline);
    Json readMessage(const platform::Deadline& deadline);
    bool writeAll(std::string_view bytes, const platform::Deadline& deadline);

    std::string socketPath_;
    std::string token_;
    platform::UniqueFd fd_;
    std::string buffer_;            // bytes read and not yet taken as lines
    std::size_t scanned_ = 0;       // bytes of buffer_ known to hold no newline
    std::int64_t nextID_ = 0;       // id of the last request sent
};

}  // namespace orvek::project
