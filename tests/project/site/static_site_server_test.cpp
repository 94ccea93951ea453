/*
 * Checks the life of a static site server from outside: the order of the states it reports, the
 * port it binds, the lines it logs and how it goes away. Most tests start a SiteServer and wait
 * until its Reports hold a given number of states before they look at the server or its log,
 * because changes are reported from another thread. The later tests build the server by hand, so
 * that a callback, a completion or a second thread can let go of its only handle. They then take
 * the reference counts of the shared log and finder as the sign that the server has been freed.
 */
#include "project/site/static_site_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/project/site/static_site_fixture.hpp"

namespace orvek::project {
namespace {

using namespace site_testing;

// A port nobody listens on right now, and a listener of our own to hold one.
struct HeldPort {
    // The port field stays 0 in the bind, so the kernel picks a free loopback port. A test that
    // keeps the struct has a port in use; one that drops it at once keeps just a number that was
    // free a moment ago.
    HeldPort() {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        // Goes in as the size of the buffer and comes back as the size of the address; the call
        // replaces the port 0 asked for with the one the kernel chose.
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // The port is in network byte order: the bytes 1F 90 mean 8080, which a little-endian
        // machine would read as 36895 without the swap.
        port = ntohs(address.sin_port);
    }
    // Holds the port for as long as the struct lives, which is why tests that want only the number
    // put it in an inner block.
    platform::UniqueFd fd;
    int port = 0;
};

TEST(StaticSiteServer, StartsOnTheFoundPortAndReportsItsAddress) {
    SiteServer site;
    EXPECT_EQ(site.server->state(), DevServerState::idle());
    EXPECT_EQ(site.server->pgid(), std::nullopt);
    const int port = site.start();
    site.server->start();  // already running: nothing happens

    // One question in the list, although start was called twice: the second call did not look for
    // a port again.
    EXPECT_EQ(site.finder->asked(), std::vector<int>{StaticSiteServer::preferredPort});
    ASSERT_GT(port, 0);
    EXPECT_EQ(site.server->boundPort(), port);
    auto states = site.reports.states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].as<DevServerState::Starting>());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(states[1], DevServerState::running(DevServerAddress(url, port)));
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek),
              std::vector<std::string>{"Serving site on 127.0.0.1:" + std::to_string(port)});
    // The notice is waited for separately, as it may come later than the line it announces.
    EXPECT_TRUE(site.reports.waitForLogCalls(1));
}

TEST(StaticSiteServer, TakesItsPortFromTheRealProbeNearThePreferredOne) {
    auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
    testing::TempDir folder("orvek-site");
    Reports reports;  // outlives the server, which may still call it while it shuts down
    StaticSiteServer server(folder.path().string(), std::make_shared<PortProbe>(), log);
    reports.attach(server);
    server.start();
    // The second state may be running or crashed, so the wait alone proves nothing; the address
    // check below tells them apart.
    ASSERT_TRUE(reports.waitFor([](const auto& states) { return states.size() >= 2; }));
    const auto address = server.state().address();
    ASSERT_TRUE(address) << reports.stateNames().back();
    EXPECT_EQ(server.boundPort(), address->port);
    // The folder is empty, so a 404 for the root is the right answer and shows that the server
    // really listens on the port it reports.
    EXPECT_EQ(statusOf(ask(static_cast<int>(address->port), request("GET", "/", static_cast<int>(address->port)))), 404);
}

TEST(StaticSiteServer, StopFreesThePortAndSaysSoOnce) {
    SiteServer site;
    const int port = site.start();
    RawClient stalled(port);  // an open connection that has sent nothing
    ASSERT_TRUE(stalled.connected());
    // Half a request line keeps the server waiting for the rest, so the stop meets a connection in
    // mid-request.
    ASSERT_TRUE(stalled.send("GET / HT"));

    site.stopAndWait();
    EXPECT_EQ(site.reports.stateNames(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
    EXPECT_EQ(site.server->boundPort(), std::nullopt);
    EXPECT_TRUE(stalled.readAll().closed);  // torn down with the listener
    EXPECT_FALSE(RawClient(port).connected());

    site.stopAndWait();  // stopped already: nothing changes, nothing is written
    site.server->signalStopForQuit();
    site.stopAndWait();
    // Still the four states of the first stop: the three calls after it reported nothing.
    EXPECT_EQ(site.reports.states().size(), 4u);
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek).back(), "Stopped");
    // The Serving line and one Stopped line.
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek).size(), 2u);
}

