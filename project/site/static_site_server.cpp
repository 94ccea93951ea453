#include "project/site/static_site_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/counted_call.hpp"
#include "platform/file_paths.hpp"
#include "platform/serial_queue.hpp"
#include "platform/text.hpp"

namespace orvek::project {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr auto logNotifyInterval = std::chrono::milliseconds(100);
constexpr std::size_t receiveChunk = 8192;
constexpr std::size_t loggedPathCharacters = 512;

// Accept failures that say nothing about the listener itself: the connection went away before it was
// taken, or the process is short of descriptors or memory for a moment.
bool isTransientAcceptError(const std::error_code& error) {
    switch (error.value()) {
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return error.category() == asio::error::get_system_category();
        default:
            return false;
    }
}

}  // namespace

struct StaticSiteServer::Core : std::enable_shared_from_this<Core> {
    struct Connection {
        enum class Phase { receiving, sending, draining, closed };

        Connection(std::uint64_t id_, tcp::socket socket_)
            : id(id_), socket(std::move(socket_)), timer(socket.get_executor()) {}

        std::uint64_t id;
        tcp::socket socket;
        asio::steady_timer timer;  // the head deadline, then the send deadline, then the drain deadline
        Phase phase = Phase::receiving;
        std::string buffer;
        std::array<char, receiveChunk> chunk{};
        std::string responseHead;
        Response response;
        // While sending: how much of the head and of the piece in response.body is out, how much of the file
        // is still to be read, and when the client last took any bytes.
        std::size_t headSent = 0;
        std::size_t bodySent = 0;
        std::uint64_t fileLeft = 0;
        Clock::time_point lastProgress;
    };

    Core(std::string root_, std::shared_ptr<PortFinding> portFinder_, std::shared_ptr<DevServerLog> log_,
         Limits limits_, asio::io_context& context_)
        : root(std::move(root_)),
          log(std::move(log_)),
          portFinder(std::move(portFinder_)),
          limits(limits_),
          context(context_) {
        if (limits.maxConnections < 1) limits.maxConnections = 1;
    }

    const std::string root;
    const std::shared_ptr<DevServerLog> log;
    const std::shared_ptr<PortFinding> portFinder;
    Limits limits;
    asio::io_context& context;

    mutable std::mutex lock;  // guards state, onStateChange, onLogAppend, callingOut, tornDown
    DevServerState state;
    StateCallback onStateChange;
    LogCallback onLogAppend;
    // How many calls into the host app (a callback or a completion) are running, and whether the owner's
    // teardown has run. The owner's destructor waits for the teardown only while no such call runs: one
    // may be waiting for the owner's own thread.
    int callingOut = 0;
    bool tornDown = false;
    std::condition_variable callsChanged;

    // Calls `call` (a copy taken under `lock`, with callingOut already counted) and uncounts it.
    template <typename Call, typename... Arguments>
    void callOut(const Call& call, Arguments&&... arguments) {
        platform::callCounted(lock, callingOut, call, std::forward<Arguments>(arguments)...);
    }
    void countCall() {
        {
            std::scoped_lock held(lock);
            callingOut += 1;
        }
        callsChanged.notify_all();
    }

    // On the queue only.
    std::shared_ptr<tcp::acceptor> listener;
    int chosenPort = 0;
    bool accepting = false;
    std::optional<asio::steady_timer> acceptRetry;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t nextConnectionID = 1;
    std::optional<Clock::time_point> lastLogNotify;  // none: the distant past
    bool logNotifyScheduled = false;
    // The owner has gone (possibly from inside a callback): work under way finishes, but nothing listens
    // again.
    bool released = false;

    DevServerState currentState() const {
        std::scoped_lock held(lock);
        return state;
    }

    bool isInactive() const {
        DevServerState now = currentState();
        return now.as<DevServerState::Idle>() || now.as<DevServerState::Stopped>() ||
               now.as<DevServerState::Crashed>();
    }

    void setState(DevServerState next) {
        StateCallback callback;
        {
            std::scoped_lock held(lock);
            if (state == next) return;
            state = next;
            callback = onStateChange;
            if (callback) callingOut += 1;
        }
        if (!callback) return;
        callsChanged.notify_all();
        callOut(callback, next);
    }

