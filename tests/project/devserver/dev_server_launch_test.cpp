/*
 * Checks how a project profile, a phase, a path list and a port finder become a launch ready to
 * run, or a failure saying why not. DevServerLaunch::make picks the phase's command, resolves its
 * tool to a full path, asks for a port if the profile passes one, fills the placeholders and
 * builds the environment. The fixture supplies real files in temporary folders, since the lookup
 * depends on what exists and is executable. The last test calls the constructor directly, to check
 * its defaults without any lookup.
 */
#include "project/devserver/dev_server_launch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "project/devserver/dev_server_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;

// Answers with a fixed port (or none) and remembers what it was asked.
class FixedPortFinder final : public PortFinding {
   public:
    explicit FixedPortFinder(std::optional<int> port) : port_(port) {}
    std::optional<int> freePort(int preferring) const override {
        asked.push_back(preferring);
        return port_;
    }
    // Mutable because freePort is const. An empty list afterwards proves that no port was looked
    // for.
    mutable std::vector<int> asked;

   private:
    std::optional<int> port_;
};

// Parent folders come first, as ofstream does not create them. The permissions replace the old
// ones, so a second call with false takes the execute bit away from a file made earlier.
void writeFile(const fs::path& path, bool executable) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Only the parts that steer a launch vary here: the two commands, the default port and whether the
// command is handed a port.
ProjectProfile profile(std::optional<ProjectCommand> command, std::optional<ProjectCommand> install,
                       std::optional<std::int64_t> defaultPort, bool passesPort) {
    return ProjectProfile(ProjectProfile::Kind::vite, ProjectProfile::PackageManager::npm, "dev", std::move(command),
                          std::move(install), false, defaultPort, passesPort, {});
}

// Unpacks a launch that is expected to succeed. On a failure it reports the reason and returns an
// empty launch, where std::get alone would throw without naming the reason.
DevServerLaunch launchOf(const std::variant<DevServerLaunch, DevServerFailure>& result) {
    if (const auto* failure = std::get_if<DevServerFailure>(&result)) {
        ADD_FAILURE() << "failed: " << failure->what();
        return DevServerLaunch(DevServerPhase::serve, {}, {}, {});
    }
    return std::get<DevServerLaunch>(result);
}

// The tools folder holds an executable npm and the project its own vite. The path list names the
// tools folder between two other entries, and the base PATH is "/ignored", so its use anywhere
// would show in the results.
struct Fixture {
    testing::TempDir project;
    testing::TempDir tools;
    std::vector<std::string> path;
    std::map<std::string, std::string> base = {{"HOME", "/home/me"}, {"PATH", "/ignored"}, {"OPENAI_API_KEY", "x"}};
    Fixture() {
        writeFile(tools / "npm", true);
        writeFile(project / "node_modules/.bin/vite", true);
        path = {"relative", (tools.path()).string(), "/usr/bin"};
    }
};

TEST(DevServerLaunchTest, ServeWithATool) {
    Fixture f;
    // A finder without a port does no harm here: the profile passes no port, so it must never be
    // asked.
    const FixedPortFinder finder(std::nullopt);
    const auto result = DevServerLaunch::make(profile(ProjectCommand("npm", {"run", "dev"}), std::nullopt, 5173, false),
                                              f.project.path(), DevServerPhase::serve, f.path, finder, f.base);
    const DevServerLaunch launch = launchOf(result);
    // The command to run gets the full path of the tool found, while the display text keeps the
    // short name from the profile.
    EXPECT_EQ(launch.argv, (std::vector<std::string>{(f.tools / "npm").string(), "run", "dev"}));
    EXPECT_EQ(launch.displayCommand, "npm run dev");
    EXPECT_EQ(launch.directory, f.project.path());
    EXPECT_EQ(launch.environment, DevServerEnvironment::make(f.base, f.path));
    EXPECT_EQ(launch.environment.at("PATH"), "relative:" + f.tools.path().string() + ":/usr/bin");
    EXPECT_FALSE(launch.environment.contains("OPENAI_API_KEY"));
    EXPECT_EQ(launch.explicitPort, std::nullopt);
    // With no port handed to the command, the profile's default is kept as the port to expect.
    // With a port handed over it is the other way round: explicitPort is set and expectedPort is
    // empty.
    EXPECT_EQ(launch.expectedPort, 5173);
    EXPECT_TRUE(finder.asked.empty());
    EXPECT_EQ(launch.addressTimeout, 60);
    EXPECT_EQ(launch.stopGrace, 3);
    EXPECT_EQ(launch.expectedPortProbeDelay, 8);
    EXPECT_EQ(launch.exitCleanupGrace, 2);
}

