#pragma once
// The host app's side for the gate's end-to-end tests: a real ProjectIPCServer whose handler queues each
// request, so that a test can look at it and answer it when it chooses, or answers at once through an
// automatic policy. Header-only: it needs the project library, which not every test binary links.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_server.hpp"

namespace orvek::testing {

class GateHost {
   public:
    using Json = platform::Json;
    using Method = project::ProjectIPC::Method;
    using Reply = project::ProjectIPCServer::Reply;

    struct Request {
        Method method;
        Json params;
        project::ProjectIPCServer::ReplyCallback reply;
    };
    // Returns a reply to send at once, or nothing to queue the request for the test.
    using AutoReply = std::function<std::optional<Reply>(Method, const Json&)>;

    // The socket lives in a private folder inside `folder`; only `peerExecutable` may connect.
    GateHost(const std::filesystem::path& folder, const std::string& peerExecutable)
        : token_("gate-token-" + std::to_string(::getpid())),
          server_(folder / "run" / "gate.sock",
                  [this](const std::string& token) -> std::optional<std::string> {
                      if (token == token_) return std::string("space-1");
                      return std::nullopt;
                  },
                  project::ProjectIPCServer::executableCheck(peerExecutable), [](std::string_view) {},
                  [this](const std::string&, Method method, const Json& params,
                         project::ProjectIPCServer::ReplyCallback reply) { receive(method, params, std::move(reply)); }) {
        server_.start();
    }
    ~GateHost() { server_.stop(); }

    std::map<std::string, std::string> gateEnvironment() const {
        return {{"ORVEK_GATE_SOCKET", server_.socketURL().string()}, {"ORVEK_GATE_TOKEN", token_}};
    }

    void setAutoReply(AutoReply policy) {
        std::scoped_lock lock(lock_);
        autoReply_ = std::move(policy);
    }

    // The next request the test is to answer; std::nullopt when none arrives in time.
    std::optional<Request> next(double timeoutSeconds = 30) {
        std::unique_lock lock(lock_);
        if (!arrived_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return !queued_.empty(); })) {
            return std::nullopt;
        }
        Request request = std::move(queued_.front());
        queued_.pop_front();
        return request;
    }

    // Every request so far (method and parameters), in arrival order.
    std::vector<std::pair<Method, Json>> seen() const {
        std::scoped_lock lock(lock_);
        return seen_;
    }

    // Waits until at least `count` requests of this method have arrived.
    bool waitForCount(Method method, std::size_t count, double timeoutSeconds = 30) {
        std::unique_lock lock(lock_);
        return arrived_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
            std::size_t n = 0;
            for (const auto& [m, p] : seen_) n += m == method;
            return n >= count;
        });
    }

   private:
    void receive(Method method, const Json& params, project::ProjectIPCServer::ReplyCallback reply) {
        std::optional<Reply> immediate;
        {
            std::scoped_lock lock(lock_);
            seen_.emplace_back(method, params);
            if (autoReply_) immediate = autoReply_(method, params);
            if (!immediate) queued_.push_back(Request{method, params, reply});
        }
        arrived_.notify_all();
        if (immediate) reply(std::move(*immediate));
    }

    std::string token_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Request> queued_;
    std::vector<std::pair<Method, Json>> seen_;
    AutoReply autoReply_;
    project::ProjectIPCServer server_;  // last: stopped before the fields its handler uses go away
};

}  // namespace orvek::testing