TEST(StaticSiteServer, RestartListensAgainWithoutAStoppedNote) {
    SiteServer site;
    site.start();
    site.restartAndWait();
    // Two states from the start and three from the restart; only after the fifth is there an
    // address to read again.
    ASSERT_TRUE(site.reports.waitForStates(5));
    EXPECT_EQ(site.reports.stateNames(),
              (std::vector<std::string>{"starting", "running", "stopping", "starting", "running"}));
    for (const auto& line : logTexts(*site.log, DevServerLog::Stream::orvek)) EXPECT_NE(line, "Stopped");
    const int port = static_cast<int>(site.server->state().address()->port);
    EXPECT_EQ(statusOf(ask(port, request("GET", "/missing", port))), 404);
}

TEST(StaticSiteServer, QuitStopsWithoutALogLine) {
    SiteServer site;
    site.start();
    site.server->killNow();
    ASSERT_TRUE(site.reports.waitForStates(3));
    EXPECT_EQ(site.reports.stateNames(), (std::vector<std::string>{"starting", "running", "stopped"}));
    // Only the Serving line: killNow goes from running straight to stopped and writes nothing.
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek).size(), 1u);
}

TEST(StaticSiteServer, NoFreePortCrashesAndAStartTriesAgain) {
    // With nullopt the finder reports that it has no port to give.
    SiteServer site({}, std::nullopt);
    site.server->start();
    ASSERT_TRUE(site.reports.waitForStates(2));
    EXPECT_EQ(site.reports.states()[1], DevServerState::crashed(DevServerFailure::PortUnavailable{}));
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek), std::vector<std::string>{"No free local port"});

    // Port 0 leaves the choice to the kernel at bind time, so this start cannot run into a taken
    // port. Its starting and running are states three and four.
    site.finder->setPort(0);
    site.server->start();
    ASSERT_TRUE(site.reports.waitForStates(4));
    EXPECT_TRUE(site.server->state().address());
}

TEST(StaticSiteServer, APortTakenByALiveListenerCannotBeBound) {
    // Must outlive the start below: the finder hands out this very port, so the failure comes from
    // listening on it and not from the search.
    HeldPort held;
    SiteServer site({}, held.port);
    site.server->start();
    ASSERT_TRUE(site.reports.waitForStates(2));
    const auto states = site.reports.states();
    const auto* crashed = states[1].as<DevServerState::Crashed>();
    ASSERT_TRUE(crashed);
    // A port was found but could not be used, which is a different failure from PortUnavailable.
    const auto* failure = crashed->failure.as<DevServerFailure::SpawnFailed>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek),
              std::vector<std::string>{"Could not listen on port " + std::to_string(held.port) + ": " +
                                       failure->message});
    // Relies on the system's wording for EADDRINUSE, "Address already in use".
    EXPECT_NE(failure->message.find("in use"), std::string::npos);
}

TEST(StaticSiteServer, RebindsItsPortRightAfterServing) {
    // The server closes first, so each answered connection leaves a TIME_WAIT entry on its port.
    int port;
    {
        HeldPort probe;
        port = probe.port;
    }
    SiteServer site({}, port);
    writeFile(site.folder / "index.html", "hello");
    ASSERT_EQ(site.start(), port);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(statusOf(ask(port, request("GET", "/", port))), 200);
    site.stopAndWait();
    site.server->start();
    // Starting, running, stopping and stopped, then starting and running again. A listener that
    // could not share its port with the TIME_WAIT entries would end in crashed as the sixth state.
    ASSERT_TRUE(site.reports.waitForStates(6));
    EXPECT_EQ(site.server->state().address()->port, port) << site.reports.stateNames().back();
    EXPECT_EQ(statusOf(ask(port, request("GET", "/", port))), 200);
}

// The path "/" has no last component to serve as a name, so the slash itself must appear in the
// log line.
TEST(StaticSiteServer, TheRootFolderOfTheFileSystemIsNamedSlash) {
    SiteServer site({}, 0, "/");
    const int port = site.start();
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::orvek),
              std::vector<std::string>{"Serving / on 127.0.0.1:" + std::to_string(port)});
}

// A host app that holds the server by its only handle and lets go of it from inside one of the server's own
// calls: a state change, a log notice or a completion.
struct ReleasingHost {
    // A state name, "log" or "completion": the call to let go in, once armed.
    explicit ReleasingHost(std::string releaseIn_) : releaseIn(std::move(releaseIn_)) {}

