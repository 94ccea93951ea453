/*
 * Pins down the value types that describe a dev server: its address and display text, its state
 * with payload, its failure and its phase. The tests build values directly through constructors
 * and static factories, then compare the results, so no server is started and no clock is read.
 * Addresses come first because the state tests reuse them as the payload of a running state.
 * Failures are likewise checked both alone and inside a crashed state.
 */
#include "project/devserver/dev_server_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "project/devserver/dev_server_phase.hpp"

namespace orvek::project {
namespace {

using Time = DevServerState::Time;

TEST(DevServerAddressTest, DisplayIsHostAndPort) {
    EXPECT_EQ(DevServerAddress("http://localhost:5173/", 5173).display, "localhost:5173");
    EXPECT_EQ(DevServerAddress("http://user:pw@127.0.0.1:8000/app?x=1", 8000).display, "127.0.0.1:8000");
    // The brackets go, so an IPv6 display is text for reading and can't be pasted back into a URL
    // as its authority.
    EXPECT_EQ(DevServerAddress("http://[::1]:3000/", 3000).display, "::1:3000");
    EXPECT_EQ(DevServerAddress("file:///srv/site/index.html", 4800).display, "localhost:4800");
    EXPECT_EQ(DevServerAddress("localhost:5173", 5173).display, "localhost:5173");  // no authority, no host
    EXPECT_EQ(DevServerAddress("http://[::1", 3000).display, "localhost:3000");    // an unclosed literal
    EXPECT_EQ(DevServerAddress("http://Example.COM", 80).display, "Example.COM:80");
}

TEST(DevServerAddressTest, URLFromParts) {
    struct Case {
        const char* host;
        std::int64_t port;
        const char* path;
        const char* scheme;
        const char* url;
    };
    // An empty path becomes "/", and a bare IPv6 host gains brackets while a bracketed one is not
    // wrapped twice. A valid escape in the host, as in "h%41", stays undecoded and the path
    // survives, unlike with "%zz".
    for (const auto& c : std::vector<Case>{
             {"127.0.0.1", 8000, "", "http", "http://127.0.0.1:8000/"},
             {"127.0.0.1", 8000, "/app", "http", "http://127.0.0.1:8000/app"},
             {"localhost", 5173, "/a b", "http", "http://localhost:5173/a%20b"},
             // A path without its leading "/" forms no URL with a host: the path is dropped.
             {"127.0.0.1", 8000, "app", "http", "http://127.0.0.1:8000/"},
             {"::1", 3000, "/", "http", "http://[::1]:3000/"},
             {"[::1]", 3000, "/x", "http", "http://[::1]:3000/x"},
             // Parts that form no URL: the path is dropped, the text kept.
             {"127.0.0.1", 8000, "/app", "1http", "1http://127.0.0.1:8000/"},
             {"a b", 8000, "/app", "http", "http://a b:8000/"},
             {"user@h", 8000, "/app", "http", "http://user@h:8000/"},
             {"h/x", 8000, "/app", "http", "http://h/x:8000/"},
             {"h", 70000, "/app", "http", "http://h:70000/"},
             {"%zz", 8000, "/app", "http", "http://%zz:8000/"},
             {"[zz]", 8000, "/app", "http", "http://[zz]:8000/"},
             {"h%41", 8000, "/app", "http", "http://h%41:8000/app"},
         }) {
        DevServerAddress address = DevServerAddress::fromParts(c.host, c.port, c.path, c.scheme);
        EXPECT_EQ(address.url, c.url) << c.host << " " << c.path;
        // The port is stored as given even when it can't form a URL: 70000 exceeds the 16-bit
        // limit of 65535 and still comes back unchanged.
        EXPECT_EQ(address.port, c.port);
    }
    EXPECT_EQ(DevServerAddress::fromParts("127.0.0.1", 8000, "", "http").display, "127.0.0.1:8000");
}

TEST(DevServerStateTest, NamesActivityAndAddress) {
    // A fixed time point keeps payload comparisons repeatable.
    const Time t{std::chrono::seconds(100)};
    const DevServerAddress address("http://localhost:5173/", 5173);
    struct Case {
        DevServerState state;
        const char* name;
        bool active;
    };
    for (const auto& c : std::vector<Case>{
             {DevServerState::installing(t), "installing", true},
             {DevServerState::starting(t), "starting", true},
             {DevServerState::running(address), "running", true},
             {DevServerState::noAddress(t), "noaddress", true},
             {DevServerState::crashed(DevServerFailure::PortUnavailable{}), "crashed", false},
             {DevServerState::idle(), "idle", false},
             {DevServerState::stopping(), "stopping", true},
             {DevServerState::stopped(), "stopped", false},
         }) {
        EXPECT_EQ(c.state.name(), c.name);
        EXPECT_EQ(c.state.isActive(), c.active) << c.name;
        // Only the running state carries an address. The string_view makes this compare
        // characters; two plain char pointers would compare by location.
        EXPECT_EQ(c.state.address().has_value(), std::string_view(c.name) == "running") << c.name;
    }
    EXPECT_EQ(DevServerState::running(address).address(), address);
    EXPECT_EQ(DevServerState().name(), "idle");
}

TEST(DevServerStateTest, EqualityGoesByCaseAndPayload) {
    const Time t{std::chrono::seconds(100)};
    const DevServerAddress address("http://localhost:5173/", 5173);
    // Only the display differs in this copy, which proves that equality looks beyond url and port.
    DevServerAddress otherDisplay = address;
    otherDisplay.display = "127.0.0.1:5173";
    EXPECT_EQ(DevServerState::running(address), DevServerState::running(address));
    EXPECT_NE(DevServerState::running(address), DevServerState::running(otherDisplay));
    EXPECT_NE(DevServerState::starting(t), DevServerState::starting(t + std::chrono::milliseconds(1)));
    // Both hold the same time, so the case alone must tell them apart.
    EXPECT_NE(DevServerState::starting(t), DevServerState::installing(t));

    const DevServerFailure exited = DevServerFailure::Exited{DevServerPhase::serve, 1, {"error"}};
    EXPECT_EQ(DevServerState::crashed(exited),
              DevServerState::crashed(DevServerFailure::Exited{DevServerPhase::serve, 1, {"error"}}));
    EXPECT_NE(exited, DevServerFailure(DevServerFailure::Exited{DevServerPhase::install, 1, {"error"}}));
    // The payload values match exactly here; only the kind of failure differs.
    EXPECT_NE(exited, DevServerFailure(DevServerFailure::Signalled{DevServerPhase::serve, 1, {"error"}}));
    // The text names the kind of failure and leaves out the phase, number and output.
    EXPECT_STREQ(exited.what(), "exited");
}

// Matching is case-sensitive, and unknown or empty text gives nullopt instead of a default phase.
TEST(DevServerPhaseTest, RawValuesMatchExactly) {
    EXPECT_EQ(devServerPhaseFromRaw("serve"), DevServerPhase::serve);
    EXPECT_EQ(devServerPhaseFromRaw("install"), DevServerPhase::install);
    EXPECT_EQ(devServerPhaseFromRaw("Serve"), std::nullopt);
    EXPECT_EQ(devServerPhaseFromRaw(""), std::nullopt);
    EXPECT_EQ(rawValue(DevServerPhase::install), "install");
}

}  // namespace
}  // namespace orvek::project
