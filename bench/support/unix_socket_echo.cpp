/*
 * Times line round trips between the benchmark thread and an echo thread joined by a Unix stream
 * socket. Setup runs in order on the calling thread: listen, connect, accept; only then does the
 * echo thread start. Closing the client is what ends that thread.
 */
#include "bench/support/unix_socket_echo.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket.hpp"

namespace orvek::bench {

namespace {

void echoUntilClosed(int fd) {
    char chunk[65536];
    for (;;) {
        // Zero means the client closed its end; a read error ends the echo the same way.
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return;
        if (!platform::sendAll(fd, std::string_view(chunk, static_cast<std::size_t>(count)),
                               platform::Deadline::after(5))) {
            return;
        }
    }
}

// Reads until `buffer` holds a whole line, then drops that line. False when the socket ends first.
bool readLine(int fd, std::string& buffer) {
    for (;;) {
        if (std::size_t newline = buffer.find('\n'); newline != std::string::npos) {
            // Bytes after the newline stay for the next call: "ab\ncd" leaves "cd".
            buffer.erase(0, newline + 1);
            return true;
        }
        char chunk[65536];
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace

void measureUnixSocketEcho(benchmark::State& state, const std::filesystem::path& socketPath, std::string_view line) {
    // A socket file left at the path would make bind fail, so it is unlinked first.
    const std::string path = socketPath.native();
    ::unlink(path.c_str());
    platform::UniqueFd listener = platform::makeUnixStreamSocket(false);
    sockaddr_un address = platform::unixAddress(path);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    platform::UniqueFd client;
    // Connecting before accepting on one thread works because the kernel queues the connection in
    // the listen backlog.
    if (platform::connectUnix(path, platform::Deadline::after(5), client) != platform::ConnectResult::connected) {
        state.SkipWithError("cannot connect");
        ::unlink(path.c_str());
        return;
    }
    // The accept runs here, before the thread starts, and the closure owns the accepted descriptor
    // until the thread is done.
    std::thread echo([peer = platform::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))] {
        echoUntilClosed(peer.get());
    });

    std::string buffer;
    for (auto _ : state) {
        if (!platform::sendAll(client.get(), line, platform::Deadline::after(5)) || !readLine(client.get(), buffer)) {
            state.SkipWithError("echo ended");
            break;
        }
    }
    // The close must come before the join: it ends the echo thread's blocking read, without which
    // join would wait forever.
    client.reset();
    echo.join();
    ::unlink(path.c_str());
}

}  // namespace orvek::bench
