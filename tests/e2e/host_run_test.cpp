// The host app's road through the project library, with real tools on temporary project folders: detect a
// folder, plan its launch with the login-shell PATH and the dev server's environment, run it with the
// dev-server runner, reach it at its address, read its masked output and compile errors, stop it, and sweep
// what a crashed host app left behind; a plain HTML folder goes to the static site server instead.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/environment.hpp"
#include "project/detect/project_detector.hpp"
#include "project/devserver/compile_error_parser.hpp"
#include "project/devserver/dev_server_launch.hpp"
#include "project/devserver/dev_server_runner.hpp"
#include "project/devserver/process_group.hpp"
#include "project/devserver/process_inspector.hpp"
#include "project/devserver/run_record_store.hpp"
#include "project/devserver/shell_path.hpp"
#include "project/site/static_site_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

using Seconds = std::chrono::duration<double>;
using Stream = DevServerLogLine::Stream;

std::filesystem::path nodeModules() { return std::filesystem::path(ORVEK_SOURCE_DIR) / "tests/e2e/node/node_modules"; }

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Waits until `done` holds, woken by the server's callbacks and every 50 ms for what is read elsewhere.
class Watch {
   public:
    void poke() {
        {
            std::scoped_lock held(lock_);
            ++reports_;
        }
        changed_.notify_all();
    }
    void stateChanged(const DevServerState& state) {
        {
            std::scoped_lock held(lock_);
            ++reports_;
            names_.emplace_back(state.name());
        }
        changed_.notify_all();
    }
    // The names of the states reported so far, in order.
    std::vector<std::string> names() {
        std::scoped_lock held(lock_);
        return names_;
    }
    bool waitUntil(const std::function<bool()>& done, double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
        // `done` runs without the lock (it may ask the watch itself); a report that comes while it runs
        // bumps the count, so the wait below does not sleep through it.
        for (;;) {
            std::uint64_t seen = reports();
            if (done()) return true;
            std::unique_lock held(lock_);
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed_.wait_for(held, std::chrono::milliseconds(50), [&] { return reports_ != seen; });
        }
    }

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::uint64_t reports_ = 0;

    std::uint64_t reports() {
        std::scoped_lock held(lock_);
        return reports_;
    }
};

// A runner or site server as the host app holds it: both callbacks wake the watch.
template <class Server>
void watch(Server& server, const std::shared_ptr<Watch>& w) {
    server.setOnStateChange([w](const DevServerState& state) { w->stateChanged(state); });
    server.setOnLogAppend([w] { w->poke(); });
}

// The descriptors this process has open.
std::vector<std::string> openDescriptors() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.find("/fd") == std::string::npos) out.push_back(entry.path().filename().string() + " " + target);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool stopAndWait(DevServerRunning& server, double seconds = 15) {
    auto done = std::make_shared<std::promise<void>>();
    server.stop([done] { done->set_value(); });
    return done->get_future().wait_for(Seconds(seconds)) == std::future_status::ready;
}

bool restartAndWait(DevServerRunning& server, double seconds = 15) {
    auto done = std::make_shared<std::promise<void>>();
    server.restart([done] { done->set_value(); });
    return done->get_future().wait_for(Seconds(seconds)) == std::future_status::ready;
}

std::string logText(const DevServerLog& log) {
    std::string out;
    for (const DevServerLogLine& line : log.lines(std::nullopt, std::nullopt).lines) {
        out += std::string(DevServerLogLine::rawValue(line.stream)) + "| " + line.text + "\n";
    }
    return out;
}

