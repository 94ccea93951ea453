/*
 * Writes small project folders to disk, runs the real detector on them and compares the verdict: a
 * profile, an unreadable manifest, or nothing found. Each case maps relative names to contents;
 * Folder creates them below a temporary directory and passes that path to the detector. Together
 * the cases pin the order of the stages: package.json with a dev or start script, then manage.py,
 * then a FastAPI or Starlette app, then index.html. Reasons are compared as exact texts in their
 * order, so a change of wording or position in the detector has to be made here as well.
 */
#include "project/detect/project_detector.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

using Kind = ProjectProfile::Kind;
using PackageManager = ProjectProfile::PackageManager;
namespace fs = std::filesystem;

// A folder holding the given files (relative names, parents made as needed); a name ending in "/" is an
// empty folder.
class Folder {
   public:
    // Because missing parents are created for each entry, the map's sorted order does not matter:
    // "app/main.py" can be listed without an entry for "app/".
    explicit Folder(const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) add(name, content);
    }
    // For a name ending in "/" the content is ignored. For a file, the stream is a temporary that
    // closes at the end of its statement, so the bytes are on disk before detection can run;
    // binary mode writes test bytes such as \xFF unchanged.
    void add(const std::string& name, const std::string& content = "") {
        const fs::path path = dir_ / name;
        if (name.ends_with("/")) {
            fs::create_directories(path);
            return;
        }
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // Lets a test place entries that add() cannot make, such as a FIFO or a symbolic link.
    const fs::path& path() const { return dir_.path(); }
    ProjectDetection detect() const { return ProjectDetector::detect(dir_.path()); }

   private:
    testing::TempDir dir_{"orvek-detect"};
};

// The text is pasted into the JSON without escaping, so callers must pass it already escaped. For
// example, the C++ literal "echo\\nsvelte-kit dev" puts a backslash and an n into the file, which
// the JSON parser turns into a line break.
std::string scripts(const std::string& dev) { return R"({"scripts":{"dev":")" + dev + R"("}})"; }
// The default script "x" is a word that names no framework, so in those cases the dependency alone
// has to decide the kind.
std::string dependsOn(const std::string& name, const std::string& dev = "x") {
    return R"({"scripts":{"dev":")" + dev + R"("},"devDependencies":{")" + name + R"(":"1"}})";
}

// Compares every field at once and fixes the order of the reasons: package manager, script,
// framework, then the missing node_modules. Later tests rely on these positions when they look at
// the first, third or last reason.
TEST(ProjectDetectorTest, NextWithNoLockfileIsTheWholeProfile) {
    const Folder folder({{"package.json", scripts("next dev")}});
    EXPECT_EQ(folder.detect(),
              ProjectDetection(ProjectProfile(
                  Kind::next, PackageManager::npm, "dev", ProjectCommand("npm", {"run", "dev"}),
                  ProjectCommand("npm", {"install"}), true, 3000, false,
                  {"No lockfile; using npm", "package.json has a dev script", "Uses Next.js", "node_modules is missing"})));
}