TEST(DevServerLaunchTest, PortPlaceholderTakesTheFoundPort) {
    Fixture f;
    // The placeholder is replaced wherever it stands, alone or inside an argument, and each time
    // it occurs: "{port}{port}" becomes "51745174".
    const ProjectCommand vite("node_modules/.bin/vite", {"--port", "{port}", "--host=127.0.0.1:{port}{port}"});
    // The default port is what the finder is asked to prefer, 8000 if there is none. The last
    // default, 1099511627776, does not fit the finder's int, and -1 is asked for instead. The
    // finder answers 5174 in each case, so the launch comes out the same.
    const struct {
        std::optional<std::int64_t> defaultPort;
        int asked;
    } cases[] = {{5173, 5173}, {std::nullopt, 8000}, {std::int64_t(1) << 40, -1}};
    for (const auto& c : cases) {
        const FixedPortFinder finder(5174);
        const auto launch = launchOf(DevServerLaunch::make(profile(vite, std::nullopt, c.defaultPort, true),
                                                            f.project.path(), DevServerPhase::serve, f.path, finder,
                                                            f.base));
        EXPECT_EQ(finder.asked, std::vector<int>{c.asked});
        EXPECT_EQ(launch.argv, (std::vector<std::string>{(f.project / "node_modules/.bin/vite").string(), "--port",
                                                         "5174", "--host=127.0.0.1:51745174"}));
        EXPECT_EQ(launch.displayCommand, "node_modules/.bin/vite --port 5174 --host=127.0.0.1:51745174");
        EXPECT_EQ(launch.explicitPort, 5174);
        EXPECT_EQ(launch.expectedPort, std::nullopt);
    }
}

TEST(DevServerLaunchTest, Install) {
    Fixture f;
    const FixedPortFinder finder(5174);
    // The serve command has a placeholder and the profile passes a port, yet none of this may
    // reach an install: it runs the install command and looks for no port.
    const auto launch = launchOf(DevServerLaunch::make(
        profile(ProjectCommand("node_modules/.bin/vite", {"{port}"}), ProjectCommand("npm", {"install"}), 5173, true),
        f.project.path(), DevServerPhase::install, f.path, finder, f.base));
    EXPECT_EQ(launch.argv, (std::vector<std::string>{(f.tools / "npm").string(), "install"}));
    EXPECT_EQ(launch.phase, DevServerPhase::install);
    // An install serves no address, so the wait for one must never run out.
    EXPECT_TRUE(std::isinf(launch.addressTimeout));
    EXPECT_EQ(launch.explicitPort, std::nullopt);
    EXPECT_EQ(launch.expectedPort, std::nullopt);
    EXPECT_TRUE(finder.asked.empty());
}