// One HTTP/1.1 GET over a fresh connection; the whole answer (head and body), or none when nothing came
// within the deadline.
std::optional<std::string> httpGet(std::int64_t port, const std::string& path, const std::string& host = "127.0.0.1") {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    std::string answer;
    std::array<char, 4096> chunk{};
    bool ended = false;
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](std::error_code error, std::size_t n) {
            answer.append(chunk.data(), n);
            if (error) {
                ended = error == asio::error::eof;
                return;
            }
            readMore();
        });
    };
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    socket.async_connect(endpoint, [&](std::error_code error) {
        if (error) return;
        asio::async_write(socket, asio::buffer(request), [&](std::error_code written, std::size_t) {
            if (!written) readMore();
        });
    });
    context.run_for(std::chrono::seconds(10));
    if (!ended) return std::nullopt;
    return answer;
}

std::string body(const std::string& answer) {
    std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Plans the serve launch the way the host app does: detection's profile, the login shell's PATH for the
// profile's tool, the real port probe and this process's environment as the base.
DevServerLaunch planServe(const ProjectProfile& profile, const std::filesystem::path& folder,
                          platform::Environment base = platform::processEnvironment()) {
    PortProbe probe;
    auto planned = DevServerLaunch::make(profile, folder, DevServerPhase::serve,
                                         ShellPath::resolveShared(profile.requiredTool()), probe, base);
    if (std::holds_alternative<DevServerFailure>(planned)) {
        ADD_FAILURE() << "the launch could not be planned";
        return DevServerLaunch(DevServerPhase::serve, {}, folder, {});
    }
    return std::get<DevServerLaunch>(std::move(planned));
}

std::shared_ptr<DevServerRunner> makeRunner(DevServerLaunch launch, std::shared_ptr<RunRecordStore> records,
                                            const std::shared_ptr<Watch>& w, const std::string& space = "space-1") {
    auto runner = DevServerRunner::make(std::move(launch), std::make_shared<PortProbe>(), std::move(records), space,
                                        [] { return std::chrono::system_clock::now(); },
                                        std::make_shared<DevServerLog>(DevServerLog::capacity));
    watch(*runner, w);
    return runner;
}

// Kills whatever the runner still runs when a test ends early, and waits for the stop to finish.
struct RunnerGuard {
    std::shared_ptr<DevServerRunner> runner;
    ~RunnerGuard() {
        if (!runner || !runner->state().isActive()) return;
        runner->killNow();
        stopAndWait(*runner, 5);
    }
};

// Running at an address, or come to rest without one (a start is posted to the server's queue, so the
// state may still be the idle one from before it).
bool settled(const DevServerState& state) {
    return state.address().has_value() || state.name() == "crashed" || state.name() == "noaddress" ||
           state.name() == "stopped";
}

bool anyAlive(const std::vector<ProcessIdentity>& family) {
    return std::any_of(family.begin(), family.end(), [](const ProcessIdentity& p) { return p.isSameProcessAlive(); });
}

bool nodeAvailable() { return ShellPath::which("node", ShellPath::resolveShared(std::string("node"))).has_value(); }

// A node server that listens on a port of the system's choosing, prints its address the way dev servers
// do, and a credential-looking value that the log must never show.
const char* serverScript = R"(const http = require('http');
const key = ['gh', 'p_'].join('') + 'Q7w'.repeat(12);
const server = http.createServer((req, res) => {
  const text = 'hello from ' + req.url;
  res.writeHead(200, {'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text)});
  res.end(text);
});
server.listen(0, '127.0.0.1', () => {
  console.log('deploy key ' + key + ' loaded');
  console.log('env TERM=' + process.env.TERM + ' openai=' + ('OPENAI_API_KEY' in process.env) +
              ' orvek=' + Object.keys(process.env).some((name) => name.toUpperCase().startsWith('ORVEK_')));
  console.log('  Local:   http://127.0.0.1:' + server.address().port + '/');
});
)";

void writeNodeProject(const std::filesystem::path& folder, const std::string& extraScript = "") {
    writeFile(folder / "package.json", R"({"name": "e2e-node", "private": true, "scripts": {"dev": "node server.js"}})");
    writeFile(folder / "server.js", serverScript + extraScript);
    std::filesystem::create_directories(folder / "node_modules");
}

TEST(HostRun, ANodeProjectRunsFromDetectionToAStopThatLeavesNothing) {
    if (!nodeAvailable()) GTEST_SKIP() << "node is not installed";
    testing::TempDir temp("orvek-host-node");
    std::filesystem::path folder = std::filesystem::canonical(temp.path());
    writeNodeProject(folder);

    ProjectDetection detection = ProjectDetector::detect(folder);
    const ProjectProfile* profile = detection.profile();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->kind, ProjectProfile::Kind::otherNode);
    EXPECT_FALSE(profile->needsInstall);
    // The host app's own variables and a provider key in its environment never reach the server.
    platform::Environment base = platform::processEnvironment();
    base["ORVEK_PROJECT_TOKEN"] = "t-" + std::to_string(getpid());
    base["OPENAI_API_KEY"] = std::string("sk") + "-" + std::string(24, 'x');
    DevServerLaunch launch = planServe(*profile, folder, base);
    ASSERT_FALSE(launch.argv.empty());
    EXPECT_EQ(launch.displayCommand, "npm run dev");

    std::vector<std::string> descriptors = openDescriptors();
    auto records = std::make_shared<RunRecordStore>(temp / "records", nullptr, 2.0);
    auto w = std::make_shared<Watch>();
    RunnerGuard guard{makeRunner(launch, records, w)};
    DevServerRunner& runner = *guard.runner;
    runner.start();
    ASSERT_TRUE(w->waitUntil([&] { return settled(runner.state()); }))
        << runner.state().name() << "\n" << logText(*runner.log());
    std::optional<DevServerAddress> address = runner.state().address();
    ASSERT_TRUE(address) << runner.state().name() << "\n" << logText(*runner.log());
    EXPECT_EQ(address->url, "http://127.0.0.1:" + std::to_string(address->port) + "/");

    std::optional<std::string> page = httpGet(address->port, "/preview");
    ASSERT_TRUE(page);
    EXPECT_EQ(body(*page), "hello from /preview");

    // The record names the running group; the log shows the key masked and never in clear.
    ASSERT_TRUE(runner.pgid());
    std::optional<RunRecord> record = records->read("space-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pgid, *runner.pgid());
    std::string text = logText(*runner.log());
    EXPECT_NE(text.find("out| deploy key <redacted> loaded"), std::string::npos) << text;
    EXPECT_EQ(text.find("Q7wQ7w"), std::string::npos) << text;
    EXPECT_NE(text.find("out| env TERM=dumb openai=false orvek=false"), std::string::npos) << text;

    // A restart replaces the whole family (npm, its shell and node) and the record follows the new group.
    std::vector<ProcessIdentity> first = ProcessInspector::family(*runner.pgid(), {});
    EXPECT_GE(first.size(), 2u);
    ASSERT_TRUE(restartAndWait(runner));
    ASSERT_TRUE(w->waitUntil([&] { return settled(runner.state()); }));
    ASSERT_TRUE(runner.state().address()) << logText(*runner.log());
    address = runner.state().address();
    EXPECT_FALSE(anyAlive(first));
    ASSERT_TRUE(runner.pgid());
    ASSERT_TRUE(records->read("space-1"));
    EXPECT_EQ(records->read("space-1")->pgid, *runner.pgid());
    ASSERT_TRUE(httpGet(address->port, "/again"));

    // The whole family goes with the stop, and so does the record.
    std::vector<ProcessIdentity> family = ProcessInspector::family(*runner.pgid(), {});
    EXPECT_GE(family.size(), 2u);
    std::int32_t pgid = *runner.pgid();
    ASSERT_TRUE(stopAndWait(runner));
    EXPECT_EQ(runner.state().name(), "stopped");
    EXPECT_FALSE(runner.pgid());
    EXPECT_FALSE(anyAlive(family));
    EXPECT_FALSE(ProcessGroup::isGroupAlive(pgid));
    EXPECT_FALSE(records->read("space-1"));
    EXPECT_FALSE(PortProbe().isAccepting(static_cast<int>(address->port), 0.5));
    EXPECT_EQ(w->names(), (std::vector<std::string>{"starting", "running", "stopping", "starting", "running",
                                                    "stopping", "stopped"}));

    // Released, the runner leaves no descriptor of its own behind. (The last reference may be a task
    // finishing on the runner's queue, which then frees it there, so allow it a moment.)
    guard.runner.reset();
    EXPECT_TRUE(w->waitUntil([&] { return openDescriptors() == descriptors; }, 5)) << ::testing::PrintToString(openDescriptors());
}

TEST(HostRun, TheNextStartSweepsTheServerACrashedHostLeftAndOnlyIt) {
    if (!nodeAvailable()) GTEST_SKIP() << "node is not installed";
    testing::TempDir temp("orvek-host-crash");
    std::filesystem::path folder = std::filesystem::canonical(temp.path()) / "site";
    writeNodeProject(folder);
    std::filesystem::path recordFolder = temp / "records";

    // A process the record does not name, in the sweeping host app's own group.
    testing::ChildProcess bystander({.argv = {"/bin/sleep", "60"}});

    std::vector<ProcessIdentity> family;
    std::int32_t pgid = 0;
    {
        testing::ChildProcess host({.argv = {std::string(ORVEK_HELPER_DIR) + "/crashing_host", recordFolder.string(),
                                             "space-7", folder.string()}});
        std::optional<std::string> line = host.readLine(30);
        ASSERT_TRUE(line) << host.stderrText();
        std::istringstream words(*line);
        std::string word, url;
        words >> word >> pgid >> url;
        ASSERT_EQ(word, "running") << *line;
        ASSERT_GT(pgid, 1);
        family = ProcessInspector::family(pgid, {});
        host.kill(SIGKILL);
        ASSERT_TRUE(host.wait(10));
    }
    // The host app is gone; its server and its record are not.
    ASSERT_TRUE(ProcessGroup::isGroupAlive(pgid));
    RunRecordStore store(recordFolder, nullptr, 2.0);
    ASSERT_TRUE(store.read("space-7"));

    std::vector<SweepOutcome> outcomes = store.sweep();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], SweepOutcome::stoppedGroup("space-7", pgid));
    EXPECT_FALSE(anyAlive(family));
    EXPECT_FALSE(ProcessGroup::isGroupAlive(pgid));
    EXPECT_FALSE(store.read("space-7"));
    EXPECT_TRUE(ProcessInspector::isAlive(bystander.pid()));

    // The next start runs the same project again under the new host app.
    ProjectDetection detection = ProjectDetector::detect(folder);
    ASSERT_NE(detection.profile(), nullptr);
    auto records = std::make_shared<RunRecordStore>(recordFolder, nullptr, 2.0);
    auto w = std::make_shared<Watch>();
    RunnerGuard guard{makeRunner(planServe(*detection.profile(), folder), records, w, "space-7")};
    guard.runner->start();
    ASSERT_TRUE(w->waitUntil([&] { return settled(guard.runner->state()); }));
    ASSERT_TRUE(guard.runner->state().address()) << logText(*guard.runner->log());
    EXPECT_TRUE(httpGet(guard.runner->state().address()->port, "/"));
    ASSERT_TRUE(records->read("space-7"));
    EXPECT_EQ(records->read("space-7")->ownerPID, static_cast<std::int32_t>(getpid()));
    ASSERT_TRUE(stopAndWait(*guard.runner));
}

