#pragma once
// Everything needed to run one install step or dev server: the argument vector with an absolute
// executable, the folder, the complete environment, a one-line text for people, the port the command was
// told or is expected to use, and the runner's time limits. `make` plans one from a project profile.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "project/detect/project_profile.hpp"
#include "project/devserver/dev_server_failure.hpp"
#include "project/devserver/dev_server_phase.hpp"
#include "project/devserver/port_probe.hpp"

namespace orvek::project {

struct DevServerLaunch {
    DevServerPhase phase;
    std::vector<std::string> argv;  // argv[0] is an absolute path to the executable
    std::filesystem::path directory;
    std::map<std::string, std::string> environment;  // the child's whole environment; nothing is inherited
    std::string displayCommand;                      // the command as log messages show it
    std::optional<std::int64_t> explicitPort;        // the port the command was told through its arguments
    std::optional<std::int64_t> expectedPort;        // the port this kind of project uses when not told one
    double addressTimeout = 60;          // seconds without a confirmed address before the state is noAddress
    double stopGrace = 3;                // seconds from SIGTERM to SIGKILL in a requested stop
    double expectedPortProbeDelay = 8;   // seconds after the start before expectedPort is probed
    double exitCleanupGrace = 2;         // seconds from SIGTERM to SIGKILL for leftovers of an ended leader

    // Without a display command: the last path component of argv[0] (empty without argv) followed by the
    // other arguments, joined with single spaces. The time limits take their defaults.
    DevServerLaunch(DevServerPhase phase, std::vector<std::string> argv, std::filesystem::path directory,
                    std::map<std::string, std::string> environment, std::optional<std::string> displayCommand = {},
                    std::optional<std::int64_t> explicitPort = {}, std::optional<std::int64_t> expectedPort = {});

    // Plans the profile's dev command (serve) or install step in `folder`. `path` is both where the
    // executable is looked for and the child's PATH (as ShellPath::resolve gives it); the pass-through
    // variables come from `baseEnvironment`. Fails with the first problem met, in this order:
    // SpawnFailed("This project has no dev command" / "This project has no install step"),
    // ToolMissing(the executable as written in the profile), PortUnavailable. Starts nothing; touches the
    // file system only to test executables.
    static std::variant<DevServerLaunch, DevServerFailure> make(const ProjectProfile& profile,
                                                                const std::filesystem::path& folder,
                                                                DevServerPhase phase,
                                                                const std::vector<std::string>& path,
                                                                const PortFinding& portFinder,
                                                                const std::map<std::string, std::string>& baseEnvironment);

    bool operator==(const DevServerLaunch&) const = default;
};

}  // namespace orvek::project
