/*
 * Tries the possible stacks in a fixed order and returns at the first that fits: Node script,
 * manage.py, ASGI application, index.html. Files answers the questions about the folder, and the
 * helpers turn its answers into a ProjectProfile together with the reasons shown to people. Each
 * stack that does not fit leaves one reason behind, and these are returned as None when nothing
 * fits. A package.json or Python manifest that exists but cannot be used ends the search as
 * Unreadable, so a later stack does not hide the problem.
 */
#include "project/detect/project_detector.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_reading.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "project/detect/package_json.hpp"

namespace orvek::project {

namespace {

using Kind = ProjectProfile::Kind;
using PackageManager = ProjectProfile::PackageManager;
namespace fs = std::filesystem;

// The folder under inspection. A file "exists" when its path, followed through links, names something that
// is not a directory.
class Files {
   public:
    // A sentence for people that starts with the file name; detect() and asgiApp() pass it on in
    // Unreadable.
    struct ReadFailure {
        std::string message;
    };

    explicit Files(fs::path root) : root_(std::move(root)) {}

    bool exists(std::string_view name) const {
        std::error_code error;
        const fs::file_status status = fs::status(root_ / name, error);
        // A missing file, a dangling link and a failed status query all answer false. A FIFO or
        // device answers true here, and it is read() that turns it away.
        return !error && fs::exists(status) && !fs::is_directory(status);
    }
    // Anything at the path, a directory included (links followed).
    bool existsAnything(std::string_view name) const {
        std::error_code error;
        return fs::exists(fs::status(root_ / name, error));
    }
    bool isDirectory(std::string_view name) const {
        std::error_code error;
        return fs::is_directory(fs::status(root_ / name, error));
    }

    // A file that opened but whose read failed counts as an empty file; one that cannot be opened (a FIFO or
    // a device among them, which is never waited on) "could not be read".
    std::variant<std::string, ReadFailure> read(std::string_view name, std::size_t limit) const {
        auto bytes = platform::readRegularFile((root_ / name).string(), limit);
        if (auto* data = std::get_if<std::string>(&bytes)) return std::move(*data);
        switch (std::get<platform::FileReadFailure>(bytes)) {
            case platform::FileReadFailure::tooLarge:
                // Whole KB, since both limits in use are multiples of 1024: 1048576 prints as
                // "1024 KB" and 65536 as "64 KB".
                return ReadFailure{std::string(name) + " is larger than " + std::to_string(limit / 1024) + " KB"};
            case platform::FileReadFailure::cannotRead:
                return std::string();
            case platform::FileReadFailure::cannotOpen:
                // Leaves the switch for the final return, which also gives the function a result
                // on the path after it.
                break;
        }
        return ReadFailure{std::string(name) + " could not be read"};
    }

