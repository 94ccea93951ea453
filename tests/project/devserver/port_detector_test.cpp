/*
 * Checks how PortDetector turns a line of dev-server output into candidate addresses. Fixed tables
 * pin the url, port, display text and local flag for given lines, and generated lines hold the
 * detector against a plain regex search. Further tables pair a line full of terminal escapes with
 * its plain text and ask for equal candidates. The last tests start real servers, read their
 * output up to the first address and ask PortProbe whether something accepts connections on that
 * port; they are skipped where the programs are not installed.
 */
#include "project/devserver/port_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "project/devserver/port_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

// The parts of a PortCandidate that a table row spells out, with the port as a plain int.
struct Expected {
    std::string url;
    int port;
    std::string display;
    bool isLocalLine;
};

// Keeps the candidates' order and count, so comparing the result with a row also catches a
// swapped, extra or missing address.
std::vector<Expected> described(const std::vector<PortCandidate>& candidates) {
    std::vector<Expected> out;
    for (const auto& c : candidates) {
        out.push_back({c.address.url, int(c.address.port), c.address.display, c.isLocalLine});
    }
    return out;
}

// Lets the vector comparison in EXPECT_EQ work on Expected; a field added to the struct must be
// added here too, or a difference in it goes unnoticed.
bool operator==(const Expected& a, const Expected& b) {
    return a.url == b.url && a.port == b.port && a.display == b.display && a.isLocalLine == b.isLocalLine;
}

void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{" << e.url << ", " << e.port << ", " << e.display << ", " << (e.isLocalLine ? "local" : "-") << "}";
}

}  // namespace

// GoogleTest finds PrintTo through the namespace of the argument's type. That is why this one
// stands outside the unnamed namespace, while the one for Expected stands inside it, next to its
// type.
void PrintTo(const PortCandidate& c, std::ostream* os) {
    *os << "{" << c.address.url << ", " << (c.isLocalLine ? "local" : "-") << "}";
}

