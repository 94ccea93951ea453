#pragma once
// The host app's side of the helper socket: listens on a socket file only the current user can reach,
// checks each peer process, authenticates each connection with a token hello, and hands each request to
// the host app's handler with the Space its token belongs to. One request at a time per connection.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"
#include "platform/unix_socket.hpp"
#include "project/ipc/project_ipc.hpp"

namespace orvek::platform {
class SerialQueue;
}

namespace orvek::project {

class ProjectIPCServer {
   public:
    // A handler's answer: the result object, or an error for the helper.
    using Reply = std::variant<Json, ProjectIPCError>;
    // Takes effect once: later calls are ignored, and a reply for a connection that has closed is dropped.
    // May be called on any thread, at once or later.
    using ReplyCallback = std::function<void(Reply)>;

    // Maps a hello's token to its Space key; std::nullopt refuses the hello. Must answer at once.
    using Authorize = std::function<std::optional<std::string>(const std::string& token)>;
    // Whether the connecting process may talk at all.
    using PeerCheck = std::function<bool(pid_t pid)>;
    // One-line notes of the server.
    using Log = std::function<void(std::string_view line)>;
    // Answers one request through `reply`. Runs on the server's queue; must not block it. The connection
    // takes no further request until `reply` has been called.
    using Handler = std::function<void(const std::string& spaceKey, ProjectIPC::Method method,
                                       const Json& params, ReplyCallback reply)>;

    // Nothing is created on disk until start(). `helloTimeout` is the time, in seconds, a new connection
    // gets for a successful hello.
    ProjectIPCServer(std::filesystem::path socketURL, Authorize authorize, PeerCheck peerCheck, Log log,
                     Handler handler, double helloTimeout = ProjectIPC::helloTimeout);
    // Letting go: the host app may drop the server on any thread, from inside one of its callbacks too.
    // - No callback begins once the release has begun; a call into the host app (peerCheck, authorize, log
    //   or the handler) begins when the server takes the callback under its lock to call it.
    // - Nothing more is written to any helper once the release has begun: every connection's socket is shut
    //   at once, so a write under way fails instead of waiting for a helper that does not read, and replies
    //   not yet written are dropped.
    // - Let go of on another thread, the release waits until the teardown has run on the queue (listening
    //   has stopped, its own socket file is removed, every connection is closed, late replies are dropped),
    //   unless a call into the host app is under way there: it may be waiting for this very thread, so the
    //   release returns at once, that call runs to its end and the teardown follows it on the queue.
    // - Let go of from inside a callback, the teardown runs at once, in place; the callback then returns
    //   into a server that is stopped and calls the host app no more.
    ~ProjectIPCServer();
    ProjectIPCServer(const ProjectIPCServer&) = delete;
    ProjectIPCServer& operator=(const ProjectIPCServer&) = delete;

    const std::filesystem::path& socketURL() const { return socketURL_; }

    // Creates the socket (mode 0600, in a private folder) and listens. Does nothing when started already.
    // Throws ProjectIPCSetupError (or the folder-creation error). Must not be called from the handler.
    void start();
    // Removes the socket file (only while the path still names the file this server bound, so a server
    // started since on the same path keeps its own), stops listening and closes every connection. Does
    // nothing when not started. Safe from any thread, the handler included. Of two servers that started on
    // one path at the same moment, the file identified as this one's may be the other's: see
    // platform::bindAndListenUnix for what the teardown keeps then.
    void stop();

    // A peer check that accepts exactly the processes running this executable (both sides resolved with
    // realpath).
    static PeerCheck executableCheck(const std::string& executablePath);

    // The Unix socket address of a path (at most ProjectIPC::maxSocketPathBytes of its bytes). Pass
    // sizeof(sockaddr_un) as its length.
    static sockaddr_un unixAddress(std::string_view path);

   private:
    struct Core;
    struct ReplyGate;
    std::filesystem::path socketURL_;
    // Its work holds the core weakly: destroyed on its own thread, the queue runs out what was posted after
    // the server has gone.
    std::unique_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<ReplyGate> replyGate_;  // how late reply callbacks reach the queue, while it exists
    std::shared_ptr<Core> core_;            // used on the queue only, but for its lock
};

}  // namespace orvek::project
