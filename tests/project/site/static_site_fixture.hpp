#pragma once
// A static site server over a fresh folder, with the states and log notices it reported, and plain
// clients for it: raw loopback sockets and curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "project/site/static_site_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project::site_testing {

using namespace std::chrono_literals;

// Answers with a fixed port (0: any free one) and remembers what it was asked for.
class FixedPortFinder final : public PortFinding {
   public:
    explicit FixedPortFinder(std::optional<int> port) : port_(port) {}
    std::optional<int> freePort(int preferring) const override {
        std::scoped_lock held(lock_);
        asked_.push_back(preferring);
        return port_;
    }
    std::vector<int> asked() const {
        std::scoped_lock held(lock_);
        return asked_;
    }
    void setPort(std::optional<int> port) {
        std::scoped_lock held(lock_);
        port_ = port;
    }

   private:
    mutable std::mutex lock_;
    std::optional<int> port_;
    mutable std::vector<int> asked_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Records what the server reports through its two callbacks.
class Reports {
   public:
    void attach(StaticSiteServer& server) {
        server.setOnStateChange([this](const DevServerState& state) {
            std::scoped_lock held(lock_);
            states_.push_back(state);
            changed_.notify_all();
        });
        server.setOnLogAppend([this] {
            std::scoped_lock held(lock_);
            ++logCalls_;
            changed_.notify_all();
        });
    }
    std::vector<DevServerState> states() const {
        std::scoped_lock held(lock_);
        return states_;
    }
    std::vector<std::string> stateNames() const {
        std::vector<std::string> names;
        for (const auto& state : states()) names.emplace_back(state.name());
        return names;
    }
    int logCalls() const {
        std::scoped_lock held(lock_);
        return logCalls_;
    }
    // Waits until the predicate holds over the states seen so far.
    bool waitFor(const std::function<bool(const std::vector<DevServerState>&)>& predicate,
                 std::chrono::milliseconds timeout = 10s) {
        std::unique_lock held(lock_);
        return changed_.wait_for(held, timeout, [&] { return predicate(states_); });
    }
    bool waitForStates(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return waitFor([count](const auto& states) { return states.size() >= count; }, timeout);
    }
    bool waitForLogCalls(int count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock held(lock_);
        return changed_.wait_for(held, timeout, [&] { return logCalls_ >= count; });
    }

   private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<DevServerState> states_;
    int logCalls_ = 0;
};

// The texts of the log lines on one stream, oldest first.
inline std::vector<std::string> logTexts(const DevServerLog& log, DevServerLog::Stream stream) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines(std::nullopt, std::nullopt).lines) {
        if (line.stream == stream) texts.push_back(line.text);
    }
    return texts;
}

// A connected loopback client with deadlines on every wait.
class RawClient {
   public:
    // A receiveBuffer above 0 fixes the socket's receive buffer (no growing), so that a client that stops
    // reading lets only that much of an answer through.
    explicit RawClient(int port, int receiveBuffer = 0) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receiveBuffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

    struct Received {
        std::string bytes;
        bool closed = false;  // the peer ended the stream (EOF)
        bool reset = false;   // the peer reset the connection
    };
    // Reads until the peer closes, or until the timeout passes with the connection still open.
    Received readAll(std::chrono::milliseconds timeout = 10s) {
        return readUntil([](const std::string&) { return false; }, timeout);
    }
    // Reads until what arrived so far is enough, the peer closes, or the timeout passes; at most `most`
    // bytes at a time.
    Received readUntil(const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds timeout = 10s,
                       std::size_t most = 65536) {
        Received result;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<char> chunk(most);
        while (!enough(result.bytes)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return result;
            pollfd waiting{fd_.get(), POLLIN, 0};
            int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            ssize_t got = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result.reset = errno == ECONNRESET;
                result.closed = true;
                return result;
            }
            if (got == 0) {
                result.closed = true;
                return result;
            }
            result.bytes.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return result;
    }
    // Reads until the answer's head is in.
    Received readHead() {
        return readUntil([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    }

   private:
    platform::UniqueFd fd_;
    bool connected_ = false;
};

// One request on a fresh connection; the whole answer.
inline std::string ask(int port, std::string_view request) {
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.readAll().bytes;
}

inline int statusOf(std::string_view response) {
    if (response.substr(0, 9) != "HTTP/1.1 " || response.size() < 12) return -1;
    return std::stoi(std::string(response.substr(9, 3)));
}

inline std::string bodyOf(std::string_view response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

inline std::string request(std::string_view method, std::string_view target, int port,
                           std::string_view extraHeaders = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(extraHeaders) + "\r\n";
}

// Runs curl with the arguments and gives what it printed.
inline std::string curl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "--path-as-is"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::ChildProcess child(testing::ChildProcess::Options{.argv = argv});
    std::string out = child.readRemainingStdout(30);
    child.wait(30);
    return out;
}

// The status curl saw for the URL, with any extra arguments (headers, a method).
inline int curlStatus(const std::string& url, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"-o", "/dev/null", "-w", "%{http_code}", url});
    std::string out = curl(arguments);
    return out.empty() ? -1 : std::stoi(out);
}

// A running server over a folder named "site" in a fresh temporary folder, or over the given root.
class SiteServer {
   public:
    explicit SiteServer(StaticSiteServer::Limits limits = {}, std::optional<int> port = 0, std::string root = "")
        : finder(std::make_shared<FixedPortFinder>(port)),
          log(std::make_shared<DevServerLog>(DevServerLog::capacity)),
          folder(temp.path() / "site") {
        std::filesystem::create_directories(folder);
        server = std::make_unique<StaticSiteServer>(root.empty() ? folder.string() : root, finder, log, limits);
        reports.attach(*server);
    }
    // Starts and waits until it runs; the port it listens on.
    int start() {
        server->start();
        EXPECT_TRUE(reports.waitFor([](const auto& states) { return !states.empty() && states.back().address(); }));
        auto address = server->state().address();
        return address ? static_cast<int>(address->port) : -1;
    }
    void stopAndWait() {
        std::promise<void> done;
        server->stop([&] { done.set_value(); });
        done.get_future().wait();
    }
    void restartAndWait() {
        std::promise<void> done;
        server->restart([&] { done.set_value(); });
        done.get_future().wait();
    }

    testing::TempDir temp{"orvek-site"};
    std::shared_ptr<FixedPortFinder> finder;
    std::shared_ptr<DevServerLog> log;
    std::filesystem::path folder;
    Reports reports;
    std::unique_ptr<StaticSiteServer> server;
};

}  // namespace orvek::project::site_testing
