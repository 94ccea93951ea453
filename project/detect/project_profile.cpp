/*
 * Maps kinds and package managers to their texts and back, and writes and reads profiles as JSON.
 * One table serves both directions for kinds, and package managers are looked up through
 * rawValue(), so encoding and decoding agree. Writing leaves out empty optional fields; reading
 * accepts their absence but throws ProfileDecodingError for a value it does not know. Both
 * directions hand nested commands to ProjectCommand.
 */
#include "project/detect/project_profile.hpp"

#include <utility>

#include "project/detect/json_decoding.hpp"

namespace orvek::project {

namespace {

using Kind = ProjectProfile::Kind;
using PackageManager = ProjectProfile::PackageManager;

struct KindRow {
    Kind kind;
    std::string_view raw;
    std::string_view display;
};

// Rows must stand in the order of the Kind enumerators, because row() uses the enumerator's number
// as the index: Kind::remix is 3 and finds the fourth row. A new kind needs its row at the same
// position. The raw texts are what written profiles contain, so changing one makes older JSON fail
// with "unknown kind".
constexpr KindRow kindRows[] = {
    {Kind::vite, "vite", "Vite"},
    {Kind::next, "next", "Next.js"},
    {Kind::astro, "astro", "Astro"},
    {Kind::remix, "remix", "Remix"},
    {Kind::sveltekit, "sveltekit", "SvelteKit"},
    {Kind::otherNode, "other-node", "Node"},
    {Kind::django, "django", "Django"},
    {Kind::uvicorn, "uvicorn", "Uvicorn"},
    {Kind::staticSite, "static", "Static site"},
};

const KindRow& row(Kind kind) { return kindRows[static_cast<std::size_t>(kind)]; }

// One member of the ordered object text: `"key":value`, with a comma before all but the first.
void appendMember(std::string& out, std::string_view key, const platform::Json& value) {
    // `out` starts as "{", so a size of 1 means that no member has been written yet. Keys go in
    // unescaped and must therefore contain no quotes, backslashes or control characters.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    // Replacing what cannot be encoded keeps this total; a profile holds only texts, integers and flags.
    out += platform::writeJSON(value, platform::Unencodable::replace).value_or("null");
}

}  // namespace

std::string_view rawValue(Kind kind) { return row(kind).raw; }
std::string_view displayName(Kind kind) { return row(kind).display; }
// Depends on the enum listing the Node kinds first and otherNode last among them; a new Node kind
// has to go before otherNode.
bool isNode(Kind kind) { return static_cast<int>(kind) <= static_cast<int>(Kind::otherNode); }

// These texts serve both as JSON values and as the program that nodeProfile() puts into its
// commands.
std::string_view rawValue(PackageManager manager) {
    switch (manager) {
        case PackageManager::bun: return "bun";
        case PackageManager::pnpm: return "pnpm";
        case PackageManager::yarn: return "yarn";
        case PackageManager::npm: return "npm";
    }
    // Reached just for a value outside the enum; the switch handles all four enumerators.
    return "npm";
}

std::optional<Kind> ProjectProfile::kindFromRaw(std::string_view raw) {
    for (const KindRow& r : kindRows)
        if (r.raw == raw) return r.kind;
    return std::nullopt;
}

std::optional<PackageManager> ProjectProfile::packageManagerFromRaw(std::string_view raw) {
    for (PackageManager manager : allPackageManagers)
        if (rawValue(manager) == raw) return manager;
    return std::nullopt;
}

ProjectProfile::ProjectProfile(Kind kind, std::optional<PackageManager> packageManager,
                               std::optional<std::string> scriptName, std::optional<ProjectCommand> command,
                               std::optional<ProjectCommand> installCommand, bool needsInstall,
                               std::optional<std::int64_t> defaultPort, bool passesPort,
                               std::vector<std::string> reasons)
    : kind(kind),
      packageManager(packageManager),
      scriptName(std::move(scriptName)),
      command(std::move(command)),
      installCommand(std::move(installCommand)),
      needsInstall(needsInstall),
      defaultPort(defaultPort),
      passesPort(passesPort),
      reasons(std::move(reasons)),
      kindDisplayName(project::displayName(kind)) {}

std::optional<std::string> ProjectProfile::requiredTool() const {
    // "npm" or "uv" is returned as it is, while ".venv/bin/python" gives nothing because of its
    // "/".
    if (!command || command->executable.find('/') != std::string::npos) return std::nullopt;
    return command->executable;
}

// The outer object is assembled by hand to fix its key order, which the calls below spell out.
std::string ProjectProfile::jsonText() const {
    std::string out = "{";
    appendMember(out, "kind", rawValue(kind));
    if (packageManager) appendMember(out, "packageManager", rawValue(*packageManager));
    if (scriptName) appendMember(out, "scriptName", *scriptName);
    if (command) appendMember(out, "command", command->toJSON());
    if (installCommand) appendMember(out, "installCommand", installCommand->toJSON());
    // Written even when false, since fromJSON() requires this member.
    appendMember(out, "needsInstall", needsInstall);
    if (defaultPort) appendMember(out, "defaultPort", *defaultPort);
    appendMember(out, "passesPort", passesPort);
    appendMember(out, "reasons", reasons);
    appendMember(out, "kindDisplayName", kindDisplayName);
    out += '}';
    return out;
}

// Checks and decodes the optional members first, then builds the profile, so a failure throws
// before any profile exists.
ProjectProfile ProjectProfile::fromJSON(const platform::Json& json) {
    using namespace json_decoding;
    if (!json.is_object()) throw ProfileDecodingError("a profile is not an object");

    const std::string kindText = stringValue(requiredMember(json, "kind"), "kind");
    std::optional<Kind> decodedKind = kindFromRaw(kindText);
    if (!decodedKind) throw ProfileDecodingError("unknown kind \"" + kindText + "\"");

    std::optional<PackageManager> manager;
    // An absent or null member leaves the field empty, but a text that names no known manager is
    // an error and is not treated as absent.
    if (const platform::Json* member = optionalMember(json, "packageManager")) {
        const std::string text = stringValue(*member, "packageManager");
        manager = packageManagerFromRaw(text);
        if (!manager) throw ProfileDecodingError("unknown package manager \"" + text + "\"");
    }
    std::optional<std::string> script;
    if (const platform::Json* member = optionalMember(json, "scriptName")) script = stringValue(*member, "scriptName");
    std::optional<ProjectCommand> serve;
    if (const platform::Json* member = optionalMember(json, "command")) serve = ProjectCommand::fromJSON(*member);
    std::optional<ProjectCommand> install;
    if (const platform::Json* member = optionalMember(json, "installCommand"))
        install = ProjectCommand::fromJSON(*member);
    std::optional<std::int64_t> port;
    if (const platform::Json* member = optionalMember(json, "defaultPort")) {
        port = platform::jsonInt64(*member);
        if (!port) throw ProfileDecodingError("\"defaultPort\" is not an integer");
    }

    // C++ leaves the order in which these arguments are evaluated open, so with several bad
    // members it is not fixed which one the error names.
    ProjectProfile profile(*decodedKind, manager, std::move(script), std::move(serve), std::move(install),
                           boolValue(requiredMember(json, "needsInstall"), "needsInstall"), port,
                           boolValue(requiredMember(json, "passesPort"), "passesPort"),
                           stringsValue(requiredMember(json, "reasons"), "reasons"));
    // Replaces the name the constructor derived from the kind, so a stored name that differs from
    // today's table survives.
    profile.kindDisplayName = stringValue(requiredMember(json, "kindDisplayName"), "kindDisplayName");
    return profile;
}

ProjectProfile ProjectProfile::fromJSONText(std::string_view text) {
    std::optional<platform::Json> json = platform::parseJSON(text);
    // Turns a parse failure into the same exception type as the other decoding errors, so callers
    // need one handler.
    if (!json) throw ProfileDecodingError("not JSON");
    return fromJSON(*json);
}

}  // namespace orvek::project
