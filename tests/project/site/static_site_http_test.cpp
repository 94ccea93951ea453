#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "project/site/static_site_server.hpp"
#include "tests/project/site/static_site_fixture.hpp"
#include "tests/support/restricted_child.hpp"

namespace orvek::project {
namespace {

using namespace site_testing;

class StaticSiteHTTP : public ::testing::Test {
   protected:
    void SetUp() override {
        writeFile(site.folder / "index.html", "<h1>home</h1>");
        writeFile(site.folder / "page.html", "page");
        writeFile(site.folder / "about" / "index.html", "about");
        std::filesystem::create_directories(site.folder / "empty");
        writeFile(site.folder / "PHOTO.PNG", "png");
        writeFile(site.folder / "README", "plain");
        writeFile(site.folder / ".env", "SECRET=1");
        writeFile(site.folder / ".git" / "config", "[core]");
        writeFile(site.folder / "x" / ".hidden", "hidden");
        writeFile(site.folder / ".private" / "notes.txt", "private");
        writeFile(site.temp.path() / "outside.txt", "outside");
        std::filesystem::create_symlink(site.temp.path() / "outside.txt", site.folder / "out-link.txt");
        std::filesystem::create_symlink(site.folder / "page.html", site.folder / "in-link.html");
        std::filesystem::create_symlink(site.folder / ".private" / "notes.txt", site.folder / "hidden-link.txt");
        std::filesystem::create_symlink(site.folder / ".private", site.folder / "hidden-dir-link");
        ASSERT_EQ(::mkfifo((site.folder / "pipe.html").c_str(), 0600), 0);
        port = site.start();
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    SiteServer site;
    int port = 0;
};

TEST_F(StaticSiteHTTP, ServesTheIndexWithTheFixedHeadersInOrder) {
    const std::string response = ask(port, request("GET", "/", port));
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n<h1>home</h1>");
    // HEAD: the same head, the body left out.
    EXPECT_EQ(ask(port, request("HEAD", "/", port)), response.substr(0, response.size() - 13));
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::out), (std::vector<std::string>{"GET / 200", "HEAD / 200"}));
}

TEST_F(StaticSiteHTTP, PathsResolveOnlyToVisibleRegularFilesInsideTheFolder) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/page.html?v=2#top", 200, "page"},
        {"/about", 200, "about"},
        {"/about/", 200, "about"},
        {"//about//index.html", 200, "about"},
        {"/%70age.html", 200, "page"},
        {"/empty", 404, ""},
        {"/missing.html", 404, ""},
        {"/a/../page.html", 400, ""},
        {"/%2e%2e/outside.txt", 400, ""},
        {"/%2E%2E/site/page.html", 400, ""},
        {"/page.html%00.txt", 400, ""},
        {"/about%5Cindex.html", 400, ""},
        {"/bad%zzescape", 400, ""},
        {"/bad%ff", 400, ""},
        {"/.env", 404, ""},
        {"/.git/config", 404, ""},
        {"/x/.hidden", 404, ""},
        {"/out-link.txt", 404, ""},
        {"/in-link.html", 200, "page"},
        {"/hidden-link.txt", 404, ""},
        {"/hidden-dir-link/notes.txt", 404, ""},
        {"/pipe.html", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string response = ask(port, request("GET", c.path, port));
        EXPECT_EQ(statusOf(response), c.status);
        if (c.status == 200) {
            EXPECT_EQ(bodyOf(response), c.body);
        }
        // Curl sends the path as it stands, dots included.
        EXPECT_EQ(curlStatus(url(c.path)), c.status);
    }
    EXPECT_EQ(bodyOf(ask(port, request("GET", "/missing", port))), "404 Not Found\n");
    // The FIFO held up nobody: the server still answers.
    EXPECT_EQ(statusOf(ask(port, request("GET", "/page.html", port))), 200);
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::out).front(), "GET /page.html?v=2#top 200");
}

