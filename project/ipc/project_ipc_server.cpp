#include "project/ipc/project_ipc_server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/child_exit.hpp"
#include "platform/counted_call.hpp"
#include "platform/deadline.hpp"
#include "platform/owned_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/process_info.hpp"
#include "platform/serial_queue.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"

namespace orvek::project {

namespace {

constexpr std::size_t readChunkBytes = 16384;
// Input read ahead of the line being handled; while a request is with the handler, reading pauses here.
constexpr std::size_t readAheadBytes = 65536;
constexpr double writeTimeoutSeconds = 5.0;
constexpr std::size_t unknownMethodCharacters = 64;
constexpr int listenBacklog = 8;

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

std::chrono::steady_clock::duration durationOf(double seconds) {
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    seconds = std::min(seconds, 1e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

Json errorReply(Json id, ProjectIPC::ErrorCode code, std::string_view message) {
    return Json{{"v", ProjectIPC::version}, {"id", std::move(id)}, {"error", ProjectIPC::errorObject(code, message)}};
}

std::optional<std::string> resolvedPath(const std::string& path) { return platform::realPath(path); }

// Whether a server answers on the socket path. Never blocks: a full backlog (EAGAIN) is a live server too.
// Throws when no probe can be made, so that a live server's socket is never taken for stale.
bool someoneListens(const std::string& path) {
    const std::optional<bool> answers = platform::unixSocketAnswers(path, ProjectIPC::maxSocketPathBytes);
    if (!answers) throw ProjectIPCSetupError::socket("socket: " + errorText(errno));
    return *answers;
}

struct Connection {
    Connection(asio::io_context& context, int descriptor) : fd(descriptor), stream(context, descriptor), helloTimer(context) {}

    const int fd;
    asio::posix::stream_descriptor stream;  // owns fd; closing it cancels the pending wait
    asio::steady_timer helloTimer;
    std::string buffer;                     // received bytes not yet taken as lines
    std::optional<std::string> spaceKey;    // set by a successful hello
    bool busy = false;                      // a request is with the handler
    bool closed = false;
    bool waiting = false;                   // a read-readiness wait is pending
};

}  // namespace

// How a reply callback, which may run on any thread at any time, reaches the queue while it exists.
struct ProjectIPCServer::ReplyGate {
    std::mutex mutex;
    platform::SerialQueue* queue = nullptr;

    void post(std::function<void()> work) {
        std::scoped_lock lock(mutex);
        if (queue != nullptr) queue->async(std::move(work));
    }
    void close() {
        std::scoped_lock lock(mutex);
        queue = nullptr;
    }
};

struct ProjectIPCServer::Core : std::enable_shared_from_this<Core> {
    std::string path;
    Authorize authorize;
    PeerCheck peerCheck;
    Log log;
    Handler handler;
    double helloTimeout;
    platform::SerialQueue* queue = nullptr;
    std::shared_ptr<ReplyGate> replyGate;

    std::optional<asio::posix::stream_descriptor> listener;
    // The socket file the listener was bound to: the teardown removes the path only while it names this file.
    platform::FileIdentity socketFile;
    std::map<int, std::shared_ptr<Connection>> connections;

    // Guards `released`, `callsUnderWay` and `openSockets`, the only fields the owner's thread touches; never
    // held while the host app is called.
    std::mutex lock;
    // Set when the owner lets go, on any thread or from inside any callback: from then on the host app is
    // called no more, and nothing more is written to any helper.
    bool released = false;
    // The descriptors of the connections not yet closed. A descriptor joins before its connection is used
    // and leaves before it is closed, so the release, which shuts every one of them, never reaches a number
    // the process has reused.
    std::set<int> openSockets;
    // Calls into the host app (peerCheck, authorize, log, handler) running on the queue, counted from the
    // moment one is taken under `lock` until it returns. The owner's release reads it when it sets
    // `released`: a call under way may be waiting for the releasing thread, which must then not wait.
    int callsUnderWay = 0;

    // Makes `call`, a call into the host app, unless the owner has let go.
    template <typename Call>
    void callHost(Call&& call) {
        {
            std::scoped_lock held(lock);
            if (released) return;
            callsUnderWay += 1;
        }
        platform::callCounted(lock, callsUnderWay, call);
    }

    bool letGo() {
        std::scoped_lock held(lock);
        return released;
    }

    // Counts a new connection's socket among the open ones; false once the owner has let go.
    bool track(int fd) {
        std::scoped_lock held(lock);
        if (released) return false;
        openSockets.insert(fd);
        return true;
    }

    // The owner's release, on its own thread or inside a callback: no callback begins after it, and every
    // connection's socket is shut, so that a write under way on the queue fails at once and nothing more
    // reaches a helper. Returns whether a call into the host app is under way.
    bool release() {
        std::scoped_lock held(lock);
        released = true;
        for (int fd : openSockets) platform::shutdownSocket(fd);
        return callsUnderWay > 0;
    }

    void note(std::string_view line) {
        if (log) callHost([&] { log(line); });
    }

    void start();
    void stop();
    void awaitAccept();
    void acceptPending();
    void begin(const std::shared_ptr<Connection>& connection);
    void awaitInput(const std::shared_ptr<Connection>& connection);
    void readAvailable(const std::shared_ptr<Connection>& connection);
    void processLines(const std::shared_ptr<Connection>& connection);
    void handle(const std::shared_ptr<Connection>& connection, std::string_view line);
    void finishRequest(const std::shared_ptr<Connection>& connection, const Json& id, Reply reply);
    void write(const std::shared_ptr<Connection>& connection, const Json& object);
    void refuseHello(const std::shared_ptr<Connection>& connection);
    void refuseOversized(const std::shared_ptr<Connection>& connection);
    void close(const std::shared_ptr<Connection>& connection);
};

void ProjectIPCServer::Core::start() {
    if (listener) return;
    if (path.size() > ProjectIPC::maxSocketPathBytes) throw ProjectIPCSetupError::socket("socket path too long");

    ProjectIPC::prepareSocketDirectory(std::filesystem::path(path).parent_path());

    if (std::optional<platform::LinkStatus> status = platform::linkStatus(path)) {
        if (status->kind != platform::LinkKind::socket || status->owner != platform::currentUserID()) {
            throw ProjectIPCSetupError::unsafeSocketPath(path);
        }
        if (someoneListens(path)) throw ProjectIPCSetupError::socket("another orvek is listening");
        // Left by a run that ended without stopping. Should it stay, binding below fails and says why.
        platform::removeFile(path);
    }

    platform::UniqueFd socket = platform::makeUnixStreamSocket(true);
    if (!socket) throw ProjectIPCSetupError::socket("socket: " + errorText(errno));

    if (auto failure = platform::bindAndListenUnix(socket.get(), path, listenBacklog, ProjectIPC::maxSocketPathBytes,
                                                   &socketFile)) {
        throw ProjectIPCSetupError::socket(failure->step + ": " + errorText(failure->errorNumber));
    }

    // The socket stays ours until the event loop has taken it. Taking it can fail when the loop cannot make
    // its own descriptors (the process is at its descriptor limit): then the socket goes with its file, so
    // that nothing is left listening and a later start binds anew.
    try {
        listener.emplace(queue->context(), socket.get());
    } catch (const std::system_error& error) {
        listener.reset();
        platform::removeFileIfSame(path, socketFile);
        socket.reset();
        throw ProjectIPCSetupError::socket("listen: " + error.code().message());
    }
    (void)socket.release();
    awaitAccept();
}

void ProjectIPCServer::Core::stop() {
    if (!listener) return;
    // The file goes while the socket still listens, so no other server can have taken the path for stale in
    // between; and only while it is still ours: a server that found the path free since then keeps its own.
    platform::removeFileIfSame(path, socketFile);
    std::error_code ignored;
    listener->close(ignored);
    listener.reset();

    // Closing removes a connection from the map, so close from a copy taken out of it.
    std::map<int, std::shared_ptr<Connection>> open;
    open.swap(connections);
    for (auto& [fd, connection] : open) close(connection);
}

void ProjectIPCServer::Core::awaitAccept() {
    if (!listener) return;
    std::weak_ptr<Core> weakCore = weak_from_this();
    listener->async_wait(asio::posix::stream_descriptor::wait_read, [weakCore](const std::error_code& error) {
        std::shared_ptr<Core> core = weakCore.lock();
        if (!core || error || !core->listener) return;
        core->acceptPending();
        core->awaitAccept();
    });
}

void ProjectIPCServer::Core::acceptPending() {
    // Checked on every round: a host callback below may have stopped the server or let go of it (the
    // teardown then follows on the queue).
    while (listener && !letGo()) {
        // Nothing left (EAGAIN) or a failed accept ends this round; the next readiness starts another.
        platform::UniqueFd accepted = platform::acceptConnection(listener->native_handle());
        if (!accepted) return;
        const int fd = accepted.get();

        std::optional<platform::PeerCredentials> peer = platform::peerCredentials(fd);
        bool allowed = peer && peer->uid == platform::currentUserID() && peer->pid > 0 && peerCheck;
        if (allowed) {
            allowed = false;
            callHost([&] { allowed = peerCheck(peer->pid); });
        }
        if (!allowed) {
            accepted.reset();
            note("orvek project: helper refused");
            continue;
        }
        if (!listener || letGo()) return;

        auto connection = std::make_shared<Connection>(queue->context(), accepted.release());
        if (!track(connection->fd)) {
            close(connection);
            return;
        }
        connections[connection->fd] = connection;
        begin(connection);
    }
}

void ProjectIPCServer::Core::begin(const std::shared_ptr<Connection>& connection) {
    awaitInput(connection);

    std::weak_ptr<Connection> weakConnection = connection;
    std::weak_ptr<Core> weakCore = weak_from_this();
    connection->helloTimer.expires_after(durationOf(helloTimeout));
    connection->helloTimer.async_wait([weakCore, weakConnection](const std::error_code& error) {
        std::shared_ptr<Core> core = weakCore.lock();
        std::shared_ptr<Connection> connection = weakConnection.lock();
        if (error || !core || !connection || connection->closed || connection->spaceKey) return;
        core->close(connection);
    });
}

void ProjectIPCServer::Core::awaitInput(const std::shared_ptr<Connection>& connection) {
    if (connection->closed || connection->waiting) return;
    // While the handler holds a request, read ahead only so far; the rest waits in the socket.
    if (connection->busy && connection->buffer.size() >= readAheadBytes) return;
    connection->waiting = true;
    std::weak_ptr<Connection> weakConnection = connection;
    std::weak_ptr<Core> weakCore = weak_from_this();
    connection->stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                  [weakCore, weakConnection](const std::error_code& error) {
                                      std::shared_ptr<Connection> connection = weakConnection.lock();
                                      if (!connection) return;
                                      connection->waiting = false;
                                      std::shared_ptr<Core> core = weakCore.lock();
                                      if (error || !core || connection->closed) return;
                                      core->readAvailable(connection);
                                      core->awaitInput(connection);
                                  });
}

void ProjectIPCServer::Core::readAvailable(const std::shared_ptr<Connection>& connection) {
    while (!connection->closed) {
        std::size_t held = connection->buffer.size();
        connection->buffer.resize(held + readChunkBytes);
        platform::PipeRead read = platform::readAvailable(connection->fd, connection->buffer.data() + held, readChunkBytes);
        connection->buffer.resize(held + read.count);
        if (read.kind == platform::PipeRead::Kind::wouldBlock) break;
        if (read.kind != platform::PipeRead::Kind::data) {
            close(connection);
            return;
        }
        if (connection->buffer.size() > readAheadBytes) break;  // the rest at the next readiness
    }
    processLines(connection);
}

void ProjectIPCServer::Core::processLines(const std::shared_ptr<Connection>& connection) {
    while (!connection->closed && !connection->busy) {
        std::string& buffer = connection->buffer;
        std::size_t newline = buffer.find('\n');
        if (newline == std::string::npos) {
            if (buffer.size() > ProjectIPC::maxRequestBytes) refuseOversized(connection);
            return;
        }
        if (newline > ProjectIPC::maxRequestBytes) {
            refuseOversized(connection);
            return;
        }
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        handle(connection, line);
    }
}

void ProjectIPCServer::Core::handle(const std::shared_ptr<Connection>& connection, std::string_view rawLine) {
    std::optional<Json> message = platform::parseJSON(platform::repairUTF8(rawLine));
    bool usable = false;
    if (message && message->is_object()) {
        const Json* v = platform::jsonMember(*message, "v");
        usable = v != nullptr && platform::jsonNumber(*v) == static_cast<double>(ProjectIPC::version);
    }

    if (!connection->spaceKey) {
        std::optional<std::string> key;
        if (usable) {
            const Json* type = platform::jsonMember(*message, "type");
            const Json* token = platform::jsonMember(*message, "token");
            const std::string* typeText = type != nullptr ? platform::jsonString(*type) : nullptr;
            const std::string* tokenText = token != nullptr ? platform::jsonString(*token) : nullptr;
            if (typeText != nullptr && *typeText == "hello" && tokenText != nullptr && authorize) {
                callHost([&] { key = authorize(*tokenText); });
            }
        }
        if (connection->closed || letGo()) return;  // the host app stopped the server or let go of it
        if (!key) {
            refuseHello(connection);
            return;
        }
        connection->spaceKey = std::move(key);
        connection->helloTimer.cancel();
        write(connection, Json{{"v", ProjectIPC::version}, {"type", "hello"}, {"ok", true}});
        return;
    }

    if (!usable) {
        write(connection, errorReply(nullptr, ProjectIPC::ErrorCode::badRequest, "Not a version 1 message"));
        return;
    }

    Json id = nullptr;
    bool hasID = false;
    if (const Json* member = platform::jsonMember(*message, "id"); member != nullptr) {
        if (member->is_number_integer() || member->is_string()) {
            id = *member;
            hasID = true;
        } else if (std::optional<std::int64_t> whole = platform::jsonWholeNumber(*member)) {
            id = *whole;  // 4.0 is the integer 4; only a fraction is no id
            hasID = true;
        }
    }
    const Json* methodMember = platform::jsonMember(*message, "method");
    const std::string* methodText = methodMember != nullptr ? platform::jsonString(*methodMember) : nullptr;
    if (!hasID || methodText == nullptr) {
        write(connection, errorReply(std::move(id), ProjectIPC::ErrorCode::badRequest, "Missing id or method"));
        return;
    }
    std::optional<ProjectIPC::Method> method = ProjectIPC::fromRaw<ProjectIPC::Method>(*methodText);
    if (!method) {
        std::string text = "Unknown method ";
        text += platform::prefixCharacters(*methodText, unknownMethodCharacters);
        write(connection, errorReply(std::move(id), ProjectIPC::ErrorCode::unknownMethod, text));
        return;
    }

    Json params = Json::object();
    if (const Json* member = platform::jsonMember(*message, "params"); member != nullptr && member->is_object()) {
        params = *member;
    }

    connection->busy = true;
    if (!handler) return;  // nothing can answer: the connection takes no further request

    // The callback may be called on any thread, more than once by mistake, or after the connection or the
    // whole server has gone: only its first call counts, and it acts on the queue, if the queue still runs.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    std::shared_ptr<ReplyGate> gate = replyGate;
    ReplyCallback reply = [answered, weakCore, weakConnection, gate, id](Reply answer) {
        if (answered->exchange(true)) return;
        gate->post([weakCore, weakConnection, id, answer = std::move(answer)]() mutable {
            std::shared_ptr<Core> core = weakCore.lock();
            std::shared_ptr<Connection> connection = weakConnection.lock();
            if (!core || !connection || connection->closed) return;
            core->finishRequest(connection, id, std::move(answer));
        });
    };
    callHost([&] { handler(*connection->spaceKey, *method, params, std::move(reply)); });
}

void ProjectIPCServer::Core::finishRequest(const std::shared_ptr<Connection>& connection, const Json& id, Reply reply) {
    if (auto* result = std::get_if<Json>(&reply)) {
        write(connection, Json{{"v", ProjectIPC::version}, {"id", id}, {"result", std::move(*result)}});
    } else {
        const auto& error = std::get<ProjectIPCError>(reply);
        write(connection, errorReply(id, error.code, error.message));
    }
    connection->busy = false;
    processLines(connection);
    awaitInput(connection);
}

void ProjectIPCServer::Core::write(const std::shared_ptr<Connection>& connection, const Json& object) {
    if (connection->closed) return;
    if (letGo()) {
        close(connection);  // what was not written when the owner let go is dropped
        return;
    }
    std::optional<std::string> line = ProjectIPC::encodeLine(object);
    auto fallback = [&](std::string_view message) {
        const Json* id = platform::jsonMember(object, "id");
        Json reply = errorReply(id != nullptr ? *id : Json(nullptr), ProjectIPC::ErrorCode::internal, message);
        line = ProjectIPC::encodeLine(reply);
        if (!line) line = ProjectIPC::encodeLine(errorReply(nullptr, ProjectIPC::ErrorCode::internal, message));
    };
    if (!line) fallback("Unserialisable response");
    if (line->size() > ProjectIPC::maxResponseBytes) fallback("Response too large");

    // A peer that does not read for this long loses the rest of the reply and the connection.
    if (!platform::sendAll(connection->fd, *line, platform::Deadline::after(writeTimeoutSeconds))) close(connection);
}

void ProjectIPCServer::Core::refuseHello(const std::shared_ptr<Connection>& connection) {
    write(connection, Json{{"v", ProjectIPC::version}, {"type", "hello"}, {"ok", false}, {"error", "unauthorized"}});
    note("orvek project: helper refused");
    close(connection);
}

void ProjectIPCServer::Core::refuseOversized(const std::shared_ptr<Connection>& connection) {
    write(connection, errorReply(nullptr, ProjectIPC::ErrorCode::badRequest,
                                 "Request longer than " + std::to_string(ProjectIPC::maxRequestBytes) + " bytes"));
    close(connection);
}

void ProjectIPCServer::Core::close(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) return;
    connection->closed = true;
    connection->helloTimer.cancel();
    {
        std::scoped_lock held(lock);
        openSockets.erase(connection->fd);
    }
    std::error_code ignored;
    connection->stream.close(ignored);
    connection->buffer.clear();
    auto found = connections.find(connection->fd);
    if (found != connections.end() && found->second == connection) connections.erase(found);
}

ProjectIPCServer::ProjectIPCServer(std::filesystem::path socketURL, Authorize authorize, PeerCheck peerCheck, Log log,
                                   Handler handler, double helloTimeout)
    : socketURL_(std::move(socketURL)),
      queue_(std::make_unique<platform::SerialQueue>("app.orvek.project-ipc")),
      replyGate_(std::make_shared<ReplyGate>()),
      core_(std::make_shared<Core>()) {
    replyGate_->queue = queue_.get();
    core_->path = socketURL_.native();
    core_->authorize = std::move(authorize);
    core_->peerCheck = std::move(peerCheck);
    core_->log = std::move(log);
    core_->handler = std::move(handler);
    core_->helloTimeout = helloTimeout;
    core_->queue = queue_.get();
    core_->replyGate = replyGate_;
}

ProjectIPCServer::~ProjectIPCServer() {
    const bool callUnderWay = core_->release();
    replyGate_->close();  // a reply from now on is dropped
    if (queue_->isCurrent()) {
        // Let go of from inside a callback: torn down in place; the callback then returns into a core that
        // is still whole but stopped.
        core_->stop();
    } else if (!callUnderWay) {
        queue_->sync([&] { core_->stop(); });
    } else {
        // The call under way may be waiting for this very thread: the teardown follows it on the queue, and
        // the queue is freed on its own thread after that. The core goes first, while the queue's context,
        // which its descriptors and timers belong to, is sure to be alive.
        queue_->async([core = core_] { core->stop(); });
        core_.reset();
        std::shared_ptr<platform::SerialQueue> queue = std::move(queue_);
        platform::SerialQueue* last = queue.get();
        last->async([queue = std::move(queue)] {});
        return;
    }
    // Runs out what was posted: waits for it, or, on the queue's own thread, leaves the thread to finish it
    // once the current callback has returned.
    queue_.reset();
    core_.reset();
}

void ProjectIPCServer::start() {
    std::exception_ptr failure;
    queue_->sync([&] {
        try {
            core_->start();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void ProjectIPCServer::stop() {
    queue_->sync([&] { core_->stop(); });
}

ProjectIPCServer::PeerCheck ProjectIPCServer::executableCheck(const std::string& executablePath) {
    std::string expected = resolvedPath(executablePath).value_or(executablePath);
    return [expected](pid_t pid) {
        std::optional<std::string> path = platform::executablePath(pid);
        if (!path) return false;
        return resolvedPath(*path).value_or(*path) == expected;
    };
}

sockaddr_un ProjectIPCServer::unixAddress(std::string_view path) {
    return platform::unixAddress(path, ProjectIPC::maxSocketPathBytes);
}

}  // namespace orvek::project