TEST(HostRun, AQuittingHostAppLeavesNoServerAndNoRecordEvenWhenTheServerIgnoresTheStop) {
    if (!nodeAvailable()) GTEST_SKIP() << "node is not installed";
    testing::TempDir temp("orvek-host-quit");
    std::filesystem::path folder = std::filesystem::canonical(temp.path()) / "site";
    writeNodeProject(folder, "process.on('SIGTERM', () => console.log('not yet'));\n");
    ProjectDetection detection = ProjectDetector::detect(folder);
    ASSERT_NE(detection.profile(), nullptr);
    auto records = std::make_shared<RunRecordStore>(temp / "records", nullptr, 2.0);
    auto w = std::make_shared<Watch>();
    RunnerGuard guard{makeRunner(planServe(*detection.profile(), folder), records, w)};
    DevServerRunner& runner = *guard.runner;
    runner.start();
    ASSERT_TRUE(w->waitUntil([&] { return settled(runner.state()); }));
    ASSERT_TRUE(runner.state().address()) << logText(*runner.log());
    std::vector<ProcessIdentity> family = ProcessInspector::family(*runner.pgid(), {});
    ASSERT_TRUE(records->read("space-1"));

    // The quit path: ask everything to stop, and kill what is left right before exiting.
    runner.signalStopForQuit();
    ASSERT_TRUE(w->waitUntil([&] {
        std::vector<std::string> tail = runner.log()->tail(5);
        return std::find(tail.begin(), tail.end(), "not yet") != tail.end();
    }, 10)) << logText(*runner.log());
    EXPECT_TRUE(w->waitUntil([&] {
        std::vector<std::string> names = w->names();
        return std::find(names.begin(), names.end(), "stopping") != names.end();
    }));
    runner.killNow();
    EXPECT_TRUE(w->waitUntil([&] { return !anyAlive(family); }, 10));
    EXPECT_FALSE(records->read("space-1"));
    // Nothing starts once quitting, and the next start has nothing to sweep.
    runner.start();
    EXPECT_TRUE(w->waitUntil([&] { return runner.state().name() == "stopped"; }, 10)) << runner.state().name();
    EXPECT_FALSE(anyAlive(ProcessInspector::family(std::nullopt, family)));
    EXPECT_TRUE(RunRecordStore(temp / "records", nullptr, 2.0).sweep().empty());
}