TEST(DevServerLaunchTest, FailuresInStepOrder) {
    Fixture f;
    // Overwrites the fixture's vite without its execute bit, so that the file exists but cannot be
    // run.
    writeFile(f.project / "node_modules/.bin/vite", false);
    // Folders normally carry execute bits too, so a check of permissions alone would take this one
    // for a tool.
    fs::create_directories(f.tools / "folder-tool");
    const ProjectCommand npm("npm", {"run", "dev"});
    // Several cases would fail in more than one way, and the expected failure fixes the order:
    // first the command, then the tool, then the port. "not on the path" has no free port either,
    // yet must report the missing pnpm; only "no free port", whose npm is found, gets as far as
    // PortUnavailable.
    const struct {
        const char* name;
        ProjectProfile profile;
        DevServerPhase phase;
        std::optional<int> port;
        DevServerFailure expected;
    } cases[] = {
        {"no dev command", profile(std::nullopt, npm, 3000, true), DevServerPhase::serve, std::nullopt,
         DevServerFailure::SpawnFailed{"This project has no dev command"}},
        {"no install step", profile(npm, std::nullopt, 3000, true), DevServerPhase::install, std::nullopt,
         DevServerFailure::SpawnFailed{"This project has no install step"}},
        {"not executable inside the project", profile(ProjectCommand("node_modules/.bin/vite", {"{port}"}), npm, 3000, true),
         DevServerPhase::serve, std::nullopt, DevServerFailure::ToolMissing{"node_modules/.bin/vite"}},
        {"missing inside the project", profile(ProjectCommand(".venv/bin/python", {}), npm, 3000, false),
         DevServerPhase::serve, 1, DevServerFailure::ToolMissing{".venv/bin/python"}},
        {"not on the path", profile(ProjectCommand("pnpm", {"dev"}), npm, 3000, true), DevServerPhase::serve,
         std::nullopt, DevServerFailure::ToolMissing{"pnpm"}},
        {"a folder is no tool", profile(ProjectCommand("folder-tool", {}), npm, 3000, false), DevServerPhase::serve,
         1, DevServerFailure::ToolMissing{"folder-tool"}},
        {"no free port", profile(npm, npm, 3000, true), DevServerPhase::serve, std::nullopt,
         DevServerFailure::PortUnavailable{}},
    };
    for (const auto& c : cases) {
        const FixedPortFinder finder(c.port);
        const auto result = DevServerLaunch::make(c.profile, f.project.path(), c.phase, f.path, finder, f.base);
        const auto* failure = std::get_if<DevServerFailure>(&result);
        // Must be an ASSERT, as the next line dereferences the pointer.
        ASSERT_NE(failure, nullptr) << c.name;
        EXPECT_EQ(*failure, c.expected) << c.name << ": " << failure->what();
    }
}

TEST(DevServerLaunchTest, AbsoluteLookingPathStaysInsideTheProject) {
    Fixture f;
    const FixedPortFinder finder(std::nullopt);
    // "/bin/sh" holds a "/", so it is taken inside the project, where there is none.
    const auto result = DevServerLaunch::make(profile(ProjectCommand("/bin/sh", {}), std::nullopt, 1, false),
                                              f.project.path(), DevServerPhase::serve, f.path, finder, f.base);
    ASSERT_TRUE(std::holds_alternative<DevServerFailure>(result));
    EXPECT_EQ(std::get<DevServerFailure>(result), DevServerFailure(DevServerFailure::ToolMissing{"/bin/sh"}));
}

TEST(DevServerLaunchTest, DisplayCommandFromTheArgumentVector) {
    // Without a display text the constructor takes the last path component of the first argument
    // and joins the rest with spaces, unquoted: "b c" reads like two arguments. A trailing slash
    // is ignored, and an empty vector gives an empty text.
    const struct {
        std::vector<std::string> argv;
        const char* display;
    } cases[] = {{{"/usr/local/bin/node", "server.js"}, "node server.js"},
                 {{"/usr/bin/env"}, "env"},
                 {{}, ""},
                 {{"/opt/tool/", "a", "b c"}, "tool a b c"}};
    for (const auto& c : cases) {
        EXPECT_EQ(DevServerLaunch(DevServerPhase::serve, c.argv, "/p", {}).displayCommand, c.display);
    }
    const DevServerLaunch told(DevServerPhase::install, {"/x"}, "/p", {}, "shown", 1, 2);
    EXPECT_EQ(told.displayCommand, "shown");
    EXPECT_EQ(told.explicitPort, 1);
    EXPECT_EQ(told.expectedPort, 2);
    // The constructor keeps the default timeout even for an install; the infinite one seen above
    // comes from make.
    EXPECT_EQ(told.addressTimeout, 60);
}

}  // namespace
}  // namespace orvek::project
