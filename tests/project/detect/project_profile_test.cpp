/*
 * Checks the values that detection hands on: commands with their port placeholder, profiles with
 * their JSON form, and the verdict that wraps a profile. Two sample profiles, one with every
 * optional field set and one with none, are shared by the tests for equality, required tool,
 * writing and reading back. The JSON tests compare exact text, so key order and escaping are part
 * of the expected format.
 */
#include "project/detect/project_profile.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "project/detect/project_detection.hpp"

namespace orvek::project {
namespace {

using Kind = ProjectProfile::Kind;
using PackageManager = ProjectProfile::PackageManager;

// Every optional field is set. The reasons mention npm although the manager is pnpm: they are
// plain texts, kept as given and not checked against the other fields.
ProjectProfile nextProfile() {
    return ProjectProfile(Kind::next, PackageManager::pnpm, "dev", ProjectCommand("pnpm", {"run", "dev"}),
                          ProjectCommand("pnpm", {"install"}), true, 3000, false,
                          {"No lockfile; using npm", "Uses Next.js"});
}

// Every optional field is empty, the port included, so the JSON tests can see each of those keys
// left out.
ProjectProfile staticProfile() {
    return ProjectProfile(Kind::staticSite, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                          std::nullopt, true, {"index.html found; orvek serves the folder itself"});
}

TEST(ProjectCommandTest, DisplayAndPortSubstitution) {
    EXPECT_EQ(ProjectCommand("npm", {"run", "dev"}).displayString, "npm run dev");
    EXPECT_EQ(ProjectCommand("python3", {}).displayString, "python3");

    const ProjectCommand django(".venv/bin/python", {"manage.py", "runserver", "127.0.0.1:{port}"});
    EXPECT_EQ(django.argumentsWith(8123), (std::vector<std::string>{"manage.py", "runserver", "127.0.0.1:8123"}));
    // Without a port the arguments come back unchanged, placeholder included, so a caller that
    // needs a runnable command has to supply one.
    EXPECT_EQ(django.argumentsWith(std::nullopt), django.arguments);
    EXPECT_EQ(django.displayString, ".venv/bin/python manage.py runserver 127.0.0.1:{port}");

    // Twice in one argument, beside other text, and a near miss that is left alone.
    const ProjectCommand twice("x", {"{port}-{port}", "--port={port}", "{por}", "{{port}}"});
    // Every occurrence of the exact text {port} is replaced and nothing around it is touched,
    // which is why {{port}} with port 5 keeps its outer braces and becomes {5}.
    EXPECT_EQ(twice.argumentsWith(5), (std::vector<std::string>{"5-5", "--port=5", "{por}", "{5}"}));
}

// The raw values are what profiles are stored as, so changing one would make existing texts
// undecodable. They can differ from the enumerator names: otherNode is "other-node" and staticSite
// is "static".
TEST(ProjectProfileTest, KindTableAndRawValues) {
    struct Case {
        Kind kind;
        const char* raw;
        const char* display;
        bool node;
    };
    for (const Case& c : std::vector<Case>{{Kind::vite, "vite", "Vite", true},
                                           {Kind::next, "next", "Next.js", true},
                                           {Kind::astro, "astro", "Astro", true},
                                           {Kind::remix, "remix", "Remix", true},
                                           {Kind::sveltekit, "sveltekit", "SvelteKit", true},
                                           {Kind::otherNode, "other-node", "Node", true},
                                           {Kind::django, "django", "Django", false},
                                           {Kind::uvicorn, "uvicorn", "Uvicorn", false},
                                           {Kind::staticSite, "static", "Static site", false}}) {
        EXPECT_EQ(rawValue(c.kind), c.raw);
        EXPECT_EQ(displayName(c.kind), c.display);
        EXPECT_EQ(isNode(c.kind), c.node) << c.raw;
        EXPECT_EQ(ProjectProfile::kindFromRaw(c.raw), c.kind);
    }
    // Matching is exact: another letter case, an enumerator name, an empty text or a trailing
    // space gives no kind.
    for (const char* raw : {"Vite", "otherNode", "staticSite", "", "vite "})
        EXPECT_EQ(ProjectProfile::kindFromRaw(raw), std::nullopt) << raw;
    EXPECT_EQ(ProjectProfile::packageManagerFromRaw("pnpm"), PackageManager::pnpm);
    EXPECT_EQ(ProjectProfile::packageManagerFromRaw("Yarn"), std::nullopt);
}

// A bare executable name such as pnpm is reported as a tool that must be present. A profile
// without a command needs none, and neither does one whose executable is a path inside the
// project, such as .venv/bin/python.
TEST(ProjectProfileTest, RequiredTool) {
    EXPECT_EQ(nextProfile().requiredTool(), "pnpm");
    EXPECT_EQ(staticProfile().requiredTool(), std::nullopt);
    ProjectProfile venv(Kind::django, std::nullopt, std::nullopt,
                        ProjectCommand(".venv/bin/python", {"manage.py"}), std::nullopt, false, 8000, true, {});
    EXPECT_EQ(venv.requiredTool(), std::nullopt);
}

TEST(ProjectProfileTest, EqualityIsFieldByField) {
    EXPECT_EQ(nextProfile(), nextProfile());
    ProjectProfile reordered = nextProfile();
    // The same reasons in another order make a different profile, because their order carries
    // meaning for the reader.
    std::swap(reordered.reasons[0], reordered.reasons[1]);
    EXPECT_NE(reordered, nextProfile());
    ProjectProfile other = nextProfile();
    other.defaultPort.reset();
    EXPECT_NE(other, nextProfile());
    // The constructor takes no display name; it is derived from the kind.
    EXPECT_EQ(nextProfile().kindDisplayName, "Next.js");
}

// Absent optional fields are left out rather than written as null. The profile's own keys follow a
// fixed order that is not alphabetical, with kindDisplayName last, while the keys inside a command
// are sorted.
TEST(ProjectProfileJSONTest, WritesKeysInTheirOrderAndLeavesAbsentOnesOut) {
    EXPECT_EQ(staticProfile().jsonText(),
              R"({"kind":"static","needsInstall":false,"passesPort":true,)"
              R"("reasons":["index.html found; orvek serves the folder itself"],"kindDisplayName":"Static site"})");
    EXPECT_EQ(nextProfile().jsonText(),
              R"({"kind":"next","packageManager":"pnpm","scriptName":"dev",)"
              R"("command":{"arguments":["run","dev"],"displayString":"pnpm run dev","executable":"pnpm"},)"
              R"("installCommand":{"arguments":["install"],"displayString":"pnpm install","executable":"pnpm"},)"
              R"("needsInstall":true,"defaultPort":3000,"passesPort":false,)"
              R"("reasons":["No lockfile; using npm","Uses Next.js"],"kindDisplayName":"Next.js"})");
    // Slashes inside texts are escaped, as everywhere the system writes JSON.
    ProjectProfile venv(Kind::django, std::nullopt, std::nullopt, ProjectCommand(".venv/bin/python", {}),
                        std::nullopt, false, 8000, true, {});
    EXPECT_NE(venv.jsonText().find(R"(".venv\/bin\/python")"), std::string::npos);
}

// The static profile shows that keys left out on writing are read back as empty fields.
TEST(ProjectProfileJSONTest, RoundTrips) {
    for (const ProjectProfile& profile : {nextProfile(), staticProfile()})
        EXPECT_EQ(ProjectProfile::fromJSONText(profile.jsonText()), profile) << profile.jsonText();
}

// An explicit null reads the same as a missing key for the optional fields, and an unknown key is
// ignored.
TEST(ProjectProfileJSONTest, DecodesStoredTextsAndNulls) {
    const ProjectProfile profile = ProjectProfile::fromJSONText(
        R"({"kind":"other-node","packageManager":null,"scriptName":null,"command":null,"installCommand":null,)"
        R"("defaultPort":null,"needsInstall":false,"passesPort":false,"reasons":[],"kindDisplayName":"Custom",)"
        R"("unknown":1})");
    EXPECT_EQ(profile.kind, Kind::otherNode);
    EXPECT_EQ(profile.kindDisplayName, "Custom");  // as stored, not from the kind
    EXPECT_EQ(profile.packageManager, std::nullopt);
    EXPECT_EQ(profile.command, std::nullopt);
    EXPECT_EQ(profile.defaultPort, std::nullopt);

    const ProjectCommand command = ProjectCommand::fromJSON(
        platform::Json::parse(R"({"executable":"npm","arguments":["run","dev"],"displayString":"shown"})"));
    // The stored display text is kept, not rebuilt from the executable and arguments, which would
    // give "npm run dev".
    EXPECT_EQ(command.displayString, "shown");
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"run", "dev"}));
}