TEST_F(StaticSiteHTTP, TargetsAndMethodsOutsideTheRulesAreRefused) {
    struct Case {
        std::string requestLine;
        int status;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1", 405, "POST / 405"},
        {"get / HTTP/1.1", 405, "get / 405"},
        {"GET http://127.0.0.1/ HTTP/1.1", 400, "GET http://127.0.0.1/ 400"},
        {"GET  / HTTP/1.1", 400, "GET ? 400"},
        {"GET / HTTP/2", 400, "GET ? 400"},
        {"GET /", 400, "GET ? 400"},
        {"GET / HTTP/1.1 extra", 400, "GET ? 400"},
        {"", 400, "GET ? 400"},
        {"GET / HTTP/1.0", 200, "GET / 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestLine);
        const std::string response =
            ask(port, c.requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        EXPECT_EQ(statusOf(response), c.status);
        if (c.status == 405) {
            EXPECT_EQ(bodyOf(response), "405 Method Not Allowed\n");
        }
        EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::out).back(), c.logLine);
    }
    std::string longPath;
    for (int i = 0; i < 100; ++i) longPath += "/folder";
    ask(port, request("GET", longPath, port));
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::out).back(), "GET " + longPath.substr(0, 512) + " 404");
}

TEST_F(StaticSiteHTTP, OnlyThisMachineOnTheBoundPortMayAsk) {
    const std::string p = std::to_string(port);
    const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
    struct Case {
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"Host: 127.0.0.1:" + p, 200},
        {"Host: localhost:" + p, 200},
        {"Host: [::1]:" + p, 200},
        {"HOST:   LocalHost:" + p + "  ", 200},
        {"Host: 127.0.0.1", 403},
        {"Host: 127.0.0.1:" + other, 403},
        {"Host: example.com:" + p, 403},
        {"Host: evil.localhost:" + p, 403},
        {"", 403},
        {"Host: 127.0.0.1:" + p + "\r\nHost: example.com", 200},  // the first value stays
        {"Host: example.com\r\nHost: 127.0.0.1:" + p, 403},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p, 200},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://[::1]:" + p, 200},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://localhost:" + p, 403},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + other, 403},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://example.com", 403},
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: null", 403},
        {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site", 403},
        {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: Cross-Site", 403},
        {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin", 200},
        {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site", 200},
        {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none", 200},
        {"Host: example.com:" + p + "\r\nSec-Fetch-Site: same-origin", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        std::string head = "GET /page.html HTTP/1.1\r\n" + c.headers + (c.headers.empty() ? "" : "\r\n") + "\r\n";
        const std::string response = ask(port, head);
        EXPECT_EQ(statusOf(response), c.status);
        if (c.status == 403) {
            EXPECT_EQ(bodyOf(response), "403 Forbidden\n");
        }
    }
    // The same through curl, which names the host itself.
    EXPECT_EQ(curlStatus("http://localhost:" + p + "/page.html"), 200);
    EXPECT_EQ(curlStatus(url("/page.html"), {"-H", "Origin: http://evil.example"}), 403);
    EXPECT_EQ(curlStatus(url("/page.html"), {"-H", "Sec-Fetch-Site: cross-site"}), 403);
}

TEST_F(StaticSiteHTTP, ContentTypesFollowTheExtensionInAnyCase) {
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{content_type}", url("/PHOTO.PNG")}), "image/png");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{content_type}", url("/README")}), "application/octet-stream");
    EXPECT_EQ(StaticSiteServer::contentType("/a/b.min.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(StaticSiteServer::contentType("/a.b/file"), "application/octet-stream");
    EXPECT_EQ(StaticSiteServer::contentType("x.wasm"), "application/wasm");
}

TEST_F(StaticSiteHTTP, FilesUpToSixtyFourMebibytesAreServed) {
    const auto limit = static_cast<std::uintmax_t>(StaticSiteServer::maxFileBytes);
    {
        std::ofstream(site.folder / "big.bin").close();
        std::filesystem::resize_file(site.folder / "big.bin", limit);  // sparse: no disk used
        std::ofstream(site.folder / "bigger.bin").close();
        std::filesystem::resize_file(site.folder / "bigger.bin", limit + 1);
    }
    const std::string response = ask(port, request("GET", "/big.bin", port));
    ASSERT_EQ(statusOf(response), 200);
    EXPECT_NE(response.find("\r\nContent-Length: 67108864\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(response).size(), limit);
    EXPECT_EQ(curlStatus(url("/big.bin"), {"-I"}), 200);

    const std::string tooBig = ask(port, request("GET", "/bigger.bin", port));
    EXPECT_EQ(statusOf(tooBig), 413);
    EXPECT_EQ(bodyOf(tooBig), "413 Payload Too Large\n");
}

TEST_F(StaticSiteHTTP, TheHeadMayHoldSixteenKibibytes) {
    auto headOf = [&](std::size_t size) {
        std::string head = request("GET", "/page.html", port, "X-Pad: ");
        head.erase(head.size() - 4);  // "\r\n\r\n" goes back on after the padding
        head.append(size - head.size(), 'p');
        return head + "\r\n\r\n";
    };
    const std::string fits = headOf(StaticSiteServer::maxRequestHead);
    EXPECT_EQ(fits.size(), StaticSiteServer::maxRequestHead + 4);
    EXPECT_EQ(statusOf(ask(port, fits)), 200);

    const std::string oversize = ask(port, headOf(StaticSiteServer::maxRequestHead + 1));
    EXPECT_EQ(oversize,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::out).back(), "GET ? 400");

    // Without any blank line, the answer comes as soon as the limit is passed.
    RawClient endless(port);
    endless.send("GET / HTTP/1.1\r\nX-Pad: " + std::string(StaticSiteServer::maxRequestHead + 100, 'p'));
    EXPECT_EQ(statusOf(endless.readAll().bytes), 400);
}

TEST_F(StaticSiteHTTP, RequestBytesLeftUnreadDoNotResetTheAnswer) {
    // A head followed by bytes the server never reads: closing on unread bytes makes the kernel reset the
    // connection, and a reset throws away whatever of the answer is still on its way.
    const std::string big(8 << 20, 'b');
    writeFile(site.folder / "big.bin", big);
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        RawClient client(port);
        ASSERT_TRUE(client.send(request(method, "/big.bin", port) + std::string(65536, 'x')));
        const auto received = client.readAll();
        EXPECT_FALSE(received.reset);
        if (method == "GET") {
            EXPECT_EQ(statusOf(received.bytes), 200);
            EXPECT_TRUE(bodyOf(received.bytes) == big);
        } else {
            EXPECT_EQ(bodyOf(received.bytes), "405 Method Not Allowed\n");
        }
    }
}

TEST_F(StaticSiteHTTP, AClientThatLeavesDuringTheAnswerHurtsNobody) {
    // The write then fails on a closed peer, which must neither raise SIGPIPE in the host app nor stop the
    // server.
    writeFile(site.folder / "big.bin", std::string(8 << 20, 'b'));
    for (int i = 0; i < 3; ++i) {
        RawClient client(port);
        ASSERT_TRUE(client.send(request("GET", "/big.bin", port)));
    }  // closed unread
    EXPECT_EQ(statusOf(ask(port, request("GET", "/page.html", port))), 200);
    EXPECT_TRUE(site.server->state().address());
}

// A sparse file of 32 MiB, far more than the socket buffers between the server and a client whose receive
// buffer is fixed at 256 KiB.
constexpr std::uintmax_t largeFileSize = 32 << 20;
constexpr int smallReceiveBuffer = 256 << 10;

std::filesystem::path largeFile(const std::filesystem::path& folder) {
    const auto path = folder / "large.bin";
    std::ofstream(path).close();
    std::filesystem::resize_file(path, largeFileSize);
    return path;
}

TEST_F(StaticSiteHTTP, AFileIsReadOnlyAsTheClientTakesIt) {
    // A client that stops reading holds only what is on its way, not the whole file in the server: bytes
    // written to the file's end after the answer began are the ones that arrive.
    const auto path = largeFile(site.folder);
    RawClient client(port, smallReceiveBuffer);
    ASSERT_TRUE(client.send(request("GET", "/large.bin", port)));
    const auto head = client.readHead();
    ASSERT_EQ(statusOf(head.bytes), 200);
    const std::string tail(1 << 20, 'x');
    {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(largeFileSize - tail.size()));
        out << tail;
    }
    const std::string body = bodyOf(head.bytes + client.readAll().bytes);
    ASSERT_EQ(body.size(), largeFileSize);
    EXPECT_EQ(body.find('x'), largeFileSize - tail.size());
    EXPECT_TRUE(body.ends_with(tail));
}

TEST_F(StaticSiteHTTP, AFileCutShortWhileItIsSentEndsTheAnswerEarly) {
    // The Content-Length is the size the file had when it was opened; bytes it no longer holds are not made up.
    const auto path = largeFile(site.folder);
    RawClient client(port, smallReceiveBuffer);
    ASSERT_TRUE(client.send(request("GET", "/large.bin", port)));
    const auto head = client.readHead();
    ASSERT_EQ(statusOf(head.bytes), 200);
    std::filesystem::resize_file(path, 1 << 20);
    const auto rest = client.readAll();
    const std::string response = head.bytes + rest.bytes;
    EXPECT_NE(response.find("\r\nContent-Length: 33554432\r\n"), std::string::npos);
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(bodyOf(response).size(), largeFileSize);
    EXPECT_EQ(statusOf(ask(port, request("GET", "/page.html", port))), 200);
}

TEST(StaticSiteResolve, AFileThatFailsToReadIsNotFound) {
    // /proc/self/mem opens as a regular file of size 0, and reading it from its start fails with EIO.
    const auto failing = StaticSiteServer::resolve("/mem", "/proc/self");
    EXPECT_EQ(failing.status, 404);
    EXPECT_EQ(failing.body, "404 Not Found\n");
    // A file that reports size 0 but reads fine is served as read.
    const auto status = StaticSiteServer::resolve("/status", "/proc/self");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("Pid:"), std::string::npos);
}

TEST(StaticSiteResolve, AFileThatReportsNoSizeIsServedWholeAsRead) {
    // A child's environment, in /proc/<pid>/environ, reports size 0 and holds more than one piece.
    std::map<std::string, std::string> environment;
    for (char name : {'A', 'B', 'C', 'D'}) environment[std::string("ORVEK_FILL_") + name] = std::string(100000, name);
    orvek::testing::ChildProcess child(
        {.argv = {"/bin/cat"}, .environment = environment, .clearEnvironment = true});
    ASSERT_TRUE(child.writeLine("ready"));
    ASSERT_EQ(child.readLine(), "ready");  // cat runs: the environment is its own
    const std::string folder = "/proc/" + std::to_string(child.pid());
    std::ifstream in(folder + "/environ", std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(std::filesystem::file_size(folder + "/environ"), 0u);
    ASSERT_GT(expected.size(), StaticSiteServer::sendChunk);

    SiteServer site({}, 0, folder);
    const int port = site.start();
    const std::string response = ask(port, request("GET", "/environ", port));
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
    const std::string body = bodyOf(response);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    EXPECT_EQ(ask(port, request("HEAD", "/environ", port)), response.substr(0, response.size() - body.size()));
}

TEST(StaticSiteResolve, ARootThatIsAFileIsServedForTheRootPathOnly) {
    SiteServer site;
    writeFile(site.folder / "page.html", "<p>page</p>");
    std::filesystem::create_symlink(site.folder / "page.html", site.folder / "link.html");
    for (const std::string name : {"page.html", "link.html"}) {
        SCOPED_TRACE(name);
        SiteServer single({}, 0, (site.folder / name).string());
        const int port = single.start();
        const std::string response = ask(port, request("GET", "/", port));
        EXPECT_EQ(statusOf(response), 200);
        EXPECT_EQ(bodyOf(response), "<p>page</p>");
        EXPECT_NE(response.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(statusOf(ask(port, request("GET", "/page.html", port))), 404);
    }
}

// A server over `root`, started in this process, asked for each target; the number of answers that were not
// 200 with the body given, each named on standard error.
int wrongAnswers(const std::string& root, const std::vector<std::pair<std::string, std::string>>& expected) {
    Reports reports;
    StaticSiteServer server(root, std::make_shared<FixedPortFinder>(0),
                            std::make_shared<DevServerLog>(DevServerLog::capacity));
    reports.attach(server);
    server.start();
    if (!reports.waitFor([](const auto& states) { return !states.empty() && states.back().address(); })) return 99;
    const int port = static_cast<int>(server.state().address()->port);
    int wrong = 0;
    for (const auto& [target, body] : expected) {
        const std::string response = ask(port, request("GET", target, port));
        if (statusOf(response) != 200 || bodyOf(response) != body) {
            std::fprintf(stderr, "%s%s: %d\n", root.c_str(), target.c_str(), statusOf(response));
            ++wrong;
        }
    }
    std::promise<void> stopped;
    server.stop([&] { stopped.set_value(); });
    stopped.get_future().wait();
    return wrong;
}

TEST(StaticSiteAccess, FoldersThatMayBeEnteredButNotListedServeTheirFiles) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to serve as a user other than the folders' owner (who may always list them)";
    }
    namespace fs = std::filesystem;
    const orvek::testing::TempDir temp("orvek-site");
    const fs::path site = temp / "site";
    writeFile(site / "index.html", "home");
    writeFile(site / "page.txt", "page");
    writeFile(site / "about" / "index.html", "about");
    writeFile(site / "sub" / "file.txt", "sub");
    // Readable by all; the folders entered, not listed, by anyone but their owner.
    for (const char* file : {"index.html", "page.txt", "about/index.html", "sub/file.txt"})
        fs::permissions(site / file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
    for (const fs::path& folder : {temp.path(), site, site / "about", site / "sub"})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    const auto cases = [&] {
        return wrongAnswers(site.string(), {{"/", "home"}, {"/page.txt", "page"}, {"/about/", "about"},
                                            {"/sub/file.txt", "sub"}}) +
               wrongAnswers((site / "page.txt").string(), {{"/", "page"}});
    };
    // As nobody, with openat2, and name by name where the kernel lacks it.
    for (int refusal : {0, ENOSYS}) {
        EXPECT_EQ(orvek::testing::wrongInChild(refusal, true, cases), 0) << "openat2 refused with " << refusal;
    }
}

// A name in the folder is exchanged, over and over, with a link that leads out of the folder or into a
// hidden folder inside it, while the name is asked for: whichever the name is when the server looks at it and
// when it opens it, no answer carries what the link leads to.
TEST(StaticSiteSwaps, ANameSwappedWithALinkNeverServesWhatTheLinkLeadsTo) {
    SiteServer site;
    const std::filesystem::path outside = site.temp.path() / "outside";
    writeFile(outside / "file.txt", "OUTSIDE");
    writeFile(outside / "index.html", "OUTSIDE");
    writeFile(site.folder / ".private" / "notes.txt", "HIDDEN");
    writeFile(site.folder / "page.txt", "inside");
    writeFile(site.folder / "docs" / "file.txt", "inside");
    writeFile(site.folder / "docs" / "index.html", "inside");
    writeFile(site.folder / "notes.txt", "inside");
    std::filesystem::create_symlink(outside / "file.txt", site.folder / "out-file");
    std::filesystem::create_directory_symlink(outside, site.folder / "out-folder");
    std::filesystem::create_symlink(site.folder / ".private" / "notes.txt", site.folder / "hidden-file");
    const int port = site.start();

    struct Case {
        std::string name;  // what is asked for, through the targets
        std::string link;  // what it is exchanged with
        std::vector<std::string> targets;
        std::string forbidden;
    };
    const std::vector<Case> cases = {
        {"page.txt", "out-file", {"/page.txt"}, "OUTSIDE"},
        {"docs", "out-folder", {"/docs/file.txt", "/docs/"}, "OUTSIDE"},
        {"notes.txt", "hidden-file", {"/notes.txt"}, "HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " exchanged with " + c.link);
        const std::string name = (site.folder / c.name).string();
        const std::string link = (site.folder / c.link).string();
        std::atomic<bool> done{false};
        std::atomic<long> swaps{0};
        std::atomic<int> failure{0};
        std::thread swapper([&] {
            while (!done.load()) {
                if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
                    ++swaps;
                } else {
                    failure = errno;
                }
            }
        });
        long served = 0, refused = 0, leaked = 0, other = 0;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            for (const std::string& target : c.targets) {
                const std::string response = ask(port, request("GET", target, port));
                const int status = statusOf(response);
                const std::string body = bodyOf(response);
                if (body.find(c.forbidden) != std::string::npos) {
                    ++leaked;
                } else if (status == 200 && body == "inside") {
                    ++served;
                } else if (status == 404) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        }
        done = true;
        swapper.join();
        const long answers = served + refused + leaked + other;
        ASSERT_GT(swaps.load(), 0) << "renameat2 with RENAME_EXCHANGE: " << std::strerror(failure.load());
        EXPECT_EQ(leaked, 0) << leaked << " of " << answers << " answers carried " << c.forbidden;
        EXPECT_EQ(other, 0);
        // The name was served while it was itself, and refused while it was the link.
        EXPECT_GT(served, 0);
        EXPECT_GT(refused, 0);
    }
}

TEST_F(StaticSiteHTTP, AClientThatEndsBeforeItsHeadIsCompleteGetsNoAnswer) {
    RawClient client(port);
    client.send("GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:");
    client.shutdownWrite();
    const auto received = client.readAll();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
}

// A short head deadline, so that the test crosses it quickly.
TEST(StaticSiteLimits, AHalfSentHeadIsDroppedAtTheDeadlineWhileOthersAreServed) {
    StaticSiteServer::Limits limits;
    limits.headTimeout = 300ms;
    SiteServer site(limits);
    writeFile(site.folder / "index.html", "home");
    const int port = site.start();

    RawClient slow(port);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf(ask(port, request("GET", "/", port))), 200);  // not held up by the slow one
    const auto received = slow.readAll();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_TRUE(logTexts(*site.log, DevServerLog::Stream::out) == std::vector<std::string>{"GET / 200"});
}

TEST(StaticSiteLimits, AClientThatStopsTakingItsAnswerLosesItsPlace) {
    StaticSiteServer::Limits limits;
    limits.sendTimeout = 300ms;
    limits.maxConnections = 1;
    SiteServer site(limits);
    writeFile(site.folder / "index.html", "home");
    writeFile(site.folder / "big.bin", std::string(16 << 20, 'b'));
    const int port = site.start();

    RawClient stalled(port, smallReceiveBuffer);
    ASSERT_TRUE(stalled.send(request("GET", "/big.bin", port)));
    ASSERT_EQ(statusOf(stalled.readHead().bytes), 200);
    // The only place is taken; the next client is served once the stalled one is given up.
    const auto answer = ask(port, request("GET", "/", port));
    EXPECT_EQ(bodyOf(answer), "home");
    const auto rest = stalled.readAll();
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(rest.bytes.size(), std::size_t{16 << 20});
}

TEST(StaticSiteLimits, ASlowClientThatKeepsReadingIsNotCutOff) {
    // Each pause is far shorter than the send deadline, all of them together longer. The deadline also has to
    // outlast the kernel's send buffer (up to 4 MiB here) draining at this client's pace, during which the
    // server sees no progress although the client keeps reading.
    StaticSiteServer::Limits limits;
    limits.sendTimeout = 3s;
    SiteServer site(limits);
    const std::string big(12 << 20, 's');
    writeFile(site.folder / "big.bin", big);
    const int port = site.start();

    RawClient slow(port, smallReceiveBuffer);
    ASSERT_TRUE(slow.send(request("GET", "/big.bin", port)));
    const auto began = std::chrono::steady_clock::now();
    std::string response;
    RawClient::Received piece;
    do {
        piece = slow.readUntil([](const std::string& bytes) { return !bytes.empty(); }, 10s, 256 << 10);
        response += piece.bytes;
        std::this_thread::sleep_for(100ms);
    } while (!piece.closed && !piece.bytes.empty());
    EXPECT_TRUE(bodyOf(response) == big) << "got " << response.size() << " bytes";
    // At most 256 KiB a pause: at least 48 pauses of 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3 * limits.sendTimeout / 2);
}

TEST(StaticSiteLimits, OpenConnectionsAreBoundedAndLaterOnesWaitTheirTurn) {
    StaticSiteServer::Limits limits;
    limits.maxConnections = 3;
    SiteServer site(limits);
    writeFile(site.folder / "index.html", "home");
    const int port = site.start();

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->send("GET"));
    }
    RawClient waiting(port);  // connected in the listen queue, not yet taken
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(request("GET", "/", port)));
    EXPECT_EQ(waiting.readAll(300ms).bytes, "") << "served beyond the bound";

    idle.front()->shutdownWrite();  // one of them goes away; its place is taken by the waiting client
    const auto answer = waiting.readAll();
    EXPECT_EQ(statusOf(answer.bytes), 200);
    EXPECT_EQ(bodyOf(answer.bytes), "home");
}

}  // namespace
}  // namespace orvek::project
