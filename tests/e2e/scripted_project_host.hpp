/*
 * Runs a real ProjectIPCServer with its token check and request handler supplied here, so clients
 * can be exercised over the socket without the host app. A matching token is turned into one fixed
 * space key; each request that reaches the handler is recorded, then answered by the current
 * script, which is cannedReply until setScript replaces it. The handler and the test's own calls
 * share the records and the script, and mutex_ guards both. Construction does not start serving;
 * start() does.
 */
#pragma once
// The host app's side of the helper socket for tests and benchmarks: our own ProjectIPCServer, with a
// handler that answers each request from a script and remembers what it was asked.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "project/ipc/project_ipc.hpp"
#include "project/ipc/project_ipc_server.hpp"

namespace orvek::testing {

class ScriptedProjectHost {
   public:
    struct Request {
        std::string spaceKey;
        std::string method;
        platform::Json params;
    };
    // Answers one request; runs on the server's queue.
    using Script = std::function<project::ProjectIPCServer::Reply(project::ProjectIPC::Method, const platform::Json&)>;

    static constexpr const char* spaceKey = "space-under-test";

    // The callbacks capture this, so the object must stay where it was built; its mutex member
    // already rules out copying and moving.
    ScriptedProjectHost(std::filesystem::path socketPath, std::string token)
        : token_(std::move(token)),
          server_(
              std::move(socketPath),
              [this](const std::string& offered) -> std::optional<std::string> {
                  if (offered == token_) return std::string(spaceKey);
                  return std::nullopt;
              },
              [](pid_t) { return true; }, [](std::string_view) {},
              [this](const std::string& space, project::ProjectIPC::Method method, const platform::Json& params,
                     project::ProjectIPCServer::ReplyCallback reply) {
                  // The script is copied under the lock but called after its release, so a slow
                  // script does not block requests(), and a script may itself call setScript() or
                  // requests() without deadlocking on the non-recursive mutex.
                  Script script;
                  {
                      std::scoped_lock lock(mutex_);
                      // Recorded before the reply goes out, so a client that already has its
                      // answer can count on finding its request in requests().
                      requests_.push_back(Request{space, std::string(project::ProjectIPC::rawValue(method)), params});
                      script = script_;
                  }
                  // An empty script answers with an empty JSON object instead of throwing
                  // bad_function_call.
                  reply(script ? script(method, params) : project::ProjectIPCServer::Reply(platform::Json::object()));
              }) {}

    void start() { server_.start(); }
    void stop() { server_.stop(); }
    const std::string& token() const { return token_; }
    std::string socketPath() const { return server_.socketURL().string(); }

    // A request whose handler has already copied the old script is still answered by it.
    void setScript(Script script) {
        std::scoped_lock lock(mutex_);
        script_ = std::move(script);
    }
    // Returns a snapshot by value, so the caller can walk it while further requests are being
    // recorded.
    std::vector<Request> requests() const {
        std::scoped_lock lock(mutex_);
        return requests_;
    }

    // Canned answers that look like what the host app sends: every tool has something to show.
    static project::ProjectIPCServer::Reply cannedReply(project::ProjectIPC::Method method, const platform::Json& params) {
        using project::ProjectIPC::Method;
        using platform::Json;
        switch (method) {
            case Method::projectStatus:
                return Json{{"stack", "vite"}, {"devCommand", "npm run dev"}, {"installed", true},
                            {"state", Json{{"phase", "running"}, {"url", "http://localhost:5173/"}}}};
            case Method::devserverLogs: {
                Json lines = Json::array();
                for (int i = 1; i <= 3; ++i) {
                    lines.push_back(Json{{"seq", i}, {"stream", "out"}, {"text", "line " + std::to_string(i)}});
                }
                // The lines carry seq 1 to 3, so nextSince is 4, one past the last. The request's
                // params come back under "asked", letting a client test see what it sent.
                return Json{{"lines", lines}, {"nextSince", 4}, {"missed", 0}, {"asked", params}};
            }
            case Method::devserverRestart:
                return Json{{"restarted", true}};
            case Method::previewURL:
                return Json{{"url", "http://localhost:5173/"}};
            case Method::lastCheck: {
                Json reply{{"check", Json{{"verdict", "problems"},
                                          {"problems", Json::array({Json{{"file", "src/App.tsx"},
                                                                         {"line", 12},
                                                                         {"detail", "Cannot find name 'x'"}}})}}}};
                if (params.value("include_screenshot", false)) {
                    reply["screenshot"] = Json{{"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}};
                }
                return reply;
            }
            default:
                return project::ProjectIPCError(project::ProjectIPC::ErrorCode::unknownMethod, "not a project method");
        }
    }

   private:
    std::string token_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    Script script_ = cannedReply;
    project::ProjectIPCServer server_;  // last: it stops before the script and records go
};

}  // namespace orvek::testing