    // The handle is moved out under the lock but destroyed after it is given back: reached() takes
    // the same lock, which is not recursive, so a call into the host during the destruction would
    // otherwise block for good.
    void release() {
        std::unique_ptr<StaticSiteServer> last;
        {
            std::scoped_lock held(lock);
            last = std::move(server);
        }
        last.reset();  // on the server's own queue
        // Set only after the destruction has returned, so a test that sees it knows that the
        // release did not hang.
        std::scoped_lock held(lock);
        released = true;
        changed.notify_all();
    }
    // Everything of the host is read and written under its lock, so that the test may take it as the sign
    // that the server's calls into the host are over.
    void reached(const std::string& call) {
        bool now;
        {
            std::scoped_lock held(lock);
            calls.push_back(call);
            // Decided under the lock, acted on after it, since release() locks again. Calls are
            // recorded even while the host is not armed.
            now = armed && call == releaseIn;
            changed.notify_all();
        }
        if (now) release();
    }
    // The predicate runs with the lock held, so it may read calls and released but must not lock
    // again. False means that it still did not hold after 10 seconds.
    bool waitFor(const std::function<bool()>& predicate) {
        std::unique_lock held(lock);
        return changed.wait_for(held, 10s, predicate);
    }

    const std::string releaseIn;
    // Atomic because the test sets it without the lock while the server's calls read it.
    std::atomic<bool> armed{false};
    std::mutex lock;
    std::condition_variable changed;
    std::unique_ptr<StaticSiteServer> server;
    std::vector<std::string> calls;
    bool released = false;
};