    void append(std::string_view text, DevServerLog::Stream stream) {
        log->append(text, stream);
        if (logNotifyScheduled) return;
        logNotifyScheduled = true;
        Clock::duration delay = Clock::duration::zero();
        if (lastLogNotify) {
            delay = logNotifyInterval - (Clock::now() - *lastLogNotify);
            if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
        }
        auto timer = std::make_shared<asio::steady_timer>(context, delay);
        std::weak_ptr<Core> weak = weak_from_this();
        timer->async_wait([weak, timer](const std::error_code&) {
            std::shared_ptr<Core> core = weak.lock();
            if (!core) return;
            core->logNotifyScheduled = false;
            core->lastLogNotify = Clock::now();
            LogCallback callback;
            {
                std::scoped_lock held(core->lock);
                callback = core->onLogAppend;
                if (callback) core->callingOut += 1;
            }
            if (!callback) return;
            core->callsChanged.notify_all();
            core->callOut(callback);
        });
    }

    void note(std::string_view text) { append(text, DevServerLog::Stream::orvek); }

    // Steps, each run on the queue.

    void startStep() {
        if (isInactive()) listen();
    }

    void stopStep() {
        if (isInactive()) return;
        setState(DevServerState::stopping());
        tearDown();
        note("Stopped");
        setState(DevServerState::stopped());
    }

    void restartStep() {
        if (!isInactive()) {
            setState(DevServerState::stopping());
            tearDown();
        }
        listen();
    }

    void quitStep() {
        if (isInactive()) return;
        tearDown();
        setState(DevServerState::stopped());
    }