TEST(HostRun, AViteSyntaxErrorShowsInTheLiveLogUntilTheFixIsHotUpdated) {
    std::filesystem::path vite = nodeModules() / "vite";
    if (!nodeAvailable() || !std::filesystem::exists(vite / "bin/vite.js"))
        GTEST_SKIP() << "the test peers are not installed (npm ci in tests/e2e/node)";
    testing::TempDir temp("orvek-host-vite");
    std::filesystem::path folder = std::filesystem::canonical(temp.path());
    std::int64_t port = 0;
    {
        PortProbe probe;
        port = probe.freePort(20000 + static_cast<int>(getpid() % 20000)).value_or(0);
        ASSERT_GT(port, 0);
    }
    writeFile(folder / "package.json",
              R"({"name": "e2e-vite", "private": true, "type": "module", "scripts": {"dev": "vite --port )" +
                  std::to_string(port) + R"( --strictPort"}, "devDependencies": {"vite": "8.4.6"}})");
    writeFile(folder / "index.html", "<!doctype html><div id=app></div><script type=module src=/src/main.js></script>\n");
    writeFile(folder / "src/main.js", "const app = document.querySelector('#app'\napp.textContent = 'hi'\n");
    // The project's own node_modules, holding links to the installed Vite, so that Vite's cache stays here.
    std::filesystem::create_directories(folder / "node_modules/.bin");
    std::filesystem::create_directory_symlink(vite, folder / "node_modules/vite");
    std::filesystem::create_symlink("../vite/bin/vite.js", folder / "node_modules/.bin/vite");

    ProjectDetection detection = ProjectDetector::detect(folder);
    ASSERT_NE(detection.profile(), nullptr);
    EXPECT_EQ(detection.profile()->kind, ProjectProfile::Kind::vite);
    EXPECT_FALSE(detection.profile()->needsInstall);
    auto w = std::make_shared<Watch>();
    RunnerGuard guard{makeRunner(planServe(*detection.profile(), folder), nullptr, w)};
    DevServerRunner& runner = *guard.runner;
    runner.start();
    ASSERT_TRUE(w->waitUntil([&] { return settled(runner.state()); }));
    ASSERT_TRUE(runner.state().address()) << logText(*runner.log());
    EXPECT_EQ(runner.state().address()->port, port);

    auto active = [&] { return CompileErrorParser::activeErrors(runner.log()->lines(std::nullopt, std::nullopt).lines,
                                                                folder.string()); };
    // The browser asks for the module; Vite fails to transform it and says so in its output.
    ASSERT_TRUE(httpGet(port, "/src/main.js", "localhost"));
    ASSERT_TRUE(w->waitUntil([&] { return !active().empty(); })) << logText(*runner.log());
    std::vector<CompileError> errors = active();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().file, std::optional<std::string>("src/main.js")) << logText(*runner.log());

    writeFile(folder / "src/main.js", "const app = document.querySelector('#app')\napp.textContent = 'hi'\n");
    EXPECT_TRUE(w->waitUntil([&] { return active().empty(); })) << logText(*runner.log());
    EXPECT_FALSE(CompileErrorParser::errors(runner.log()->lines(std::nullopt, std::nullopt).lines, folder.string()).empty());
    ASSERT_TRUE(stopAndWait(runner));
}