// Covers how script words and dependency names are weighed against each other. The port belongs to
// the framework found and is not read from the script: "npx vite --port 3000" still yields 5173.
TEST(ProjectDetectorTest, FrameworkAndPortFromScriptWordsAndDependencies) {
    struct Case {
        // Label for failure messages, needed because several cases expect the same reason.
        const char* what;
        std::map<std::string, std::string> files;
        Kind kind;
        std::optional<std::int64_t> port;
        std::string frameworkReason;
    };
    // A slash does not split words, so "./node_modules/.bin/vite" stays one word and matches
    // nothing. For Remix the port depends on the evidence: the @remix-run/dev dependency gives
    // 5173 with a vite.config file and 3000 without one, or with a folder of that name. The word
    // "remix" alone stays at 3000 even beside vite.config.js, while the @react-router/dev
    // dependency gives 5173 with no config file.
    for (const Case& c : std::vector<Case>{
             {"vite as a word", {{"package.json", scripts("npx vite --port 3000")}}, Kind::vite, 5173, "Uses Vite"},
             {"vitest is not vite", {{"package.json", scripts("vitest run")}}, Kind::otherNode, std::nullopt,
              "No known framework; runs the dev script"},
             {"words split at ;&|()", {{"package.json", scripts("(cd web&&astro dev)|cat")}}, Kind::astro, 4321,
              "Uses Astro"},
             {"words split at line breaks", {{"package.json", scripts("echo\\nsvelte-kit dev")}}, Kind::sveltekit,
              5173, "Uses SvelteKit"},
             {"a word inside a path is not the word", {{"package.json", scripts("./node_modules/.bin/vite")}},
              Kind::otherNode, std::nullopt, "No known framework; runs the dev script"},
             {"vite dependency", {{"package.json", dependsOn("vite")}}, Kind::vite, 5173, "Uses Vite"},
             {"astro before vite", {{"package.json", dependsOn("astro", "vite")}}, Kind::astro, 4321, "Uses Astro"},
             {"sveltekit dependency", {{"package.json", dependsOn("@sveltejs/kit", "vite dev")}}, Kind::sveltekit,
              5173, "Uses SvelteKit"},
             {"next beats remix", {{"package.json", dependsOn("@remix-run/dev", "next dev")}}, Kind::next, 3000,
              "Uses Next.js"},
             {"remix with a vite config",
              {{"package.json", dependsOn("@remix-run/dev")}, {"vite.config.mts", ""}}, Kind::remix, 5173,
              "Uses Remix"},
             {"remix without a vite config", {{"package.json", dependsOn("@remix-run/dev")}}, Kind::remix, 3000,
              "Uses Remix"},
             {"remix with a folder named like a vite config",
              {{"package.json", dependsOn("@remix-run/dev")}, {"vite.config.ts/", ""}}, Kind::remix, 3000,
              "Uses Remix"},
             {"react-router dev", {{"package.json", dependsOn("@react-router/dev")}}, Kind::remix, 5173,
              "Uses Remix"},
             {"remix as a word only", {{"package.json", scripts("remix dev")}, {"vite.config.js", ""}}, Kind::remix,
              3000, "Uses Remix"},
             {"react-router as a word only", {{"package.json", scripts("react-router dev")}}, Kind::remix, 3000,
              "Uses Remix"},
             {"start script", {{"package.json", R"({"scripts":{"start":"node server.js"}})"}}, Kind::otherNode,
              std::nullopt, "No known framework; runs the start script"},
         }) {
        const Folder folder(c.files);
        const ProjectDetection detection = folder.detect();
        // profile() hands out a pointer, so the detection is kept in a named local for as long as
        // the pointer is used.
        const ProjectProfile* profile = detection.profile();
        // A fatal assertion, since the lines below dereference the pointer; a failure here also
        // skips the remaining cases.
        ASSERT_NE(profile, nullptr) << c.what;
        EXPECT_EQ(profile->kind, c.kind) << c.what;
        EXPECT_EQ(profile->defaultPort, c.port) << c.what;
        // Guards the access to index 2 below.
        ASSERT_GE(profile->reasons.size(), 3u) << c.what;
        EXPECT_EQ(profile->reasons[2], c.frameworkReason) << c.what;
        // Derives the expected script from the reason's ending: "No known framework; runs the
        // start script" gives "start", anything else "dev". A case with a known framework and just
        // a start script would therefore need its own field.
        const std::string script = c.frameworkReason.ends_with("start script") ? "start" : "dev";
        EXPECT_EQ(profile->scriptName, script) << c.what;
        // No case has a lockfile or a packageManager field, so npm is expected throughout. The
        // command names the script and does not repeat its content.
        EXPECT_EQ(profile->command, ProjectCommand("npm", {"run", script})) << c.what;
        EXPECT_FALSE(profile->passesPort);
    }
}