    void listen() {
        if (released) return;
        setState(DevServerState::starting(std::chrono::system_clock::now()));
        if (released) return;  // let go by the callback
        std::optional<int> port = portFinder->freePort(preferredPort);
        // 0 asks the system for a port; the listener then reports the one it got.
        if (!port || *port < 0 || *port > 65535) {
            note("No free local port");
            setState(DevServerState::crashed(DevServerFailure::PortUnavailable{}));
            return;
        }

        auto acceptor = std::make_shared<tcp::acceptor>(context);
        std::error_code error;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port));
        acceptor->open(endpoint.protocol(), error);
        // Lets a restart bind the port again while connections of the last run sit in TIME_WAIT; Linux still
        // refuses a second live listener on it.
        if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor->bind(endpoint, error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            std::string description = error.message();
            note("Could not listen on port " + std::to_string(*port) + ": " + description);
            setState(DevServerState::crashed(DevServerFailure::SpawnFailed{description}));
            return;
        }

        listener = acceptor;
        chosenPort = *port;
        accepting = false;
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<tcp::acceptor> weakListener = acceptor;
        asio::post(context, [weak, weakListener] {
            std::shared_ptr<Core> core = weak.lock();
            std::shared_ptr<tcp::acceptor> acceptor = weakListener.lock();
            if (!core || !acceptor || core->listener != acceptor) return;
            core->listenerReady();
        });
    }

    void listenerReady() {
        std::error_code error;
        tcp::endpoint local = listener->local_endpoint(error);
        int port = !error && local.port() != 0 ? local.port() : chosenPort;
        note("Serving " + folderName() + " on 127.0.0.1:" + std::to_string(port));
        setState(DevServerState::running(DevServerAddress::fromParts("127.0.0.1", port, "/", "http")));
        acceptNext();
    }

    // The last path component of the root; the root folder of the file system is named "/".
    std::string folderName() const {
        const std::size_t last = root.find_last_not_of('/');
        if (last == std::string::npos) return root.empty() ? root : "/";
        const std::size_t slash = root.find_last_of('/', last);
        const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
        return root.substr(first, last + 1 - first);
    }

    void listenerFailed(const std::error_code& error) {
        std::string description = error.message();
        note("The local server stopped: " + description);
        tearDown();
        setState(DevServerState::crashed(DevServerFailure::SpawnFailed{description}));
    }

    void tearDown() {
        if (listener) {
            std::error_code ignored;
            listener->close(ignored);
            listener.reset();
        }
        accepting = false;
        if (acceptRetry) acceptRetry->cancel();
        auto open = std::move(connections);
        connections.clear();
        for (auto& [id, connection] : open) close(connection);
    }

    std::optional<int> boundPort() const {
        if (!listener) return std::nullopt;
        std::error_code error;
        tcp::endpoint local = listener->local_endpoint(error);
        if (error || local.port() == 0) return std::nullopt;
        return local.port();
    }

    // Connections.

    void acceptNext() {
        if (!listener || accepting) return;
        if (connections.size() >= limits.maxConnections) return;  // resumed when one closes
        accepting = true;
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<tcp::acceptor> weakListener = listener;
        listener->async_accept(context, [weak, weakListener](const std::error_code& error, tcp::socket socket) {
            std::shared_ptr<Core> core = weak.lock();
            std::shared_ptr<tcp::acceptor> acceptor = weakListener.lock();
            if (!core || !acceptor || core->listener != acceptor) return;
            core->accepting = false;
            if (error) {
                if (error == asio::error::operation_aborted) return;
                if (isTransientAcceptError(error)) {
                    core->retryAcceptSoon();
                    return;
                }
                core->listenerFailed(error);
                return;
            }
            core->accept(std::move(socket));
            core->acceptNext();
        });
    }

    void retryAcceptSoon() {
        if (!acceptRetry) acceptRetry.emplace(context);
        acceptRetry->expires_after(logNotifyInterval);
        std::weak_ptr<Core> weak = weak_from_this();
        acceptRetry->async_wait([weak](const std::error_code& error) {
            std::shared_ptr<Core> core = weak.lock();
            if (!core || error) return;
            core->acceptNext();
        });
    }

    void accept(tcp::socket socket) {
        auto connection = std::make_shared<Connection>(nextConnectionID++, std::move(socket));
        connections.emplace(connection->id, connection);
        connection->timer.expires_after(limits.headTimeout);
        std::weak_ptr<Core> weak = weak_from_this();
        connection->timer.async_wait([weak, connection](const std::error_code& error) {
            std::shared_ptr<Core> core = weak.lock();
            if (!core || error || connection->phase != Connection::Phase::receiving) return;
            core->close(connection);
        });
        receive(connection);
    }

    void receive(const std::shared_ptr<Connection>& connection) {
        std::weak_ptr<Core> weak = weak_from_this();
        connection->socket.async_read_some(
            asio::buffer(connection->chunk), [weak, connection](const std::error_code& error, std::size_t count) {
                std::shared_ptr<Core> core = weak.lock();
                if (!core || connection->phase != Connection::Phase::receiving) return;
                core->received(connection, error, count);
            });
    }

    void received(const std::shared_ptr<Connection>& connection, const std::error_code& error, std::size_t count) {
        std::string& buffer = connection->buffer;
        const std::size_t searchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(connection->chunk.data(), count);
        std::size_t end = buffer.find("\r\n\r\n", searchFrom);
        if (end != std::string::npos) {
            if (end > maxRequestHead) {
                sendOversize(connection);
            } else {
                Answer answer = StaticSiteServer::answer(std::string_view(buffer).substr(0, end), boundPort(), root);
                send(connection, std::move(answer.response), answer.method, answer.path);
            }
            return;
        }
        if (buffer.size() > maxRequestHead) {
            sendOversize(connection);
        } else if (error) {
            // The peer finished sending (or failed) before its head was complete.
            close(connection);
        } else {
            receive(connection);
        }
    }

    void sendOversize(const std::shared_ptr<Connection>& connection) {
        Response response;
        response.status = 400;
        response.contentType = "text/plain; charset=utf-8";
        send(connection, std::move(response), "GET", "?");
    }

    void send(const std::shared_ptr<Connection>& connection, Response response, std::string_view method,
              std::string_view path) {
        connection->phase = Connection::Phase::sending;
        connection->timer.cancel();
        std::string().swap(connection->buffer);
        connection->responseHead = responseHead(response);
        connection->response = std::move(response);

        std::string line(method);
        line += ' ';
        line += platform::prefixCharacters(path, loggedPathCharacters);
        line += ' ';
        line += std::to_string(connection->response.status);
        append(line, DevServerLog::Stream::out);

        if (method == "HEAD") {
            connection->response = Response{};
        } else {
            connection->fileLeft = connection->response.contentLength() - connection->response.body.size();
        }
        connection->headSent = 0;
        connection->bodySent = 0;
        connection->lastProgress = Clock::now();
        armSendDeadline(connection, limits.sendTimeout);
        sendMore(connection);
    }

    // The deadline counts from the last progress: it is moved on lazily, when it fires, rather than at every
    // write.
    void armSendDeadline(const std::shared_ptr<Connection>& connection, Clock::duration after) {
        connection->timer.expires_after(after);
        std::weak_ptr<Core> weak = weak_from_this();
        connection->timer.async_wait([weak, connection](const std::error_code& error) {
            std::shared_ptr<Core> core = weak.lock();
            if (!core || error || connection->phase != Connection::Phase::sending) return;
            const Clock::duration idle = Clock::now() - connection->lastProgress;
            if (idle >= core->limits.sendTimeout) {
                core->close(connection);
            } else {
                core->armSendDeadline(connection, core->limits.sendTimeout - idle);
            }
        });
    }

    void sendMore(const std::shared_ptr<Connection>& connection) {
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(connection->responseHead) + connection->headSent,
            asio::buffer(connection->response.body) + connection->bodySent};
        std::weak_ptr<Core> weak = weak_from_this();
        connection->socket.async_write_some(
            buffers, [weak, connection](const std::error_code& error, std::size_t count) {
                std::shared_ptr<Core> core = weak.lock();
                if (!core || connection->phase != Connection::Phase::sending) return;
                if (error) {
                    core->close(connection);
                    return;
                }
                core->sent(connection, count);
            });
    }

    void sent(const std::shared_ptr<Connection>& connection, std::size_t count) {
        if (count > 0) connection->lastProgress = Clock::now();
        const std::size_t ofHead = std::min(count, connection->responseHead.size() - connection->headSent);
        connection->headSent += ofHead;
        connection->bodySent += count - ofHead;
        if (connection->headSent < connection->responseHead.size() ||
            connection->bodySent < connection->response.body.size()) {
            sendMore(connection);
            return;
        }
        if (connection->fileLeft == 0) {
            drain(connection);
            return;
        }
        // The next piece, only now that the client has taken the last one.
        std::string& piece = connection->response.body;
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(connection->fileLeft, sendChunk)));
        std::optional<std::size_t> got = platform::readInto(connection->response.file.get(), piece);
        if (!got || *got < piece.size()) {
            // A read error, or the file got shorter since it was opened: the Content-Length already sent can no
            // longer be met, and padding would serve bytes the file does not hold. Closing early lets the
            // client see the answer is cut short.
            close(connection);
            return;
        }
        connection->fileLeft -= *got;
        connection->bodySent = 0;
        sendMore(connection);
    }

    // The response is out: end our side, then read what the peer still sends until it closes or the drain
    // time is over. Closing with unread bytes would make the kernel reset the connection, and a reset can
    // throw away the response before the peer has read it.
    void drain(const std::shared_ptr<Connection>& connection) {
        connection->phase = Connection::Phase::draining;
        connection->response = Response{};
        std::string().swap(connection->responseHead);
        std::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::weak_ptr<Core> weak = weak_from_this();
        connection->timer.expires_after(limits.drainTimeout);
        connection->timer.async_wait([weak, connection](const std::error_code& error) {
            std::shared_ptr<Core> core = weak.lock();
            if (!core || error || connection->phase != Connection::Phase::draining) return;
            core->close(connection);
        });
        drainMore(connection);
    }

    void drainMore(const std::shared_ptr<Connection>& connection) {
        std::weak_ptr<Core> weak = weak_from_this();
        connection->socket.async_read_some(
            asio::buffer(connection->chunk), [weak, connection](const std::error_code& error, std::size_t) {
                std::shared_ptr<Core> core = weak.lock();
                if (!core || connection->phase != Connection::Phase::draining) return;
                if (error) {
                    core->close(connection);
                } else {
                    core->drainMore(connection);
                }
            });
    }

    void close(const std::shared_ptr<Connection>& connection) {
        if (connection->phase == Connection::Phase::closed) return;
        connection->phase = Connection::Phase::closed;
        connection->timer.cancel();
        connection->response = Response{};
        std::error_code ignored;
        connection->socket.close(ignored);
        auto found = connections.find(connection->id);
        if (found != connections.end() && found->second == connection) connections.erase(found);
        acceptNext();
    }
};