TEST(StaticSiteServer, MayBeLetGoFromInsideEachOfItsCalls) {
    enum class Drive { start, stop, restart, quit, noPort };
    const struct {
        Drive drive;
        std::string releaseIn;
        // For a restart let go in "starting" the count is 1: the first start asked, and the second
        // was dropped before it could. Let go in "completion" it is 2, as both starts had asked.
        std::size_t portsAsked;  // the port finder is not asked once the server is gone
        bool completes;          // a stop or restart under way still calls its completion
    } cases[] = {
        {Drive::start, "starting", 0, false},
        {Drive::start, "running", 1, false},
        {Drive::start, "log", 1, false},
        {Drive::noPort, "crashed", 1, false},
        {Drive::stop, "stopping", 1, true},
        {Drive::stop, "stopped", 1, true},
        {Drive::stop, "completion", 1, true},
        {Drive::restart, "stopping", 1, true},
        {Drive::restart, "starting", 1, true},
        {Drive::restart, "completion", 2, true},
        {Drive::quit, "stopped", 1, false},
    };
    int port;
    {
        // A number known beforehand, so that the test can still try to connect once there is no
        // server left to ask.
        HeldPort probe;
        port = probe.port;
    }
    for (const auto& test : cases) {
        SCOPED_TRACE(test.releaseIn + " of drive " + std::to_string(static_cast<int>(test.drive)));
        testing::TempDir folder("orvek-site");
        auto finder = std::make_shared<FixedPortFinder>(test.drive == Drive::noPort ? std::nullopt : std::optional(port));
        auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
        ReleasingHost host(test.releaseIn);
        host.server = std::make_unique<StaticSiteServer>(folder.path().string(), finder, log);
        // Once armed, release() empties host.server from another thread, so the calls below go
        // through this pointer instead.
        StaticSiteServer* server = host.server.get();
        server->setOnStateChange([&host](const DevServerState& state) { host.reached(std::string(state.name())); });
        server->setOnLogAppend([&host] { host.reached("log"); });
        std::atomic<bool> completed{false};
        auto completion = [&host, &completed] {
            completed = true;
            host.reached("completion");
        };

        // These drives let go during the first start, so they are armed before it. The others wait
        // for running; otherwise the restart case for "starting" would fire on the first start.
        if (test.drive == Drive::start || test.drive == Drive::noPort) host.armed = true;
        server->start();
        if (!host.armed) {
            ASSERT_TRUE(host.waitFor([&] { return std::ranges::count(host.calls, "running") > 0; }));
            host.armed = true;
            if (test.drive == Drive::stop) server->stop(completion);
            if (test.drive == Drive::restart) server->restart(completion);
            if (test.drive == Drive::quit) server->signalStopForQuit();
        }
        ASSERT_TRUE(host.waitFor([&] { return host.released; }));

        // Gone for good once it has let go of everything it was given.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The server shares both objects with the test, so a count of 1 means that its copies are
        // gone.
        while ((log.use_count() > 1 || finder.use_count() > 1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(log.use_count(), 1);
        EXPECT_EQ(finder.use_count(), 1);
        EXPECT_EQ(finder->asked().size(), test.portsAsked);
        EXPECT_EQ(completed.load(), test.completes);
        EXPECT_FALSE(RawClient(port).connected());
        // Waits until release() has left its locked section, because the host is destroyed at the
        // end of this round.
        std::scoped_lock held(host.lock);
    }
}

// The thread that lets go of the server may be the very one a callback or a completion is waiting for: the
// release returns without waiting for that call, and the server still tears down once it has returned.
TEST(StaticSiteServer, LetGoOnAThreadACallOutWaitsForReturnsAtOnce) {
    for (const std::string waitIn : {"running", "log", "completion"}) {
        SCOPED_TRACE(waitIn);
        testing::TempDir folder("orvek-site");
        auto finder = std::make_shared<FixedPortFinder>(0);
        auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
        auto server = std::make_unique<StaticSiteServer>(folder.path().string(), finder, log);
        auto entered = std::make_shared<std::promise<void>>();
        auto releaseReturned = std::make_shared<std::promise<void>>();
        std::shared_future<void> returned = releaseReturned->get_future().share();
        auto waited = std::make_shared<std::promise<bool>>();
        // A promise can be set only once, and a call such as the log notice may come again. The
        // name is compared first, so calls that do not match leave the flag alone.
        auto once = std::make_shared<std::atomic<bool>>(false);
        // Captures by value: the callbacks share ownership of the promises and do not depend on
        // this loop's locals.
        auto wait = [=](const std::string& call) {
            if (call != waitIn || once->exchange(true)) return;
            entered->set_value();
            // True only if the release returned while this call was still blocked. Were the
            // release to wait for the call, both would stand still until the 10 seconds ran out.
            waited->set_value(returned.wait_for(10s) == std::future_status::ready);
        };
        server->setOnStateChange([wait](const DevServerState& state) { wait(std::string(state.name())); });
        server->setOnLogAppend([wait] { wait("log"); });
        server->start();
        if (waitIn == "completion") server->restart([wait] { wait("completion"); });
        ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
        auto release = std::async(std::launch::async, [&] { server.reset(); });
        // Shorter than the callback's 10 seconds, so a release that waits for the call shows up as
        // a timeout here.
        EXPECT_EQ(release.wait_for(5s), std::future_status::ready) << "the release waited for the call";
        releaseReturned->set_value();
        std::future<bool> sawRelease = waited->get_future();
        // Longer than the callback's own wait, so its verdict is in by then, good or bad.
        ASSERT_EQ(sawRelease.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(sawRelease.get());
        release.wait();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (log.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(log.use_count(), 1) << "the server was never freed";
    }
}

TEST(StaticSiteServer, ThrottlesLogNoticesToAboutTenASecond) {
    SiteServer site;
    const int port = site.start();
    ASSERT_TRUE(site.reports.waitForLogCalls(1));  // the Serving note
    // Taken after the Serving notice has arrived, so that it is not counted among those for the
    // requests.
    const int before = site.reports.logCalls();

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> clients;
    // All ten requests are sent before any answer is read, which brings their log lines close
    // together.
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send(request("GET", "/nothing-" + std::to_string(i), port));
    }
    for (auto& client : clients) EXPECT_EQ(statusOf(client->readAll().bytes), 404);
    const auto elapsed = std::chrono::steady_clock::now() - began;

    // Every line is covered by a later notice, and there are no more notices than 0.1 s periods.
    ASSERT_TRUE(site.reports.waitForLogCalls(before + 1));
    // Not expected to be met: the wait is there for its 300 ms, and its result is ignored.
    site.reports.waitForLogCalls(before + 100, 300ms);  // leaves time for a late notice to show up
    // Whole periods only: 250 ms gives 2, which allows 4 notices. The two extra leave room for one
    // at the very start and one after the last line.
    const int periods = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100);
    EXPECT_LE(site.reports.logCalls() - before, periods + 2);
    // Only the notices are held back; each request still has its own line.
    EXPECT_EQ(logTexts(*site.log, DevServerLog::Stream::out).size(), 10u);
}

}  // namespace
}  // namespace orvek::project
