#include "project/devserver/port_probe.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/tcp_probe.hpp"
#include "platform/unique_fd.hpp"

namespace orvek::project {
namespace {

using platform::UniqueFd;

// A listening socket on a loopback address; port 0 lets the system choose.
struct Listener {
    UniqueFd fd;
    int port = 0;
};

std::optional<Listener> listenOn(int family, int port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(std::uint16_t(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        const int only = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(std::uint16_t(port));
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
    if (::listen(fd.get(), 16) != 0) return std::nullopt;
    socklen_t boundLength = sizeof storage;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &boundLength);
    const int bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return Listener{std::move(fd), bound};
}

// A port that was free a moment ago: bound, then released.
int closedPort() {
    auto listener = listenOn(AF_INET, 0);
    EXPECT_TRUE(listener);
    return listener ? listener->port : 0;
}

TEST(PortProbeTest, IsAcceptingALiveListenerAndNotAClosedPort) {
    const PortProbe probe;
    auto listener = listenOn(AF_INET, 0);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(probe.isAccepting(listener->port, 5));
    EXPECT_FALSE(probe.isAccepting(closedPort(), 0.5));
}

TEST(PortProbeTest, IsAcceptingAnIPv6OnlyListener) {
    auto listener = listenOn(AF_INET6, 0);
    if (!listener) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_FALSE(platform::connectsToLoopback(platform::LoopbackFamily::ipv4, listener->port, 0.5));
    EXPECT_TRUE(PortProbe().isAccepting(listener->port, 5));
}

// Connecting to a closed local port from that same port meets itself (TCP's simultaneous open): such a
// connection is no listener. The probe picks no source port, so the case is made here by hand.
TEST(PortProbeTest, AConnectionToItselfIsTold) {
    UniqueFd self(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(self);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(self.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(self.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(self.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(platform::isConnectedToItself(self.get()));

    auto listener = listenOn(AF_INET, 0);
    ASSERT_TRUE(listener);
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address.sin_port = htons(std::uint16_t(listener->port));
    ASSERT_EQ(::connect(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(platform::isConnectedToItself(other.get()));
    EXPECT_FALSE(platform::isConnectedToItself(listener->fd.get()));  // not connected at all
}

TEST(PortProbeTest, PortsOutsideTheRangeAreRefusedWithoutASocket) {
    const PortProbe probe;
    for (int port : {0, -1, 65536, 1 << 20}) EXPECT_FALSE(probe.isAccepting(port, 5)) << port;
}

// Other programs on the machine take ports too, so the scenario runs on a pair of ports below the range the
// system hands out, and is tried again on another pair should one of them be taken meanwhile.
TEST(PortProbeTest, FreePortPrefersTheGivenPortThenTheNextOnes) {
    const PortProbe probe;
    std::string attempts;
    for (int base = 23011; base < 24000; base += 37) {
        if (!platform::bindLoopbackIPv4(base) || !platform::bindLoopbackIPv4(base + 1)) continue;
        const auto untaken = probe.freePort(base);
        auto taken = listenOn(AF_INET, base);
        if (!taken) continue;
        const auto next = probe.freePort(base);
        if (untaken == base && next == base + 1) return;
        attempts += std::to_string(base) + ": " + std::to_string(untaken.value_or(-1)) + ", " +
                    std::to_string(next.value_or(-1)) + "\n";
    }
    FAIL() << "no pair of ports gave the preferred port, then the next one:\n" << attempts;
}

TEST(PortProbeTest, FreePortSkipsAPortWithAnIPv6OnlyListener) {
    // A port the system picks for the IPv6 listener may be held on 127.0.0.1 by another test's connection
    // at that moment; the case needs one whose IPv4 side is free, so a few are tried.
    auto listener = listenOn(AF_INET6, 0);
    if (!listener) GTEST_SKIP() << "no IPv6 loopback here";
    for (int tries = 1; tries < 50 && !platform::bindLoopbackIPv4(listener->port); ++tries) {
        listener = listenOn(AF_INET6, 0);
        ASSERT_TRUE(listener);
    }
    // 127.0.0.1 on the same port binds, yet the port is in use.
    ASSERT_TRUE(platform::bindLoopbackIPv4(listener->port));
    auto found = PortProbe().freePort(listener->port);
    ASSERT_TRUE(found);
    EXPECT_NE(*found, listener->port);
}

TEST(PortProbeTest, FreePortWithoutAPreferenceOrNearTheTop) {
    const PortProbe probe;
    for (int preferring : {0, -5, 70000}) {
        auto port = probe.freePort(preferring);
        ASSERT_TRUE(port) << preferring;
        EXPECT_GE(*port, 1);
        EXPECT_LE(*port, 65535);
    }
    // Near the top, only the ports up to 65535 are tried; any other answer is the system's choice.
    auto top = probe.freePort(65530);
    ASSERT_TRUE(top);
    EXPECT_LE(*top, 65535);
}

TEST(PortProbeTest, BindReadsBackTheChosenPort) {
    auto port = platform::bindLoopbackIPv4(0);
    ASSERT_TRUE(port);
    EXPECT_GT(*port, 0);
    auto listener = listenOn(AF_INET, 0);
    ASSERT_TRUE(listener);
    EXPECT_FALSE(platform::bindLoopbackIPv4(listener->port));
}

}  // namespace
}  // namespace orvek::project