// A packageManager field naming a known tool wins over lockfiles, which are then merely listed
// after "also found". Without such a field the lockfiles decide.
TEST(ProjectDetectorTest, PackageManagerFromFieldAndLockfiles) {
    struct Case {
        std::string packageJSON;
        std::vector<std::string> lockfiles;
        PackageManager manager;
        std::string reason;
    };
    const std::string plain = scripts("vite");
    auto withField = [](const std::string& field) {
        return R"({"scripts":{"dev":"vite"},"packageManager":")" + field + R"("})";
    };
    // Rank among lockfiles is fixed and does not follow the order in which a case creates them:
    // package-lock.json, yarn.lock and bun.lock yield bun, and the reason lists them from the
    // winner down.
    for (const Case& c : std::vector<Case>{
             {plain, {}, PackageManager::npm, "No lockfile; using npm"},
             {plain, {"pnpm-lock.yaml"}, PackageManager::pnpm, "pnpm-lock.yaml found"},
             {plain, {"bun.lock"}, PackageManager::bun, "bun.lock found"},
             {plain, {"yarn.lock", "package-lock.json"}, PackageManager::yarn,
              "Found yarn.lock and package-lock.json; using yarn"},
             {plain, {"pnpm-lock.yaml", "bun.lockb"}, PackageManager::bun,
              "Found bun.lockb and pnpm-lock.yaml; using bun"},
             {plain, {"package-lock.json", "yarn.lock", "bun.lock"}, PackageManager::bun,
              "Found bun.lock, yarn.lock and package-lock.json; using bun"},
             {withField("pnpm@9.1.0"), {}, PackageManager::pnpm, "package.json sets packageManager to pnpm@9.1.0"},
             {withField("Yarn@4.1.0"), {"yarn.lock"}, PackageManager::yarn,
              "package.json sets packageManager to Yarn@4.1.0; also found yarn.lock"},
             {withField("pnpm@9.1.0"), {"yarn.lock", "package-lock.json"}, PackageManager::pnpm,
              "package.json sets packageManager to pnpm@9.1.0; also found yarn.lock and package-lock.json"},
             // Unicode spaces around the name do not hide it; the reason quotes the field as written.
             {withField("\\u00a0pnpm@9.0.0"), {"yarn.lock"}, PackageManager::pnpm,
              "package.json sets packageManager to \xC2\xA0pnpm@9.0.0; also found yarn.lock"},
             {withField("\\u3000bun\\u3000"), {}, PackageManager::bun,
              "package.json sets packageManager to \xE3\x80\x80" "bun\xE3\x80\x80"},
             // Fields naming no known tool are ignored; the lockfiles decide.
             {withField("deno@1.40"), {"yarn.lock"}, PackageManager::yarn, "yarn.lock found"},
             {withField("@pnpm@9"), {"yarn.lock"}, PackageManager::yarn, "yarn.lock found"},
         }) {
        Folder folder({{"package.json", c.packageJSON}});
        // The lockfiles are created empty, so their presence alone has to be enough.
        for (const std::string& lockfile : c.lockfiles) folder.add(lockfile);
        const ProjectDetection detection = folder.detect();
        ASSERT_NE(detection.profile(), nullptr) << c.reason;
        const ProjectProfile& profile = *detection.profile();
        EXPECT_EQ(profile.packageManager, c.manager) << c.reason;
        EXPECT_EQ(profile.reasons.front(), c.reason);
        // The manager's raw value doubles as the executable name, so pnpm must give "pnpm run dev"
        // and "pnpm install".
        const std::string tool(rawValue(c.manager));
        EXPECT_EQ(profile.command, ProjectCommand(tool, {"run", "dev"}));
        EXPECT_EQ(profile.installCommand, ProjectCommand(tool, {"install"}));
    }
    // A folder named like a lockfile is not one.
    Folder folder({{"package.json", plain}, {"yarn.lock/", ""}});
    EXPECT_EQ(folder.detect().profile()->reasons.front(), "No lockfile; using npm");
}