namespace {

const std::string esc = "\x1b";

// An empty expected list means that the line must give no candidate at all.
struct Case {
    const char* name;
    std::string line;
    std::vector<Expected> expected;
};

TEST(PortDetectorTest, CandidatesTable) {
    const std::vector<Case> cases = {
        {"vite local line", "  ➜  Local:   http://localhost:5173/",
         {{"http://localhost:5173/", 5173, "localhost:5173", true}}},
        {"local word in any case", "LOCAL http://localhost:5173/", {{"http://localhost:5173/", 5173, "localhost:5173", true}}},
        {"network address", "  ➜  Network: http://192.168.1.20:5173/", {}},
        {"network word beside localhost", "Network ready at http://localhost:3000", {}},
        {"network as part of a word is no network", "Networking on http://localhost:3000",
         {{"http://localhost:3000/", 3000, "localhost:3000", false}}},
        {"0.0.0.0 and localhost collapse", "listening on 0.0.0.0:3000, open http://localhost:3000",
         {{"http://localhost:3000/", 3000, "localhost:3000", false}}},
        {"closing punctuation dropped", "Ready (see http://127.0.0.1:8080/app).",
         {{"http://127.0.0.1:8080/app", 8080, "127.0.0.1:8080", false}}},
        {"bracketed ipv6 loopback", "astro at http://[::1]:4321/", {{"http://localhost:4321/", 4321, "localhost:4321", false}}},
        {"bracketed any address", "bound [::]:4000", {{"http://localhost:4000/", 4000, "localhost:4000", false}}},
        {"capitals", "HTTPS://LOCALHOST:8443/Admin", {{"https://localhost:8443/Admin", 8443, "localhost:8443", false}}},
        {"query and fragment end the path", "http://localhost:3000/x?y=1#z",
         {{"http://localhost:3000/x", 3000, "localhost:3000", false}}},
        {"quote ends the path", "url='http://localhost:3000/a'", {{"http://localhost:3000/a", 3000, "localhost:3000", false}}},
        {"lone slash stays", "http://localhost:3000/.", {{"http://localhost:3000/", 3000, "localhost:3000", false}}},
        {"two in order", "http://localhost:5173/ and http://127.0.0.1:4173/",
         {{"http://localhost:5173/", 5173, "localhost:5173", false}, {"http://127.0.0.1:4173/", 4173, "127.0.0.1:4173", false}}},
        {"repeat dropped", "localhost:3000 localhost:3000/", {{"http://localhost:3000/", 3000, "localhost:3000", false}}},
        {"six-digit port", "http://localhost:300000/", {}},
        {"one-digit port", "http://localhost:8/", {}},
        {"port above 65535", "http://localhost:65536/", {}},
        {"port zero", "http://localhost:00/", {}},
        {"highest port", "localhost:65535", {{"http://localhost:65535/", 65535, "localhost:65535", false}}},
        {"subdomain of localhost", "http://foo.localhost:3000/", {}},
        {"user info before host", "http://me@localhost:3000/", {}},
        {"other host", "http://example.com:3000/", {}},
        {"timestamp", "12:30:45 compiled in 10:20 ms", {}},
        {"non-ASCII digits are no port", "localhost:٣٠٠٠", {}},
        {"empty line", "", {}},
        {"letter folding onto the host's s", "http://localho\xC5\xBFt:3000/",
         {{"http://localho\xC5\xBFt:3000/", 3000, "localho\xC5\xBFt:3000", false}}},
        {"a skipped match swallows the next", "localhost:\xD9\xA3\xD9\xA0/http://localhost:3000/", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(described(PortDetector::candidates(c.line)), c.expected) << c.name;
    }
}

// The detector skips lines and stretches of a line where no address can start; held against the address
// pattern run over the whole line, with the same rules for the matches it gives.
TEST(PortDetectorTest, SkippingTextNeverChangesTheMatches) {
    static const platform::Regex pattern(
        "(?i)(?:\\b(https?)://)?(?<![\\w.\\-@])(localhost|127\\.0\\.0\\.1|0\\.0\\.0\\.0|\\[::1?\\]):(\\d{2,5})(?!\\d)"
        "(/[^\\s'\"?#]*)?");
    // Pieces are joined without separators, so that neighbours spoil or complete an address:
    // "Localhost:" gains a port from digits that follow it, and "x" or "@" right before a host
    // rules it out.
    const std::vector<std::string> pieces = {"localhost:3000", "http://", "https://", "127.0.0.1:80", "0.0.0.0:443/",
                                             "[::1]:5173", "[::]:8", "x", "Localhost:", ":12", "/a.b", " ", "@",
                                             "\xD9\xA3\xD9\xA0", "\xC5\xBF", "LOCALHOST:999999", "\xE2\x9E\x9C"};
    // A fixed seed gives the same 3000 lines in each run, so a failure can be repeated. The
    // arithmetic wraps modulo 2^32, and the piece is picked from the upper bits because the low
    // bits of such a generator repeat after short cycles.
    std::uint32_t seed = 7;
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        for (int n = 0; n < 6; ++n) {
            seed = seed * 1103515245u + 12345u;
            line += pieces[(seed >> 16) % pieces.size()];
        }
        std::vector<std::string> expected;
        platform::RegexMatcher matcher(pattern, line);
        while (matcher.find()) {
            int port = 0;
            // The pattern's \d also takes digits of other scripts, whose bytes are not '0' to '9'.
            // Such a byte sets the port to 1 << 20, and as that is above 65535, later digits
            // cannot bring it back into range. The match is then dropped, but the search still
            // goes on behind it.
            for (char c : matcher.group(3)) port = (c >= '0' && c <= '9' && port <= 65535) ? port * 10 + (c - '0') : 1 << 20;
            const std::string scheme = matcher.matched(1) ? platform::lowercased(matcher.group(1)) : "http";
            if (port >= 1 && port <= 65535) {
                expected.push_back(scheme + "://" + std::string(matcher.group(2)) + ":" + std::to_string(port));
            }
        }
        std::vector<std::string> actual;
        for (const auto& c : PortDetector::candidates(line)) {
            const std::size_t hostAt = c.address.url.find("//") + 2;
            actual.push_back(c.address.url.substr(0, c.address.url.find('/', hostAt)));
        }
        // Compared as schemes, hosts and ports as matched, before the host is normalised and repeats dropped.
        std::vector<std::string> normalised;
        for (auto hostPort : expected) {
            const std::size_t hostAt = hostPort.find("//") + 2;
            std::string host = platform::lowercased(hostPort.substr(hostAt, hostPort.rfind(':') - hostAt));
            if (host == "0.0.0.0" || host.starts_with('[')) host = "localhost";
            hostPort = hostPort.substr(0, hostAt) + host + hostPort.substr(hostPort.rfind(':'));
            if (std::find(normalised.begin(), normalised.end(), hostPort) == normalised.end()) normalised.push_back(hostPort);
        }
        // Addresses that differ only in their path are equal once it is cut off, and normalised
        // holds no repeats, so they are dropped here too, keeping the first of each.
        std::vector<std::string> unique;
        for (const auto& a : actual) if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
        ASSERT_EQ(unique, normalised) << line;
    }
}

TEST(PortDetectorTest, ColourCodesDoNotChangeTheCandidates) {
    // In the first two pairs an escape stands between the colon and the port's digits, so an
    // address pattern run on the raw text would find no port there.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        // Vite 8 with colours forced: the port alone is bold.
        {"  " + esc + "[32m➜" + esc + "[39m  " + esc + "[1mLocal" + esc + "[22m:   " + esc + "[36mhttp://localhost:" +
             esc + "[1m5199" + esc + "[22m/" + esc + "[39m",
         "  ➜  Local:   http://localhost:5199/"},
        {"  http://127.0.0.1:" + esc + "[32m5198" + esc + "[39m", "  http://127.0.0.1:5198"},
        // A terminal hyperlink around the address, and a window title before it.
        {esc + "]0;dev" + "\x07" + esc + "]8;;http://localhost:3000/" + esc + "\\" + "http://localhost:3000/" + esc +
             "]8;;" + esc + "\\",
         "http://localhost:3000/"},
    };
    for (const auto& [coloured, plain] : pairs) {
        // Without this check, two empty lists would compare equal and the pair would prove
        // nothing.
        EXPECT_FALSE(PortDetector::candidates(plain).empty()) << plain;
        EXPECT_EQ(PortDetector::candidates(coloured), PortDetector::candidates(plain)) << plain;
    }
    EXPECT_EQ(PortDetector::stripANSI("no escapes here"), "no escapes here");
    // The lone escape character at the end, which begins no sequence, is removed as well.
    EXPECT_EQ(PortDetector::stripANSI(esc + "[1;31mred" + esc + "[0m" + esc), "red");
}

