// The runner against real dev servers: Vite from the test peers' pinned packages and Django's runserver
// from the system's python3.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "project/devserver/dev_server_runner.hpp"
#include "tests/project/devserver/runner_fixture.hpp"

namespace orvek::project {
namespace {

using namespace runner_testing;

// Each test skips when its server is not installed; otherwise it writes a minimal project into the
// harness folder and picks a free loopback port. Because that port goes into the command line, the
// expected URL is known before the server prints anything. The shared helper then starts, checks
// and stops the run, so the harness must have made its runner first.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Runs until the printed address answers, checks it, and stops with the whole family.
void expectRunningAtPrintedAddress(Harness& h, std::int64_t port) {
    h.runner->start();
    // The lambda runs only when the wait fails, adding log text to the failure message.
    ASSERT_TRUE(h.waitName("running", 30)) << h.runner->state().name() << "\n" << [&] {
        std::string all;
        for (const auto& line : h.log->lines(std::nullopt, 40).lines) all += line.text + "\n";
        return all;
    }();
    DevServerAddress address = *h.runner->state().address();
    EXPECT_EQ(address.url, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(address.display, "127.0.0.1:" + std::to_string(port));
    // A server found by probing gets a note with these words, so their absence shows that the
    // address came from the output.
    for (const std::string& note : notes(*h.log)) EXPECT_EQ(note.find("no address printed"), std::string::npos);

    // Read before the stop, after which the runner no longer reports a group.
    std::int32_t group = *h.runner->pgid();
    ASSERT_TRUE(h.stop(15));
    EXPECT_EQ(h.runner->state(), DevServerState::stopped());
    EXPECT_TRUE(ProcessInspector::groupMembers(group).empty());
}

TEST(DevServerRunnerPeersTest, AViteProjectRunsAtItsPrintedAddress) {
    std::filesystem::path vite = std::filesystem::path(ORVEK_SOURCE_DIR) / "tests/e2e/node/node_modules/vite/bin/vite.js";
    if (!std::filesystem::exists(vite)) GTEST_SKIP() << "the test peers are not installed (npm ci in tests/e2e/node)";
    Harness h;
    writeFile(h.path() / "index.html", "<!doctype html><title>orvek</title><p>hello</p>\n");
    std::int64_t port = freeLoopbackPort();
    // With --strictPort, Vite exits if the port has been taken meanwhile, instead of moving to
    // another one and failing the URL comparison.
    h.make(makeLaunch({"/usr/bin/node", vite.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "--strictPort"},
                      h.path()));
    expectRunningAtPrintedAddress(h, port);
}

TEST(DevServerRunnerPeersTest, DjangosRunserverRunsAtItsPrintedAddress) {
    // Uses the interpreter that the launch below runs, so a passing import holds for the server
    // too.
    auto probe = ProcessGroup::runCapturing({"/usr/bin/python3", "-c", "import django"}, "/", {}, 20, 1024, 0.1);
    if (!probe || probe->exitCode != 0) GTEST_SKIP() << "/usr/bin/python3 has no Django (scripts/setup installs it)";
    Harness h;
    writeFile(h.path() / "manage.py",
              "import os, sys\n"
              "os.environ.setdefault('DJANGO_SETTINGS_MODULE', 'site_settings')\n"
              "from django.core.management import execute_from_command_line\n"
              "execute_from_command_line(sys.argv)\n");
    // Python puts the folder of manage.py on its import path, so both modules are found by bare
    // name.
    writeFile(h.path() / "site_settings.py",
              "SECRET_KEY = 'only-for-this-test'\nDEBUG = True\nALLOWED_HOSTS = ['127.0.0.1', 'localhost']\n"
              "ROOT_URLCONF = 'site_urls'\nINSTALLED_APPS = []\nDATABASES = {}\n");
    writeFile(h.path() / "site_urls.py", "urlpatterns = []\n");
    std::int64_t port = freeLoopbackPort();
    DevServerLaunch launch =
        makeLaunch({"/usr/bin/python3", "manage.py", "runserver", "127.0.0.1:" + std::to_string(port)}, h.path());
    // Output to a pipe is block-buffered otherwise, which could hold the address back; runserver's
    // reloader child inherits the variable.
    launch.environment["PYTHONUNBUFFERED"] = "1";
    h.make(launch);
    expectRunningAtPrintedAddress(h, port);
}

}  // namespace
}  // namespace orvek::project
