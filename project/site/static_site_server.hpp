#pragma once
// Serves a plain HTML folder over HTTP/1.1 on 127.0.0.1, for the Preview of a project that has no dev
// command. The host app drives it like a dev-server runner, through DevServerRunning.
//
// Threads and locks: all work (the listener, every connection, request handling, the log throttle and
// state changes) runs on one serial queue, "app.orvek.static-site", so the listener, the connection table
// and the throttle need no lock. One mutex guards the state and the two callbacks, which other threads
// read and set; it is never held while a callback runs. Both callbacks run on the queue.
//
// Letting go: the host app may drop the server on any thread, from inside one of its callbacks too.
// - No callback begins once the release has begun; a call into the host app (a callback or a completion)
//   begins when the server takes it under its lock to call it. Nothing listens again, but a stop under way
//   still finishes and calls its completion.
// - Let go of on another thread, the release waits until the teardown has run on the queue (the listener
//   and every connection closed, so the port is free), unless a call into the host app is under way there:
//   it may be waiting for this very thread, so the release returns at once, that call runs to its end and
//   the teardown follows it on the queue.
// - Let go of from inside a callback (or a completion), the teardown runs at once, in place; the callback
//   then returns into a server that is torn down and calls the host app no more.
//
// Each connection carries exactly one request: the head is read (at most maxRequestHead bytes), answered
// with a complete response, and the connection is closed. A file is read a piece at a time as the client
// takes it, so a connection holds at most one piece (sendChunk) of it; only a file that holds more than its
// reported size (those of /proc report none) is read whole first, to know its length. Only GET and HEAD,
// only with a Host (and an Origin, when sent) naming this machine on the bound port, and only regular files
// inside the folder's real path that are neither hidden nor reached through a hidden folder, opened from the
// folder along that real path with no symbolic link followed, so that what is served is what was checked.
// The folders need only be enterable, not listable. A root that is a regular file is served for "/".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"
#include "project/devserver/dev_server_running.hpp"
#include "project/devserver/port_probe.hpp"

namespace orvek::platform {
class SerialQueue;
}

namespace orvek::project {

class StaticSiteServer final : public DevServerRunning {
   public:
    static constexpr int preferredPort = 4800;
    static constexpr std::size_t maxRequestHead = 16384;
    static constexpr std::size_t maxFileBytes = 67108864;  // 64 MiB
    // A file's body is read and sent in pieces of this size.
    static constexpr std::size_t sendChunk = 262144;  // 256 KiB

    // Limits on what one local client can hold. A browser on this machine sends its whole head at once and
    // opens a handful of connections per host; without these limits any local process could keep
    // connections open forever and use up the host app's descriptors.
    struct Limits {
        // A connection that has not sent a complete head by then is closed without an answer.
        std::chrono::milliseconds headTimeout{10000};
        // Open connections at most; while that many are open, new ones wait in the listen queue.
        std::size_t maxConnections = 64;
        // A connection whose client takes none of its answer for this long is closed. Counted from the last
        // bytes the client took, so a slow client that keeps reading is never cut off.
        std::chrono::milliseconds sendTimeout{60000};
        // After a response, how long unread request bytes are drained before the close.
        std::chrono::milliseconds drainTimeout{1000};
    };

    // One answer, built per request. The body's length is always the Content-Length.
    struct Response {
        std::int64_t status = 200;
        std::string contentType;
        // The whole body, or for a file larger than one piece (sendChunk) its first piece: the rest is read
        // from `file` as the client takes it, so that a connection never holds more than a piece of it.
        std::string body;
        platform::UniqueFd file;
        std::uint64_t fileLength = 0;  // with a file: the length of the whole body

        std::uint64_t contentLength() const { return file ? fileLength : body.size(); }

        // The standard error answer: "text/plain; charset=utf-8" and "<status> <reason>\n".
        static Response text(std::int64_t status);
    };

    // A request head that passed the request-line check.
    struct Request {
        std::string method;  // exactly as received
        std::string target;  // exactly as received
        std::map<std::string, std::string> headers;  // lower-cased names
    };

    StaticSiteServer(std::string root, std::shared_ptr<PortFinding> portFinder, std::shared_ptr<DevServerLog> log,
                     Limits limits);
    StaticSiteServer(std::string root, std::shared_ptr<PortFinding> portFinder, std::shared_ptr<DevServerLog> log)
        : StaticSiteServer(std::move(root), std::move(portFinder), std::move(log), Limits{}) {}
    ~StaticSiteServer() override;
    StaticSiteServer(const StaticSiteServer&) = delete;
    StaticSiteServer& operator=(const StaticSiteServer&) = delete;

    const std::string& root() const { return root_; }

    DevServerState state() const override;
    std::shared_ptr<DevServerLog> log() const override { return log_; }
    std::optional<std::int32_t> pgid() const override { return std::nullopt; }
    StateCallback onStateChange() const override;
    void setOnStateChange(StateCallback callback) override;
    LogCallback onLogAppend() const override;
    void setOnLogAppend(LogCallback callback) override;
    void start() override;
    void stop(Completion completion) override;
    void restart(Completion completion) override;
    void signalStopForQuit() override;
    void killNow() override;

    // The port the listener is bound to; none without a listener. Any thread (it waits for the queue).
    std::optional<int> boundPort() const;

    // The request side, without sockets (also what the request fuzzer drives).

    // The head (the bytes before the blank line) checked and split; none when the request line is not
    // exactly "<method> <target> HTTP/1.x" with single spaces.
    static std::optional<Request> parseHead(std::string_view head);
    // Header lines (the lines after the request line) to lower-cased names and trimmed values; the first of
    // a repeated name stays; lines without a colon are skipped.
    static std::map<std::string, std::string> headers(std::string_view head);
    // Whether the Host (required) and the Origin (when present) name 127.0.0.1, localhost or [::1] on the
    // port, and the request is not a load by another site's page (Sec-Fetch-Site "cross-site").
    static bool isAllowed(const std::optional<std::string>& host, const std::optional<std::string>& origin,
                          const std::optional<std::string>& fetchSite, int port);
    // The path pieces of a request target, or the error status (400 or 404) that it gets before the folder
    // is looked at.
    static std::variant<std::vector<std::string>, std::int64_t> pathPieces(std::string_view target);
    // The answer to GET or HEAD of the target for the folder (or the one regular file) at `root`. A name that
    // turns into a symbolic link between the check of its real path and the open is not found (404).
    static Response resolve(std::string_view target, const std::string& root);
    // The real path of `path` when it is `root` or inside it.
    static std::optional<std::string> realpathInside(const std::string& path, const std::string& root);
    // The whole answer to a head: status, type and body; `method` and `path` are what the log line shows.
    struct Answer {
        Response response;
        std::string method;
        std::string path;
    };
    static Answer answer(std::string_view head, std::optional<int> boundPort, const std::string& root);
    // The response head, with its headers in their fixed order.
    static std::string responseHead(const Response& response);
    static std::string_view reason(std::int64_t status);
    // The content type for a file's extension (compared in lower case).
    static std::string_view contentType(std::string_view fileName);

    struct Core;

   private:
    const std::string root_;
    const std::shared_ptr<DevServerLog> log_;
    std::unique_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<Core> core_;
};

}  // namespace orvek::project
