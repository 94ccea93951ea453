#pragma once
// How to run one project folder in the Preview: its stack, package manager, serve and install commands,
// default port and the findings behind them. Pure data; nothing in it refers to the folder.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "project/detect/project_command.hpp"

namespace orvek::project {

struct ProjectProfile {
    enum class Kind { vite, next, astro, remix, sveltekit, otherNode, django, uvicorn, staticSite };

    // The raw value is also the name of the tool's executable.
    enum class PackageManager { bun, pnpm, yarn, npm };
    static constexpr std::array<PackageManager, 4> allPackageManagers = {PackageManager::bun, PackageManager::pnpm,
                                                                         PackageManager::yarn, PackageManager::npm};

    // Raw values are matched exactly ("Vite" is none).
    static std::optional<Kind> kindFromRaw(std::string_view raw);
    static std::optional<PackageManager> packageManagerFromRaw(std::string_view raw);

    Kind kind;
    std::optional<PackageManager> packageManager;  // Node kinds only
    std::optional<std::string> scriptName;         // the package.json script `command` runs; Node kinds only
    std::optional<ProjectCommand> command;         // absent for a static site
    std::optional<ProjectCommand> installCommand;  // Node kinds only
    bool needsInstall = false;                     // `installCommand` should run first
    std::optional<std::int64_t> defaultPort;       // absent for other Node projects
    // The system chooses the port and writes it into `command` through the placeholder (or serves a static
    // folder itself on a chosen port); false when the stack picks its own.
    bool passesPort = false;
    std::vector<std::string> reasons;  // findings in the order detection made them, for display
    std::string kindDisplayName;       // displayName(kind), kept so that JSON readers need not know the table

    // Sets `kindDisplayName` from `kind`.
    ProjectProfile(Kind kind, std::optional<PackageManager> packageManager, std::optional<std::string> scriptName,
                   std::optional<ProjectCommand> command, std::optional<ProjectCommand> installCommand,
                   bool needsInstall, std::optional<std::int64_t> defaultPort, bool passesPort,
                   std::vector<std::string> reasons);

    // The tool that must be installed for `command` to run: its executable when that contains no "/" (a name
    // looked up on the PATH); none without a command or for a path inside the project.
    std::optional<std::string> requiredTool() const;

    // The JSON object text with keys in the order kind, packageManager, scriptName, command, installCommand,
    // needsInstall, defaultPort, passesPort, reasons, kindDisplayName; absent optional fields are left out.
    // Nested commands use sorted keys. Never throws.
    std::string jsonText() const;
    // Optional members may be absent or null; the rest are required. `kindDisplayName` is taken as stored.
    // Throws ProfileDecodingError.
    static ProjectProfile fromJSON(const platform::Json& json);
    static ProjectProfile fromJSONText(std::string_view text);

    bool operator==(const ProjectProfile&) const = default;
};

std::string_view rawValue(ProjectProfile::Kind kind);
std::string_view displayName(ProjectProfile::Kind kind);  // "Vite", "Next.js", ..., "Static site"
bool isNode(ProjectProfile::Kind kind);                   // true for the six Node kinds
std::string_view rawValue(ProjectProfile::PackageManager manager);

}  // namespace orvek::project