TEST(ProjectDetectorTest, InstalledDependencies) {
    struct Case {
        std::map<std::string, std::string> extra;
        bool needsInstall;
    };
    for (const Case& c : std::vector<Case>{
             {{}, true},
             {{{"node_modules/", ""}}, false},
             {{{"node_modules", "a file"}}, true},
             {{{".pnp.cjs", ""}}, false},
             {{{".pnp.cjs/", ""}}, true},
         }) {
        Folder folder(c.extra);
        folder.add("package.json", scripts("vite"));
        const ProjectDetection detection = folder.detect();
        const ProjectProfile& profile = *detection.profile();
        // The first case has no extra entry, so the label must not dereference begin() of an empty
        // map.
        EXPECT_EQ(profile.needsInstall, c.needsInstall) << (c.extra.empty() ? "" : c.extra.begin()->first);
        // Compares two booleans, so it fails both when the reason is absent although an install is
        // needed and when it is the last one although none is.
        EXPECT_EQ(profile.reasons.back() == "node_modules is missing", c.needsInstall);
    }
}

// A package.json that exists but cannot be used ends detection with an error and does not fall
// through to the next stack.
TEST(ProjectDetectorTest, UnreadablePackageJSONEndsDetection) {
    struct Case {
        std::string content;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"{not json", "package.json is not valid JSON"},
             {"", "package.json is not valid JSON"},
             {"[1]", "package.json is not a JSON object"},
             {"{\"x\":\"" + std::string(2 * 1024 * 1024, 'a') + "\"}", "package.json is larger than 1024 KB"},
         }) {
        // index.html and manage.py would each lead to a profile if detection went on, so a
        // fall-through would show up as a wrong result.
        const Folder folder({{"package.json", c.content}, {"index.html", "<p>"}, {"manage.py", ""}});
        EXPECT_EQ(folder.detect(), ProjectDetection(ProjectDetection::Unreadable{"package.json", c.message}));
    }
    // Exactly the limit is still read.
    const Folder atLimit({{"package.json", "{\"x\":\"" + std::string(ProjectDetector::maxManifestBytes - 8, 'a') + "\"}"},
                          {"index.html", ""}});
    // The wrapper around the letters takes 8 bytes, 6 before and 2 after, so the file is exactly
    // maxManifestBytes long. It parses but has no scripts, which lets detection go on to
    // index.html.
    EXPECT_EQ(atLimit.detect().profile()->kind, Kind::staticSite);
}

// Opening a FIFO for reading normally blocks until a writer opens it, so a detector that opened
// manifests without checking their type could hang here.
TEST(ProjectDetectorTest, FIFONamedLikeAManifestIsNeverWaitedOn) {
    for (const std::string name : {"package.json", "pyproject.toml"}) {
        Folder folder(std::map<std::string, std::string>{{"index.html", ""}});
        const fs::path fifo = folder.path() / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Detection runs on its own thread so that a fault shows as a failure rather than a hung suite.
        auto detection = std::async(std::launch::async, [&] { return folder.detect(); });
        // A time limit alone would not free the suite: get() and the destructor of a future from
        // std::async both block until the thread ends. The writer opened in this branch is what
        // releases a stuck reader.
        if (detection.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "detection waits on the FIFO " << name;
            std::ofstream(fifo) << "{}";  // lets a blocked open and read finish
        }
        // A FIFO is reported as unreadable, not as missing, so the index.html beside it is not
        // used. get() also ends the thread's use of folder, which it captured by reference, before
        // the folder is destroyed.
        EXPECT_EQ(detection.get(), ProjectDetection(ProjectDetection::Unreadable{name, name + " could not be read"}));
    }
}

