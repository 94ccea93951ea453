// The helper side of the helper socket reading what the host app answers: any bytes as the reply to the
// hello and the request, from a scripted host on a real socket. A call returns a result object or throws
// ProjectIPCClientError; nothing else escapes and nothing crashes.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_client.hpp"
#include "tests/project/ipc/line_peer.hpp"

namespace {

using namespace orvek::project;
using orvek::fuzz::require;
using orvek::platform::Json;

// Plays the host app: for every connection, reads the hello line, answers with the current script and
// ends its side of the stream (so that a client waiting for more bytes sees the end at once), reads the
// request line (or the end), and closes.
class ScriptedHost {
   public:
    ScriptedHost()
        : folder_(std::filesystem::temp_directory_path() / ("orvek-ipc-client-fuzz-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        listener_ = std::make_unique<orvek::testing::LineListener>((folder_ / "s").string(), 64);
        thread_ = std::thread([this] { serve(); });
    }

    std::string path() const { return (folder_ / "s").string(); }

    // Takes the socket file and its folder away; the host's thread lives on until the process ends.
    void removeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void script(std::string bytes) {
        std::scoped_lock lock(mutex_);
        script_ = std::move(bytes);
    }

   private:
    void serve() {
        for (;;) {
            auto peer = listener_->accept(3600);
            if (!peer.valid()) continue;
            if (!peer.readLine(5)) continue;
            std::string bytes;
            {
                std::scoped_lock lock(mutex_);
                bytes = script_;
            }
            (void)peer.send(bytes, 5);
            ::shutdown(peer.fd(), SHUT_WR);
            (void)peer.readLine(5);
        }
    }

    std::filesystem::path folder_;
    std::unique_ptr<orvek::testing::LineListener> listener_;
    std::mutex mutex_;
    std::string script_;
    std::thread thread_;
};

ScriptedHost* shared = nullptr;

ScriptedHost& host() {
    if (shared == nullptr) {
        shared = new ScriptedHost();  // lives for the whole run
        // libFuzzer ends a run with exit(): nothing is left in the temporary folder.
        std::atexit([] { shared->removeFolder(); });
    }
    return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    host().script(std::string(orvek::fuzz::textOf(data, size)));
    ProjectIPCClient client(host().path(), "fuzz-token");
    try {
        const Json result = client.call("project_status", Json::object(), 2.0);
        require(result.is_object(), "a result that is not an object");
    } catch (const ProjectIPCClientError& error) {
        if (error.kind() == ProjectIPCClientError::Kind::server) {
            require(error.serverError().has_value(), "a server error without the host's error");
        }
    }
    return 0;
}
