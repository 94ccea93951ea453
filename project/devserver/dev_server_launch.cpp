/*
 * Turns a project profile into a launch that can be run, or into the first failure met on the way.
 * make picks the command for the phase, resolves its executable, obtains a port if the command is
 * to be told one, and only then builds the arguments, since they may depend on that port. The
 * constructor stores the parts and derives a display text when none is given.
 */
#include "project/devserver/dev_server_launch.hpp"

#include <climits>
#include <limits>

#include "platform/executable_file.hpp"
#include "project/devserver/dev_server_environment.hpp"
#include "project/devserver/shell_path.hpp"

namespace orvek::project {

namespace {

// Handed to the port finder when the command is told its port but the profile names no default.
constexpr std::int64_t portWhenNoDefault = 8000;

// Trailing slashes are dropped first, so /usr/bin/node/ gives node; a lone "/" stays as it is and
// an empty path gives an empty text.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path == "/") return "/";
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Words are joined without quoting, so the result is for display only: an argument that holds a
// space looks like two.
std::string joinedWithSpaces(std::string first, const std::vector<std::string>& rest) {
    for (const std::string& word : rest) {
        first += ' ';
        first += word;
    }
    return first;
}

// The executable named in the profile: a path inside the project when it holds a "/", else a tool looked
// up in `path`.
std::optional<std::string> resolveExecutable(const std::string& name, const std::filesystem::path& folder,
                                             const std::vector<std::string>& path) {
    if (name.find('/') == std::string::npos) return ShellPath::which(name, path);
    // Appended as a component, as in the folder's own URL: a leading "/" does not leave the folder.
    std::string relative = name;
    while (relative.starts_with('/')) relative.erase(0, 1);
    // The slashes had to go because operator/ lets an absolute right side replace the left: /app
    // with /bin/tool would give /bin/tool, not /app/bin/tool.
    std::string inside = (folder / relative).string();
    if (!platform::isExecutableFile(inside)) return std::nullopt;
    return inside;
}

}  // namespace

DevServerLaunch::DevServerLaunch(DevServerPhase phase_, std::vector<std::string> argv_,
                                 std::filesystem::path directory_, std::map<std::string, std::string> environment_,
                                 std::optional<std::string> displayCommand_, std::optional<std::int64_t> explicitPort_,
                                 std::optional<std::int64_t> expectedPort_)
    : phase(phase_),
      argv(std::move(argv_)),
      directory(std::move(directory_)),
      environment(std::move(environment_)),
      explicitPort(explicitPort_),
      expectedPort(expectedPort_) {
    // Reads the member argv, as the parameter argv_ has been moved from by now. A text that is
    // given but empty is kept; only an absent one is derived, so {"/usr/bin/node", "server.js"}
    // shows as node server.js.
    if (displayCommand_) {
        displayCommand = std::move(*displayCommand_);
    } else if (argv.empty()) {
        displayCommand = "";
    } else {
        displayCommand = joinedWithSpaces(lastPathComponent(argv.front()),
                                          std::vector<std::string>(argv.begin() + 1, argv.end()));
    }
}

std::variant<DevServerLaunch, DevServerFailure> DevServerLaunch::make(
    const ProjectProfile& profile, const std::filesystem::path& folder, DevServerPhase phase,
    const std::vector<std::string>& path, const PortFinding& portFinder,
    const std::map<std::string, std::string>& baseEnvironment) {
    const bool serve = phase == DevServerPhase::serve;
    const std::optional<ProjectCommand>& command = serve ? profile.command : profile.installCommand;
    if (!command) {
        return DevServerFailure(DevServerFailure::SpawnFailed{
            serve ? "This project has no dev command" : "This project has no install step"});
    }

    const std::string& name = command->executable;
    const std::optional<std::string> executable = resolveExecutable(name, folder, path);
    // Checked before any port is sought, so a missing tool is reported even when no port is free.
    if (!executable) return DevServerFailure(DevServerFailure::ToolMissing{name});

    std::optional<std::int64_t> explicitPort;
    if (serve && profile.passesPort) {
        // A preferred port that is no int at all is no port either: the finder then lets the system choose.
        const std::int64_t preferred = profile.defaultPort.value_or(portWhenNoDefault);
        // 3000000000 is above INT_MAX (2147483647) and becomes -1, while 70000 fits an int and
        // reaches the finder unchanged.
        const int asked = (preferred >= INT_MIN && preferred <= INT_MAX) ? int(preferred) : -1;
        const std::optional<int> port = portFinder.freePort(asked);
        if (!port) return DevServerFailure(DevServerFailure::PortUnavailable{});
        explicitPort = *port;
    }
    std::vector<std::string> arguments = command->argumentsWith(explicitPort);

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(*executable);
    // Copied, not moved: the display text below still reads the arguments.
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    std::optional<std::int64_t> expectedPort;
    // At most one of the two ports is set. The runner probes an explicit port without the initial
    // delay that it applies to an expected one.
    if (serve && !profile.passesPort) expectedPort = profile.defaultPort;

    // The display text uses the name as the profile writes it, so scripts/dev.sh stays whole where
    // the constructor's own text would show dev.sh.
    DevServerLaunch launch(phase, std::move(argv), folder, DevServerEnvironment::make(baseEnvironment, path),
                           joinedWithSpaces(name, arguments), explicitPort, expectedPort);
    // An install step has no address to wait for, and no elapsed time reaches infinity.
    if (!serve) launch.addressTimeout = std::numeric_limits<double>::infinity();
    return launch;
}

}  // namespace orvek::project