// A file that opens but whose read fails counts as an empty file. /proc/self/mem opens as a regular file,
// and reading it from its start fails with EIO.
TEST(ProjectDetectorTest, AFileWhoseReadFailsCountsAsEmpty) {
    struct Case {
        std::string failing;
        std::map<std::string, std::string> files;
        std::optional<Kind> kind;  // none: package.json is unreadable as empty JSON
        std::vector<std::string> reasons;
    };
    const std::string staticReason = "index.html found; orvek serves the folder itself";
    const std::string fastAPIMain = "app = FastAPI()\n";
    // Empty text is an error for package.json, because it is not valid JSON, but harmless for the
    // Python manifests: they name no framework and detection moves on.
    for (const Case& c : std::vector<Case>{
             {"package.json", {{"index.html", ""}}, std::nullopt, {}},
             {"requirements.txt", {{"index.html", ""}}, Kind::staticSite, {staticReason}},
             {"pyproject.toml", {{"index.html", ""}}, Kind::staticSite, {staticReason}},
             // An empty first manifest names no framework, so the second one is read.
             {"pyproject.toml", {{"requirements.txt", "fastapi"}, {"main.py", fastAPIMain}}, Kind::uvicorn,
              {"requirements.txt names FastAPI", "main.py defines app = FastAPI()", "No virtual environment; using python3"}},
         }) {
        // Adds the failing file's name to every failure below, including checks that carry no
        // message of their own.
        SCOPED_TRACE(c.failing);
        Folder folder(c.files);
        fs::create_symlink("/proc/self/mem", folder.path() / c.failing);
        const ProjectDetection detection = folder.detect();
        if (!c.kind) {
            EXPECT_EQ(detection, ProjectDetection(ProjectDetection::Unreadable{"package.json", "package.json is not valid JSON"}));
            continue;
        }
        // Records the failure and continues instead of asserting, so the remaining cases still
        // run.
        if (detection.profile() == nullptr) {
            ADD_FAILURE() << "no profile";
            continue;
        }
        EXPECT_EQ(detection.profile()->kind, *c.kind);
        EXPECT_EQ(detection.profile()->reasons, c.reasons);
    }
}

// A package.json that parses but has neither a dev nor a start script is no error; "build" does
// not count as something to run.
TEST(ProjectDetectorTest, NoScriptGoesOnToPython) {
    const Folder folder({{"package.json", R"({"scripts":{"build":"vite build"}})"}, {"manage.py", ""}});
    const ProjectDetection detection = folder.detect();
    const ProjectProfile& profile = *detection.profile();
    EXPECT_EQ(profile.kind, Kind::django);
    // Node's reasons are not part of another stack's profile.
    EXPECT_EQ(profile.reasons, (std::vector<std::string>{"manage.py found", "No virtual environment; using python3"}));
}

