/*
 * Exercises the Unix socket helpers against real kernel sockets: building addresses, binding and
 * listening, connecting, reading peer credentials and sending. Tests that need a plain listener
 * get it from one local function, which binds inside a temporary directory owned by the test.
 * Connects and sends through the helpers carry a deadline, and the timing tests measure elapsed
 * time with the deadline's own clock. Both ends of a connection live in this process, so the
 * expected credentials are its own ids.
 */
#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;
using orvek::testing::TempDir;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// O_NONBLOCK is a file status flag, read with F_GETFL, while close-on-exec belongs to the
// descriptor and needs F_GETFD; the two commands cannot be swapped.
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Failures are reported with EXPECT because ASSERT can only be used in a function returning void.
// The caller owns the listener: dropping the result closes the socket but leaves its file on disk,
// which the stale socket case below relies on.
UniqueFd listenAt(const std::string& path, int backlog) {
    UniqueFd fd = makeUnixStreamSocket(false);
    const sockaddr_un address = unixAddress(path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

TEST(UnixSocket, AddressIsZeroedAndCut) {
    const std::string path(200, 'p');
    for (std::size_t max : {std::size_t(0), std::size_t(5), std::size_t(103), unixPathCapacity, std::size_t(500)}) {
        const sockaddr_un address = unixAddress(path, max);
        EXPECT_EQ(address.sun_family, AF_UNIX);
        // The smaller limit wins: max 5 keeps "ppppp" and expects zeros from index 5 on, while max
        // 500 keeps unixPathCapacity characters.
        const std::size_t kept = std::min(max, unixPathCapacity);
        EXPECT_EQ(std::string(address.sun_path, kept), path.substr(0, kept)) << max;
        for (std::size_t i = kept; i < sizeof address.sun_path; ++i) ASSERT_EQ(address.sun_path[i], 0) << max;
    }
    const sockaddr_un shortPath = unixAddress("/tmp/s");
    EXPECT_STREQ(shortPath.sun_path, "/tmp/s");
}

TEST(UnixSocket, PeerCredentialsAreOurs) {
    int fds[2];
    // For a socketpair the kernel records the creating process as the peer of both ends, so no
    // listener is needed here.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    auto credentials = peerCredentials(a.get());
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->pid, ::getpid());
    EXPECT_EQ(credentials->uid, ::getuid());
    EXPECT_EQ(credentials->gid, ::getgid());

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd r(pipeFds[0]), w(pipeFds[1]);
    EXPECT_EQ(peerCredentials(r.get()), std::nullopt);  // not a socket
}

TEST(UnixSocket, ConnectsToAListener) {
    TempDir dir;
    const std::string path = (dir / "s.sock").string();
    UniqueFd listener = listenAt(path, 4);

    UniqueFd client;
    // Starts at -1 so that the 0 expected below must have been written by connectUnix.
    int error = -1;
    ASSERT_EQ(connectUnix(path, Deadline::after(5), client, &error), ConnectResult::connected);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(closeOnExec(client.get()));
    EXPECT_FALSE(nonBlocking(client.get()));

    // The connection already waits in the backlog, since connecting does not need an accept, so
    // this returns at once in a single thread.
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    auto credentials = peerCredentials(server.get());
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->pid, ::getpid());
    EXPECT_EQ(credentials->uid, ::getuid());

    ASSERT_TRUE(sendAll(client.get(), "hello\n", Deadline::after(5)));
    // Zeroed so that the 6 bytes read, "hello" and the newline, end up as a terminated string.
    char buffer[16] = {};
    EXPECT_EQ(::read(server.get(), buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "hello\n");

    UniqueFd made = makeUnixStreamSocket(true);
    EXPECT_TRUE(closeOnExec(made.get()));
    EXPECT_TRUE(nonBlocking(made.get()));
    EXPECT_TRUE(setNonBlocking(made.get(), false));
    EXPECT_FALSE(nonBlocking(made.get()));
}

// What the path names once binding and listening failed. The identity of the socket file is read by path
// right after the bind; here the reader stands in for the path changing just then: another server takes
// the fresh file for stale and binds its own before the identity is read (which then fails, or is read
// first). A datagram socket binds, but cannot listen.
TEST(UnixSocket, AFailedListenRemovesOnlyTheFileItIdentified) {
    enum class Left { nothing, ownFile, otherServer };
    struct Case {
        const char* what;
        int type;
        bool replaced;        // another server's file takes the path after the bind
        bool readsIdentity;   // the identity is read (before the path is replaced)
        const char* step;
        Left left;
    };
    // A datagram socket gets through bind and fails at listen. The stream socket could listen, so
    // those cases fail earlier, because the identity callback returns nothing.
    const Case cases[] = {
        {"listen fails", SOCK_DGRAM, false, true, "listen", Left::nothing},
        {"listen fails once another server took the path", SOCK_DGRAM, true, true, "listen", Left::otherServer},
        {"no identity once another server took the path", SOCK_STREAM, true, false, "stat", Left::otherServer},
        {"no identity of its own file", SOCK_STREAM, false, false, "stat", Left::ownFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = (dir / "s.sock").string();
        UniqueFd socket(::socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket);
        UniqueFd other;
        std::optional<FileIdentity> own, others;
        // Called by bindAndListenUnix between its bind and its listen. The order inside matters:
        // the bound file's identity is taken before the unlink, and the path must be free before
        // the other server can bind it.
        auto identify = [&](const std::filesystem::path& file, int* errorNumber) -> std::optional<FileIdentity> {
            own = linkIdentity(file);
            std::optional<FileIdentity> read = c.readsIdentity ? own : std::nullopt;
            if (c.replaced) {
                EXPECT_EQ(::unlink(file.c_str()), 0);
                // Kept outside the callback so that the other server is still listening when
                // unixSocketAnswers probes the path at the end.
                other = listenAt(file, 1);
                others = linkIdentity(file);
            }
            if (!read) *errorNumber = ENOENT;
            return read;
        };
        FileIdentity bound;
        const std::optional<ListenFailure> failure = bindAndListenUnix(socket.get(), path, 1, unixPathCapacity, &bound, identify);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, c.step);
        // EOPNOTSUPP comes from listen on a datagram socket; ENOENT is the value the callback
        // stored, passed on unchanged.
        EXPECT_EQ(failure->errorNumber, c.readsIdentity ? EOPNOTSUPP : ENOENT);
        const std::optional<FileIdentity> left = linkIdentity(path);
        switch (c.left) {
            case Left::nothing:
                EXPECT_EQ(left, std::nullopt);
                break;
            case Left::ownFile:
                // Without an identity the file cannot be told from another server's, so it stays
                // even though it is the socket's own.
                EXPECT_EQ(left, own);
                break;
            case Left::otherServer:
                // Two empty optionals compare equal, so the other server's identity must exist
                // before the comparison means anything.
                ASSERT_TRUE(others);
                EXPECT_EQ(left, others);
                EXPECT_EQ(unixSocketAnswers(path), true);
                break;
        }
    }
}

TEST(UnixSocket, ConnectRefusalsAndFailures) {
    TempDir dir;
    {
        // A socket file whose listener has gone.
        UniqueFd gone = listenAt((dir / "stale.sock").string(), 1);
    }
    std::ofstream((dir / "plain").string()) << "x";

    struct Case {
        std::string path;
        ConnectResult result;
    };
    // Refused covers paths where no server answers, failed those that cannot be used as an
    // address. The explicit length 8 keeps the null byte inside the last path; without it the
    // string would end at "/tmp/a".
    const Case cases[] = {
        {(dir / "missing.sock").string(), ConnectResult::refused},
        {(dir / "stale.sock").string(), ConnectResult::refused},
        {(dir / "plain").string(), ConnectResult::refused},
        {"/" + std::string(unixPathCapacity, 'x'), ConnectResult::failed},  // does not fit: never cut
        {"", ConnectResult::failed},
        {std::string("/tmp/a\0b", 8), ConnectResult::failed},
    };
    for (const auto& c : cases) {
        UniqueFd out;
        int error = 0;
        EXPECT_EQ(connectUnix(c.path, Deadline::after(5), out, &error), c.result) << c.path;
        EXPECT_NE(error, 0) << c.path;
        EXPECT_FALSE(out) << c.path;
    }
}

TEST(UnixSocket, ConnectToAFullBacklogTimesOutAtTheDeadline) {
    TempDir dir;
    const std::string path = (dir / "busy.sock").string();
    UniqueFd listener = listenAt(path, 0);  // never accepts

    std::vector<UniqueFd> queued;
    // How many connections a backlog of 0 admits is left to the kernel, so the loop connects until
    // one attempt times out, and 50 successes count as failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        UniqueFd client;
        const auto start = Deadline::Clock::now();
        const ConnectResult result = connectUnix(path, Deadline::after(0.2), client);
        const auto elapsed = Deadline::Clock::now() - start;
        if (result == ConnectResult::connected) {
            queued.push_back(std::move(client));
            continue;
        }
        EXPECT_EQ(result, ConnectResult::timeout);
        // The lower bound shows that the 0.2 s deadline was waited out; the upper one is loose to
        // allow for a slow machine.
        EXPECT_GE(elapsed, 200ms);
        EXPECT_LT(elapsed, 5s);
        return;
    }
    FAIL() << "the backlog never filled";
}

TEST(UnixSocket, SendsNeverRaiseSigpipeNorOutliveTheirDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);

    // The peer never reads: the socket fills and the deadline ends the send, even on a blocking socket.
    const std::string big(8 << 20, 'x');
    const auto start = Deadline::Clock::now();
    EXPECT_FALSE(sendAll(a.get(), big, Deadline::after(0.1)));
    EXPECT_GE(Deadline::Clock::now() - start, 100ms);

    // A closed peer is an error, not a signal that ends the process.
    b.reset();
    // Cleared so that EPIPE can only come from the send below. Reaching the check at all shows
    // that no SIGPIPE ended the process.
    errno = 0;
    EXPECT_EQ(sendNoSignal(a.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(sendAll(a.get(), "x", Deadline::after(5)));
}

}  // namespace
}  // namespace orvek::platform