StaticSiteServer::StaticSiteServer(std::string root, std::shared_ptr<PortFinding> portFinder,
                                   std::shared_ptr<DevServerLog> log, Limits limits)
    : root_(std::move(root)),
      log_(std::move(log)),
      queue_(std::make_unique<platform::SerialQueue>("app.orvek.static-site")),
      core_(std::make_shared<Core>(root_, std::move(portFinder), log_, limits, queue_->context())) {}

StaticSiteServer::~StaticSiteServer() {
    bool inPlace = queue_->isCurrent();
    {
        // Whatever is still posted (a pending log notice) must not call back into a host that let go of us.
        std::scoped_lock held(core_->lock);
        core_->onStateChange = nullptr;
        core_->onLogAppend = nullptr;
    }
    auto tearDown = [core = core_] {
        core->released = true;
        core->tearDown();
        core->acceptRetry.reset();
        {
            std::scoped_lock held(core->lock);
            core->tornDown = true;
        }
        core->callsChanged.notify_all();
    };
    if (inPlace) {
        tearDown();
    } else {
        queue_->async(tearDown);
        // The teardown is waited for, so that the port is free once the server is gone, unless a call into
        // the host app is running or begins meanwhile: that call may be waiting for this very thread.
        std::unique_lock held(core_->lock);
        core_->callsChanged.wait(held, [&] { return core_->tornDown || core_->callingOut > 0; });
        if (!core_->tornDown) {
            held.unlock();
            // The core goes first: the teardown posted above holds it for as long as the queue needs it, so
            // it is never left to outlive the queue's context here.
            core_.reset();
            // The queue is then freed on its own thread, once it has run the teardown and that call.
            std::shared_ptr<platform::SerialQueue> queue = std::move(queue_);
            platform::SerialQueue* last = queue.get();
            last->async([queue = std::move(queue)] {});
            return;
        }
    }
    // Runs out what was posted (cancelled work, a pending log notice): waits for it, or, on the queue's own
    // thread (released from a callback), leaves the thread to finish it once the current task returns.
    queue_.reset();
    core_.reset();
}