// The interpreter is chosen in a fixed order: .venv/bin/python, venv/bin/python, uv.lock, then
// python3. The first case has the first three at once and must take .venv.
TEST(ProjectDetectorTest, DjangoWithEachInterpreter) {
    struct Case {
        std::map<std::string, std::string> files;
        ProjectCommand command;
        std::string note;
    };
    // The port stays a placeholder in the detected command; a number is filled in later through
    // argumentsWith().
    const std::vector<std::string> tail{"manage.py", "runserver", "127.0.0.1:{port}"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    for (const Case& c : std::vector<Case>{
             {{{".venv/bin/python", ""}, {"venv/bin/python", ""}, {"uv.lock", ""}},
              ProjectCommand(".venv/bin/python", tail), "Uses .venv/bin/python"},
             // Any entry at the interpreter's path counts, even a folder.
             {{{"venv/bin/python/", ""}, {"uv.lock", ""}}, ProjectCommand("venv/bin/python", tail),
              "Uses venv/bin/python"},
             {{{"uv.lock", ""}}, ProjectCommand("uv", with({"run", "python"})), "uv.lock found; using uv run python"},
             {{{"uv.lock/", ""}}, ProjectCommand("python3", tail), "No virtual environment; using python3"},
         }) {
        Folder folder(c.files);
        // manage.py is empty, so its name alone has to identify Django.
        folder.add("manage.py");
        EXPECT_EQ(folder.detect(), ProjectDetection(ProjectProfile(Kind::django, std::nullopt, std::nullopt, c.command,
                                                                   std::nullopt, false, 8000, true,
                                                                   {"manage.py found", c.note})))
            << c.note;
    }
}

// Two things are needed for an app: a manifest that names the framework, and a candidate source
// file with an unindented assignment such as app = FastAPI(). If either is missing, detection goes
// on to index.html and here ends with nothing found.
TEST(ProjectDetectorTest, ASGIApps) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::optional<std::vector<std::string>> reasons;  // none: no app found
        // Module and variable as uvicorn expects them: the path loses its .py and slashes become
        // dots, so api in app/main.py gives app.main:api.
        std::string target = "main:app";
    };
    const std::string fastAPIMain = "from fastapi import FastAPI\n\napp = FastAPI()\n";
    // Word edges are uneven: a hyphen may follow the name (fastapi-utils) but not precede it
    // (my-fastapi), and a digit or underscore after it spoils the match. Size is treated
    // differently too: the oversize main.py, 16 + 102400 bytes, is passed over for app.py, whereas
    // an oversize manifest that is reached ends detection. In the uvicorn-app case the oversize
    // requirements.txt is not reached, because pyproject.toml has already matched.
    for (const Case& c : std::vector<Case>{
             {"requirements and main.py",
              {{"requirements.txt", "fastapi==0.110\n"}, {"main.py", fastAPIMain}},
              std::vector<std::string>{"requirements.txt names FastAPI", "main.py defines app = FastAPI()"}},
             {"a hyphen after the word still names it",
              {{"requirements.txt", "fastapi-utils\n"}, {"main.py", fastAPIMain}},
              std::vector<std::string>{"requirements.txt names FastAPI", "main.py defines app = FastAPI()"}},
             {"any case names it", {{"pyproject.toml", "dependencies = [\"Uvicorn[standard]\"]"}, {"main.py", fastAPIMain}},
              std::vector<std::string>{"pyproject.toml names FastAPI", "main.py defines app = FastAPI()"}},
             {"fastapi2", {{"requirements.txt", "fastapi2\n"}, {"main.py", fastAPIMain}}, std::nullopt},
             {"my-fastapi", {{"requirements.txt", "my-fastapi\n"}, {"main.py", fastAPIMain}}, std::nullopt},
             {"fastapi_users", {{"requirements.txt", "fastapi_users\n"}, {"main.py", fastAPIMain}}, std::nullopt},
             {"an indented assignment",
              {{"requirements.txt", "fastapi"}, {"main.py", "def make():\n    app = FastAPI()\n"}}, std::nullopt},
             {"a lower-case class", {{"requirements.txt", "fastapi"}, {"main.py", "app = fastapi()\n"}}, std::nullopt},
             {"starlette in app/main.py with spacing",
              {{"requirements.txt", "starlette"}, {"app/main.py", "x = 1\napi=Starlette(routes=[])\n"}},
              std::vector<std::string>{"requirements.txt names Starlette", "app/main.py defines api = Starlette()"},
              "app.main:api"},
             {"first candidate with a match wins",
              {{"requirements.txt", "fastapi"}, {"main.py", "print(1)\n"}, {"app.py", "server = FastAPI()\n"},
               {"src/main.py", "app = FastAPI()\n"}},
              std::vector<std::string>{"requirements.txt names FastAPI", "app.py defines server = FastAPI()"},
              "app:server"},
             {"an oversize main.py is skipped",
              {{"requirements.txt", "fastapi"}, {"main.py", "app = FastAPI()\n" + std::string(100 * 1024, '#')},
               {"app.py", "app = FastAPI()\n"}},
              std::vector<std::string>{"requirements.txt names FastAPI", "app.py defines app = FastAPI()"}, "app:app"},
             {"the first matching manifest is the only one consulted",
              {{"pyproject.toml", "[project]\nname = \"uvicorn-app\""},
               {"requirements.txt", std::string(ProjectDetector::maxManifestBytes + 1, '#')},
               {"src/main.py", "app = FastAPI()\n"}},
              std::vector<std::string>{"pyproject.toml names FastAPI", "src/main.py defines app = FastAPI()"},
              "src.main:app"},
             {"a manifest that does not match passes to the next",
              {{"pyproject.toml", "[project]\nname = \"x\""}, {"requirements.txt", "starlette"},
               {"main.py", "app = Starlette()\n"}},
              std::vector<std::string>{"requirements.txt names Starlette", "main.py defines app = Starlette()"}},
             {"invalid UTF-8 is replaced, not refused",
              {{"requirements.txt", "\xFF fastapi"}, {"main.py", "\xC3 x\napp = FastAPI()\n"}},
              std::vector<std::string>{"requirements.txt names FastAPI", "main.py defines app = FastAPI()"}},
         }) {
        const Folder folder(c.files);
        const ProjectDetection detection = folder.detect();
        if (!c.reasons) {
            // One reason per stage, in the order the stages are tried.
            EXPECT_EQ(detection, ProjectDetection(ProjectDetection::None{
                                     {"No package.json with a dev or start script", "No manage.py",
                                      "No FastAPI or Starlette app", "No index.html"}}))
                << c.what;
            continue;
        }
        // The cases hold just the reasons that differ. None of them has a virtual environment or
        // uv.lock, so the python3 note is appended to a copy, in last place.
        std::vector<std::string> reasons = *c.reasons;
        reasons.emplace_back("No virtual environment; using python3");
        EXPECT_EQ(detection, ProjectDetection(ProjectProfile(
                                 Kind::uvicorn, std::nullopt, std::nullopt,
                                 ProjectCommand("python3", {"-m", "uvicorn", c.target, "--host", "127.0.0.1", "--port",
                                                            "{port}", "--reload"}),
                                 std::nullopt, false, 8000, true, reasons)))
            << c.what;
    }

    // The interpreter's own arguments come first.
    const Folder venv({{"requirements.txt", "fastapi"}, {"main.py", "app = FastAPI()"}, {"uv.lock", ""}});
    // With uv.lock the executable is uv, so run and python have to precede -m uvicorn for the
    // command to work.
    EXPECT_EQ(venv.detect().profile()->command->arguments,
              (std::vector<std::string>{"run", "python", "-m", "uvicorn", "main:app", "--host", "127.0.0.1", "--port",
                                        "{port}", "--reload"}));
}