TEST(ProjectProfileJSONTest, RefusesWhatItCannotDecode) {
    // The required fields apart from kind, without the opening brace, so each text below can put
    // its own faulty part in front.
    const std::string base = R"("needsInstall":false,"passesPort":true,"reasons":[],"kindDisplayName":"K")";
    // Types are not converted: 0 is not false, "3000" is not a port and 3000.5 is not rounded.
    // Null is refused for reasons, which is required, and a command must carry its displayString.
    for (const std::string& text : std::vector<std::string>{
             R"({"kind":"Vite",)" + base + "}",
             R"({"kind":"staticSite",)" + base + "}",
             R"({"kind":3,)" + base + "}",
             "{" + base + "}",
             R"({"kind":"vite","packageManager":"Yarn",)" + base + "}",
             R"({"kind":"vite","packageManager":1,)" + base + "}",
             R"({"kind":"vite","defaultPort":3000.5,)" + base + "}",
             R"({"kind":"vite","defaultPort":"3000",)" + base + "}",
             R"({"kind":"vite","command":{"executable":"npm","arguments":["run"]},)" + base + "}",
             R"({"kind":"vite","command":{"executable":"npm","arguments":[1],"displayString":"n"},)" + base + "}",
             R"({"kind":"vite","command":"npm run dev",)" + base + "}",
             R"({"kind":"vite","needsInstall":0,"passesPort":true,"reasons":[],"kindDisplayName":"K"})",
             R"({"kind":"vite","needsInstall":false,"passesPort":true,"reasons":null,"kindDisplayName":"K"})",
             R"({"kind":"vite","needsInstall":false,"passesPort":true,"reasons":[]})",
             R"({"kind":"vite","needsInstall":false,"passesPort":true,"reasons":["a",2],"kindDisplayName":"K"})",
             R"(["vite"])",
             "{",
         }) {
        // Broken JSON, a wrong top-level type and a bad field all surface as the same exception
        // type, so callers have one thing to catch.
        EXPECT_THROW(ProjectProfile::fromJSONText(text), ProfileDecodingError) << text;
    }
    // Shows that base is valid by itself; without this check, a mistake in it could make the
    // refusals above pass for the wrong reason.
    EXPECT_EQ(ProjectProfile::fromJSONText(R"({"kind":"static",)" + base + "}").kind, Kind::staticSite);
}

// A profile converts implicitly to a detection, and profile() returns null for a verdict that
// holds none, so callers must test the pointer before using it.
TEST(ProjectDetectionTest, ProfileAndEquality) {
    const ProjectDetection found = nextProfile();
    ASSERT_NE(found.profile(), nullptr);
    EXPECT_EQ(*found.profile(), nextProfile());
    const ProjectDetection none = ProjectDetection::None{{"No index.html"}};
    EXPECT_EQ(none.profile(), nullptr);
    EXPECT_EQ(none, ProjectDetection(ProjectDetection::None{{"No index.html"}}));
    EXPECT_NE(none, ProjectDetection(ProjectDetection::None{{"No manage.py"}}));
    // The messages are equal and just the file names differ, so the file name must take part in
    // the comparison.
    EXPECT_NE(ProjectDetection(ProjectDetection::Unreadable{"package.json", "m"}),
              ProjectDetection(ProjectDetection::Unreadable{"pyproject.toml", "m"}));
}

}  // namespace
}  // namespace orvek::project