DevServerState StaticSiteServer::state() const { return core_->currentState(); }

DevServerRunning::StateCallback StaticSiteServer::onStateChange() const {
    std::scoped_lock held(core_->lock);
    return core_->onStateChange;
}

void StaticSiteServer::setOnStateChange(StateCallback callback) {
    std::scoped_lock held(core_->lock);
    core_->onStateChange = std::move(callback);
}

DevServerRunning::LogCallback StaticSiteServer::onLogAppend() const {
    std::scoped_lock held(core_->lock);
    return core_->onLogAppend;
}

void StaticSiteServer::setOnLogAppend(LogCallback callback) {
    std::scoped_lock held(core_->lock);
    core_->onLogAppend = std::move(callback);
}

void StaticSiteServer::start() {
    queue_->async([core = core_] { core->startStep(); });
}

void StaticSiteServer::stop(Completion completion) {
    queue_->async([core = core_, completion = std::move(completion)] {
        core->stopStep();
        if (!completion) return;
        core->countCall();
        core->callOut(completion);
    });
}

void StaticSiteServer::restart(Completion completion) {
    queue_->async([core = core_, completion = std::move(completion)] {
        core->restartStep();
        if (!completion) return;
        core->countCall();
        core->callOut(completion);
    });
}

void StaticSiteServer::signalStopForQuit() {
    queue_->async([core = core_] { core->quitStep(); });
}

void StaticSiteServer::killNow() { signalStopForQuit(); }

std::optional<int> StaticSiteServer::boundPort() const {
    std::optional<int> port;
    queue_->sync([&] { port = core_->boundPort(); });
    return port;
}

}  // namespace orvek::project