// Escapes are read as a terminal reads them (terminal_escapes.hpp): the one-byte CSI counts as ESC "[",
// and a title or link left open ends where the next sequence begins, or takes the rest of the line.
TEST(PortDetectorTest, ControlsAroundAnAddressAreReadAsATerminalReadsThem) {
    const std::string csi1 = "\xC2\x9B";
    // In the last pair port 9999 belongs to the link's target, which is not shown text, so only
    // 3000 may be reported. In the second, the open title takes the rest of the line but leaves
    // the address before it alone.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"  Local:   http://localhost:" + csi1 + "1m5173" + csi1 + "22m/", "  Local:   http://localhost:5173/"},
        {"http://localhost:3000/" + esc + "]0;dev server", "http://localhost:3000/"},
        {esc + "]8;;http://localhost:9999/" + esc + "[1mhttp://localhost:3000/", "http://localhost:3000/"},
    };
    for (const auto& [raw, plain] : pairs) {
        ASSERT_FALSE(PortDetector::candidates(plain).empty()) << plain;
        EXPECT_EQ(PortDetector::candidates(raw), PortDetector::candidates(plain)) << plain;
    }
}

// Reads the server's output until a line gives an address; that line's first candidate.
std::optional<PortCandidate> firstAddress(testing::ChildProcess& server, std::vector<std::string>& seen) {
    // Stops reading at the line that gave the address, so a caller can go on with the one after
    // it. Each line read goes into seen, the matching one included, for use in failure messages.
    // When readLine gives nothing more, the result is empty.
    while (auto line = server.readLine(30)) {
        seen.push_back(*line);
        auto found = PortDetector::candidates(*line);
        if (!found.empty()) return found.front();
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

const std::filesystem::path nodeModules = std::filesystem::path(ORVEK_SOURCE_DIR) / "tests/e2e/node/node_modules";

TEST(PortDetectorTest, PythonHttpServerBanner) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    testing::TempDir folder;
    // Port 0 lets the system choose, so the test learns the port only from the banner. The -u
    // turns off Python's output buffering, which could otherwise hold the banner back while the
    // server runs.
    testing::ChildProcess server({.argv = {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"},
                                  .workingDirectory = folder.path()});
    std::vector<std::string> seen;
    auto found = firstAddress(server, seen);
    ASSERT_TRUE(found) << joined(seen);
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    EXPECT_EQ(found->address.url, "http://127.0.0.1:" + std::to_string(found->address.port) + "/");
    EXPECT_FALSE(found->isLocalLine);
    EXPECT_TRUE(PortProbe().isAccepting(int(found->address.port), 5));
}

TEST(PortDetectorTest, NodeHttpServerBannerInColour) {
    const auto bin = nodeModules / "http-server/bin/http-server";
    if (!std::filesystem::exists("/usr/bin/node") || !std::filesystem::exists(bin)) GTEST_SKIP() << "no node peers";
    testing::TempDir folder;
    const auto port = PortProbe().freePort(18080);
    ASSERT_TRUE(port);
    // The port is chosen beforehand and may differ from the preferred 18080, so the expected
    // address is built from the value found. FORCE_COLOR asks for colours although the output is
    // read by a program.
    testing::ChildProcess server({.argv = {"/usr/bin/node", bin.string(), "-a", "127.0.0.1", "-p", std::to_string(*port)},
                                  .environment = {{"FORCE_COLOR", "1"}},
                                  .workingDirectory = folder.path()});
    std::vector<std::string> seen;
    auto found = firstAddress(server, seen);
    ASSERT_TRUE(found) << joined(seen);
    EXPECT_EQ(found->address.url, "http://127.0.0.1:" + std::to_string(*port) + "/");
    // Makes sure that escapes were really in the output; on plain text the test would say nothing
    // about colours.
    EXPECT_NE(joined(seen).find(esc), std::string::npos) << "expected coloured output";
    EXPECT_TRUE(PortProbe().isAccepting(*port, 5));
}

TEST(PortDetectorTest, ViteBannerInColour) {
    const auto vite = nodeModules / "vite/bin/vite.js";
    if (!std::filesystem::exists("/usr/bin/node") || !std::filesystem::exists(vite)) GTEST_SKIP() << "no vite";
    testing::TempDir folder;
    std::ofstream(folder / "index.html") << "<!doctype html><title>x</title>\n";
    const auto port = PortProbe().freePort(15173);
    ASSERT_TRUE(port);
    // With --strictPort Vite exits when the port is taken instead of moving to the next one, so
    // the address below can be compared with the chosen port.
    testing::ChildProcess server({.argv = {"/usr/bin/node", vite.string(), "--port", std::to_string(*port), "--strictPort"},
                                  .environment = {{"FORCE_COLOR", "1"}},
                                  .workingDirectory = folder.path()});
    std::vector<std::string> seen;
    auto found = firstAddress(server, seen);
    ASSERT_TRUE(found) << joined(seen);
    EXPECT_EQ(found->address.url, "http://localhost:" + std::to_string(*port) + "/");
    EXPECT_TRUE(found->isLocalLine);
    // The next line names the network and gives nothing.
    auto next = server.readLine(30);
    ASSERT_TRUE(next) << joined(seen);
    EXPECT_NE(next->find("Network"), std::string::npos) << *next;
    EXPECT_TRUE(PortDetector::candidates(*next).empty());
    // Vite may listen on ::1 alone: the probe tries both families.
    EXPECT_TRUE(PortProbe().isAccepting(*port, 5));
}

}  // namespace
}  // namespace orvek::project