TEST(HostRun, APlainHTMLFolderIsServedByTheStaticSiteServerUntilItStops) {
    testing::TempDir temp("orvek-host-static");
    writeFile(temp / "index.html", "<!doctype html><title>e2e</title><p>static page</p>\n");
    writeFile(temp / "style.css", "p { color: teal }\n");

    ProjectDetection detection = ProjectDetector::detect(temp.path());
    const ProjectProfile* profile = detection.profile();
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->kind, ProjectProfile::Kind::staticSite);
    EXPECT_FALSE(profile->command);

    std::vector<std::string> descriptors = openDescriptors();
    auto w = std::make_shared<Watch>();
    auto log = std::make_shared<DevServerLog>(DevServerLog::capacity);
    auto site = std::make_unique<StaticSiteServer>(temp.path().string(), std::make_shared<PortProbe>(), log);
    StaticSiteServer& server = *site;
    watch(server, w);
    server.start();
    ASSERT_TRUE(w->waitUntil([&] { return settled(server.state()); }));
    std::optional<DevServerAddress> address = server.state().address();
    ASSERT_TRUE(address) << server.state().name() << "\n" << logText(*log);
    EXPECT_EQ(server.boundPort(), std::optional<int>(static_cast<int>(address->port)));

    std::optional<std::string> page = httpGet(address->port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rfind("HTTP/1.1 200", 0), 0u) << *page;
    EXPECT_EQ(body(*page), "<!doctype html><title>e2e</title><p>static page</p>\n");
    std::optional<std::string> sheet = httpGet(address->port, "/style.css", "localhost");
    ASSERT_TRUE(sheet);
    EXPECT_NE(sheet->find("text/css"), std::string::npos) << *sheet;
    std::optional<std::string> missing = httpGet(address->port, "/nothing.html");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("HTTP/1.1 404", 0), 0u) << *missing;

    ASSERT_TRUE(stopAndWait(server));
    EXPECT_EQ(server.state().name(), "stopped");
    EXPECT_FALSE(server.boundPort());
    EXPECT_FALSE(PortProbe().isAccepting(static_cast<int>(address->port), 0.5));
    // The port is free for the next server (one that, like ours, reuses an address in TIME_WAIT).
    {
        asio::io_context context;
        asio::ip::tcp::acceptor again(context);
        again.open(asio::ip::tcp::v4());
        again.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        std::error_code bound;
        again.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(address->port)),
                   bound);
        EXPECT_FALSE(bound) << bound.message();
    }
    EXPECT_EQ(w->names(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
    site.reset();
    EXPECT_TRUE(w->waitUntil([&] { return openDescriptors() == descriptors; }, 5)) << ::testing::PrintToString(openDescriptors());
}

}  // namespace
}  // namespace orvek::project
