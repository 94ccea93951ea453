#pragma once
// Raw Unix-socket ends for the helper socket tests: a listener that plays the host app for the client's
// tests, and a connection that speaks bytes and lines, so each side is tested against a peer we script.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/deadline.hpp"
#include "platform/json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket.hpp"

namespace orvek::testing {

using platform::Json;

// One end of a connection, in blocking use with deadlines.
class LinePeer {
   public:
    LinePeer() = default;
    explicit LinePeer(platform::UniqueFd fd) : fd_(std::move(fd)) { platform::setNonBlocking(fd_.get(), true); }

    static LinePeer connect(const std::string& path, double timeout = 10) {
        platform::UniqueFd fd;
        if (platform::connectUnix(path, platform::Deadline::after(timeout), fd) != platform::ConnectResult::connected) {
            throw std::runtime_error("cannot connect to " + path);
        }
        return LinePeer(std::move(fd));
    }

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    bool send(std::string_view bytes, double timeout = 10) {
        return platform::sendAll(fd_.get(), bytes, platform::Deadline::after(timeout));
    }
    bool sendLine(const Json& message) { return send(*platform::writeJSON(message) + "\n"); }

    // The next line without its newline; std::nullopt at the end of input or when the deadline passes.
    std::optional<std::string> readLine(double timeout = 10) {
        platform::Deadline deadline = platform::Deadline::after(timeout);
        for (;;) {
            if (std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    std::optional<Json> readMessage(double timeout = 10) {
        std::optional<std::string> line = readLine(timeout);
        if (!line) return std::nullopt;
        return platform::parseJSON(*line);
    }

    // True when the other side closes (after any bytes still buffered, which are kept) before the deadline.
    bool waitForEnd(double timeout = 10) {
        platform::Deadline deadline = platform::Deadline::after(timeout);
        while (fill(deadline)) {
        }
        return ended_;
    }

    // Bytes received and not yet taken as lines.
    const std::string& pending() const { return buffer_; }

   private:
    bool fill(const platform::Deadline& deadline) {
        if (ended_) return false;
        for (;;) {
            if (platform::waitReadable(fd_.get(), deadline) == platform::WaitResult::timeout) return false;
            char chunk[65536];
            ssize_t count = ::read(fd_.get(), chunk, sizeof chunk);
            if (count > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(count));
                return true;
            }
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            ended_ = true;
            return false;
        }
    }

    platform::UniqueFd fd_;
    std::string buffer_;
    bool ended_ = false;
};

// A listening socket that accepts raw connections.
class LineListener {
   public:
    explicit LineListener(const std::string& path, int backlog = 8) : path_(path) {
        fd_ = platform::makeUnixStreamSocket(true);
        sockaddr_un address = platform::unixAddress(path);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), backlog) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
    }
    ~LineListener() { ::unlink(path_.c_str()); }

    int fd() const { return fd_.get(); }

    // The next connection, or an invalid peer when none comes before the deadline.
    LinePeer accept(double timeout = 10) {
        platform::Deadline deadline = platform::Deadline::after(timeout);
        for (;;) {
            int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return LinePeer(platform::UniqueFd(fd));
            if (errno == EINTR) continue;
            if (errno != EAGAIN || platform::waitReadable(fd_.get(), deadline) == platform::WaitResult::timeout) {
                return LinePeer();
            }
        }
    }

    // Whether a connection waits to be accepted right now.
    bool hasPending() {
        pollfd entry{fd_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }

   private:
    std::string path_;
    platform::UniqueFd fd_;
};

}  // namespace orvek::testing