   private:
    fs::path root_;
};

struct Lockfile {
    std::string_view name;
    PackageManager manager;
};

// The order is the precedence: packageManager() takes the manager of the first entry that exists.
// With yarn.lock and package-lock.json both present, yarn is chosen.
constexpr std::array<Lockfile, 5> lockfiles = {{
    {"bun.lock", PackageManager::bun},
    {"bun.lockb", PackageManager::bun},
    {"pnpm-lock.yaml", PackageManager::pnpm},
    {"yarn.lock", PackageManager::yarn},
    {"package-lock.json", PackageManager::npm},
}};

// Any one of these files marks a project that depends on @remix-run/dev as Vite based, which
// changes its default port.
constexpr std::array<std::string_view, 5> viteConfigs = {"vite.config.js", "vite.config.ts", "vite.config.mjs",
                                                          "vite.config.mts", "vite.config.cjs"};

// Searched in this order; the first one that names a framework is the one quoted in the reasons.
constexpr std::array<std::string_view, 2> pythonManifests = {"pyproject.toml", "requirements.txt"};

struct Candidate {
    std::string_view file;
    std::string_view module;
};

// Searched in this order, and the first file with a matching assignment wins. `module` is the path
// in Python's dotted import form, as Uvicorn expects it before the colon.
constexpr std::array<Candidate, 4> appCandidates = {{
    {"main.py", "main"},
    {"app.py", "app"},
    {"app/main.py", "app.main"},
    {"src/main.py", "src.main"},
}};

const platform::Regex& frameworkPattern() {
    // Matches in any letter case but not inside a longer name: "FastAPI>=0.1" counts, "my-fastapi"
    // and "fastapi_users" do not. A hyphen is refused before the name but allowed after it, so
    // "fastapi-utils" counts too. The static is built once, on first use, and C++ makes that
    // initialisation thread-safe.
    static const platform::Regex pattern("(?i)(?<![A-Za-z0-9_-])(fastapi|starlette|uvicorn)(?![A-Za-z0-9_])");
    return pattern;
}

const platform::Regex& appPattern() {
    // With multiline, ^ matches at each line start, so an indented assignment is passed over. "api
    // = FastAPI(" gives group 1 "api" and group 2 "FastAPI"; "api = fastapi.FastAPI(" does not
    // match. asgiApp() relies on these two group numbers.
    static const platform::Regex pattern("^(\\w+)\\s*=\\s*(FastAPI|Starlette)\\(", platform::RegexOptions{
                                                                                        .multiline = true});
    return pattern;
}

// "a", "a and b", "a, b and c".
std::string list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// The command line split at white space, line breaks and each of ";&|()", empty pieces dropped.
std::set<std::string> scriptWords(std::string_view commandLine) {
    // Callers compare whole pieces, so "vitest" is not taken for "vite". "tsc&&vite --host" gives
    // "tsc", "vite" and "--host".
    std::set<std::string> words;
    // Decoding first lets white space of several bytes be recognised as one character.
    const std::u32string scalars = platform::decodeUTF8(commandLine);
    std::u32string word;
    auto flush = [&] {
        if (!word.empty()) words.insert(platform::encodeUTF8(word));
        // Clearing also makes a run of separators such as "&&" harmless: the second flush finds an
        // empty word.
        word.clear();
    };
    for (char32_t scalar : scalars) {
        if (platform::isUnicodeWhitespace(scalar) || std::u32string_view(U";&|()").find(scalar) != std::u32string_view::npos) {
            flush();
        } else {
            word.push_back(scalar);
        }
    }
    // The last word has no separator behind it to trigger the flush.
    flush();
    return words;
}

// Picks the manager and the sentence that explains the choice. A recognised packageManager field
// beats the lockfiles, which are then merely mentioned; without it the first lockfile in table
// order decides, and npm is the fallback.
std::pair<PackageManager, std::string> packageManager(const PackageJSON& package, const Files& files) {
    std::vector<const Lockfile*> found;
    for (const Lockfile& lockfile : lockfiles)
        if (files.exists(lockfile.name)) found.push_back(&lockfile);
    std::vector<std::string> names;
    for (const Lockfile* lockfile : found) names.emplace_back(lockfile->name);

    if (package.packageManager) {
        std::string reason = "package.json sets packageManager to " + package.packageManagerField.value_or("");
        if (!found.empty()) reason += "; also found " + list(names);
        return {*package.packageManager, reason};
    }
    if (found.empty()) return {PackageManager::npm, "No lockfile; using npm"};
    if (found.size() == 1) return {found[0]->manager, names[0] + " found"};
    const PackageManager first = found[0]->manager;
    // For pnpm-lock.yaml and package-lock.json this reads "Found pnpm-lock.yaml and
    // package-lock.json; using pnpm". Two lockfiles of the same manager, bun.lock and bun.lockb,
    // also end up here.
    return {first, "Found " + list(names) + "; using " + std::string(rawValue(first))};
}

// Gives nothing when there is neither a dev nor a start script, and detect() then goes on to the
// Python checks. When both exist, dev wins and start is not looked at.
std::optional<ProjectProfile> nodeProfile(const PackageJSON& package, const Files& files) {
    std::string script;
    if (package.scripts.contains("dev")) {
        script = "dev";
    } else if (package.scripts.contains("start")) {
        script = "start";
    } else {
        return std::nullopt;
    }
    const std::set<std::string> words = scriptWords(package.scripts.at(script));
    const std::set<std::string>& dependencies = package.dependencies;
    auto inWords = [&](const char* word) { return words.contains(word); };
    auto dependsOn = [&](const char* name) { return dependencies.contains(name); };

    Kind kind;
    std::string frameworkReason;
    std::optional<std::int64_t> port;
    // The order of these tests matters. SvelteKit, Astro and Remix projects can list vite as a
    // dependency too, so vite is tested after them; earlier, it would claim those projects. A
    // framework counts when it is a dependency or a word of the chosen script.
    if (dependsOn("next") || inWords("next")) {
        kind = Kind::next, frameworkReason = "Uses Next.js", port = 3000;
    } else if (dependsOn("@remix-run/dev") || dependsOn("@react-router/dev") || inWords("remix") ||
               inWords("react-router")) {
        kind = Kind::remix, frameworkReason = "Uses Remix";
        // React Router's tooling runs on Vite, hence 5173 at once. For @remix-run/dev a Vite
        // config file decides between 5173 and 3000, and a project recognised by its script alone
        // gets 3000.
        if (dependsOn("@react-router/dev")) {
            port = 5173;
        } else if (dependsOn("@remix-run/dev")) {
            bool vite = false;
            for (std::string_view config : viteConfigs) {
                if (files.exists(config)) {
                    vite = true;
                    break;
                }
            }
            port = vite ? 5173 : 3000;
        } else {
            port = 3000;
        }
    } else if (dependsOn("@sveltejs/kit") || inWords("svelte-kit")) {
        kind = Kind::sveltekit, frameworkReason = "Uses SvelteKit", port = 5173;
    } else if (dependsOn("astro") || inWords("astro")) {
        kind = Kind::astro, frameworkReason = "Uses Astro", port = 4321;
    } else if (dependsOn("vite") || inWords("vite")) {
        kind = Kind::vite, frameworkReason = "Uses Vite", port = 5173;
    } else {
        // `port` stays empty here, as the script gives no hint of a usual one.
        kind = Kind::otherNode, frameworkReason = "No known framework; runs the " + script + " script";
    }

    auto [manager, managerReason] = packageManager(package, files);
    // Yarn's Plug'n'Play mode installs without node_modules and leaves .pnp.cjs instead, so either
    // one counts as installed.
    const bool needsInstall = !files.isDirectory("node_modules") && !files.exists(".pnp.cjs");
    const std::string tool(rawValue(manager));

    std::vector<std::string> reasons{managerReason, "package.json has a " + script + " script", frameworkReason};
    if (needsInstall) reasons.emplace_back("node_modules is missing");
    // Gives for example "pnpm run dev" and "pnpm install". The false is passesPort: these
    // arguments hold no placeholder.
    return ProjectProfile(kind, manager, script, ProjectCommand(tool, {"run", script}),
                          ProjectCommand(tool, {"install"}), needsInstall, port, false, std::move(reasons));
}

// How to start Python: `leadingArguments` go between the executable and the script's own
// arguments, and `note` becomes the last reason.
struct PythonCommand {
    std::string executable;
    std::vector<std::string> leadingArguments;
    std::string note;
};

PythonCommand pythonCommand(const Files& files) {
    // An environment inside the project beats uv.lock, and .venv beats venv. The path stays
    // relative, and its "/" keeps requiredTool() from reporting a tool to install.
    for (std::string_view path : {".venv/bin/python", "venv/bin/python"}) {
        if (files.existsAnything(path)) return {std::string(path), {}, "Uses " + std::string(path)};
    }
    if (files.exists("uv.lock")) return {"uv", {"run", "python"}, "uv.lock found; using uv run python"};
    return {"python3", {}, "No virtual environment; using python3"};
}

struct ASGIApp {
    std::string manifest;
    std::string framework;
    std::string file;
    std::string module;
    std::string variable;
};

// Distinct from Unreadable: after NotFound, detect() still tries index.html.
struct NotFound {};

using ASGISearch = std::variant<ASGIApp, ProjectDetection::Unreadable, NotFound>;

// Works in two stages: a manifest must name a framework before any source is opened, then the
// candidates are searched for the application object. Either stage coming up empty gives NotFound.
ASGISearch asgiApp(const Files& files) {
    std::optional<std::string_view> chosen;
    for (std::string_view manifest : pythonManifests) {
        if (!files.exists(manifest)) continue;
        auto bytes = files.read(manifest, ProjectDetector::maxManifestBytes);
        // Stops at once, even if requirements.txt would have matched after an unreadable
        // pyproject.toml.
        if (auto* failure = std::get_if<Files::ReadFailure>(&bytes))
            return ProjectDetection::Unreadable{std::string(manifest), failure->message};
        // An engine failure on a bounded manifest counts as no match.
        if (frameworkPattern().search(platform::repairUTF8(std::get<std::string>(bytes))).value_or(false)) {
            chosen = manifest;
            break;
        }
    }
    if (!chosen) return NotFound{};

    for (const Candidate& candidate : appCandidates) {
        if (!files.exists(candidate.file)) continue;
        auto bytes = files.read(candidate.file, ProjectDetector::maxSourceBytes);
        // Unlike a manifest, a source that is too large or cannot be opened is passed over, and
        // the next candidate gets its turn.
        if (std::holds_alternative<Files::ReadFailure>(bytes)) continue;
        const std::string text = platform::repairUTF8(std::get<std::string>(bytes));
        platform::RegexMatcher matcher(appPattern(), text);
        if (!matcher.find()) continue;
        // The framework name comes from the constructor in the source, not from the manifest,
        // which may name just uvicorn.
        return ASGIApp{std::string(*chosen), std::string(matcher.group(2)), std::string(candidate.file),
                       std::string(candidate.module), std::string(matcher.group(1))};
    }
    return NotFound{};
}

// With uv, {"manage.py", "runserver"} becomes "uv run python manage.py runserver". Both Python
// stacks share port 8000 as the default and take the chosen port through the placeholder in their
// arguments.
ProjectProfile pythonProfile(Kind kind, const PythonCommand& python, std::vector<std::string> scriptArguments,
                             std::vector<std::string> reasons) {
    std::vector<std::string> arguments = python.leadingArguments;
    arguments.insert(arguments.end(), scriptArguments.begin(), scriptArguments.end());
    reasons.push_back(python.note);
    return ProjectProfile(kind, std::nullopt, std::nullopt, ProjectCommand(python.executable, std::move(arguments)),
                          std::nullopt, false, 8000, true, std::move(reasons));
}

}  // namespace

ProjectDetection ProjectDetector::detect(const std::filesystem::path& folder) {
    const Files files(folder);
    std::vector<std::string> reasons;

    if (files.exists("package.json")) {
        auto bytes = files.read("package.json", maxManifestBytes);
        // A package.json that is too large or cannot be opened ends detection here rather than
        // falling through to the Python checks.
        if (auto* failure = std::get_if<Files::ReadFailure>(&bytes))
            return ProjectDetection::Unreadable{"package.json", failure->message};
        try {
            // A failed read arrives as an empty string, which is not valid JSON, so it is reported
            // through the Malformed handler.
            const PackageJSON package(std::get<std::string>(bytes));
            if (std::optional<ProjectProfile> profile = nodeProfile(package, files)) return std::move(*profile);
        } catch (const PackageJSON::Malformed& malformed) {
            return ProjectDetection::Unreadable{"package.json", malformed.message};
        }
        reasons.emplace_back("package.json has no dev or start script");
    } else {
        reasons.emplace_back("No package.json with a dev or start script");
    }

    // The file's presence is enough; its content is not read. Testing it before asgiApp() makes a
    // Django project that also names uvicorn in a manifest run through manage.py.
    if (files.exists("manage.py")) {
        return pythonProfile(Kind::django, pythonCommand(files), {"manage.py", "runserver", "127.0.0.1:{port}"},
                             {"manage.py found"});
    }
    reasons.emplace_back("No manage.py");

    ASGISearch search = asgiApp(files);
    if (auto* app = std::get_if<ASGIApp>(&search)) {
        // For app/main.py with "api = FastAPI()" the target argument is "app.main:api".
        return pythonProfile(Kind::uvicorn, pythonCommand(files),
                             {"-m", "uvicorn", app->module + ":" + app->variable, "--host", "127.0.0.1", "--port",
                              "{port}", "--reload"},
                             {app->manifest + " names " + app->framework,
                              app->file + " defines " + app->variable + " = " + app->framework + "()"});
    }
    if (auto* unreadable = std::get_if<ProjectDetection::Unreadable>(&search)) return std::move(*unreadable);
    reasons.emplace_back("No FastAPI or Starlette app");

    if (files.exists("index.html")) {
        // No command is stored because no program is started; passesPort is still true, as the
        // port is chosen for the folder.
        return ProjectProfile(Kind::staticSite, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 4800,
                              true, {"index.html found; orvek serves the folder itself"});
    }
    reasons.emplace_back("No index.html");
    return ProjectDetection::None{std::move(reasons)};
}

}  // namespace orvek::project