// The limit is exceeded by one byte. The other files would give a uvicorn or static profile, so
// this also shows that detection stops at the oversize manifest.
TEST(ProjectDetectorTest, OversizeManifestEndsDetection) {
    const Folder folder({{"pyproject.toml", std::string(ProjectDetector::maxManifestBytes + 1, '#')},
                         {"requirements.txt", "fastapi"},
                         {"main.py", "app = FastAPI()"},
                         {"index.html", ""}});
    EXPECT_EQ(folder.detect(), ProjectDetection(ProjectDetection::Unreadable{"pyproject.toml",
                                                                             "pyproject.toml is larger than 1024 KB"}));
}

TEST(ProjectDetectorTest, StaticSiteAndNothing) {
    // Two string literals in bare braces also fit a constructor taking an iterator pair; naming
    // the map type keeps them a file name and its content.
    const Folder site(std::map<std::string, std::string>{{"index.html", "<h1>hi</h1>"}});
    EXPECT_EQ(site.detect(), ProjectDetection(ProjectProfile(Kind::staticSite, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, false, 4800, true,
                                                             {"index.html found; orvek serves the folder itself"})));
    const Folder folders({{"index.html/", ""}, {"package.json/", ""}, {"manage.py/", ""}});
    // Folders carrying the expected file names count as absent, so no stage reports an error for
    // them.
    EXPECT_EQ(folders.detect(),
              ProjectDetection(ProjectDetection::None{{"No package.json with a dev or start script", "No manage.py",
                                                       "No FastAPI or Starlette app", "No index.html"}}));
    // A path that does not exist gives the ordinary empty verdict with its four reasons, not an
    // exception.
    EXPECT_EQ(ProjectDetector::detect("/nonexistent/orvek-detect").as<ProjectDetection::None>()->reasons.size(), 4u);
}

}  // namespace
}  // namespace orvek::project
