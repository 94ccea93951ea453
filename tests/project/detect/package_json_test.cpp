#include "project/detect/package_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvek::project {
namespace {

using PackageManager = ProjectProfile::PackageManager;

TEST(PackageJSONTest, RefusesWhatIsNotAnObject) {
    struct Case {
        std::string data;
        const char* message;
    };
    const char* notJSON = "package.json is not valid JSON";
    const char* notObject = "package.json is not a JSON object";
    for (const Case& c : std::vector<Case>{
             {"", notJSON},
             {"   \n", notJSON},
             {"\"x\"", notJSON},
             {"3", notJSON},
             {"true", notJSON},
             {"null", notJSON},
             {"{\"scripts\":", notJSON},
             {"{} {}", notJSON},
             {"{\"a\":\"\xFF\"}", notJSON},
             {std::string("{\0}", 3), notJSON},
             {std::string(600, '[') + std::string(600, ']'), notJSON},  // deeper than the parser goes
             // Still refused: a bad escape, a number the grammar does not allow, text cut short.
             {R"({"a":"\ud80"})", notJSON},
             {R"({"a":"\x"})", notJSON},
             {R"({"a":01e400})", notJSON},
             {R"({"a":1.e400})", notJSON},
             {R"({"a":1e400)", notJSON},
             {R"({"a":"\ud800)", notJSON},
             {"[]", notObject},
             {"[{\"scripts\":{\"dev\":\"vite\"}}]", notObject},
         }) {
        try {
            PackageJSON parsed(c.data);
            ADD_FAILURE() << "accepted: " << c.data.substr(0, 40);
        } catch (const PackageJSON::Malformed& error) {
            EXPECT_EQ(error.message, c.message) << c.data.substr(0, 40);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(PackageJSONTest, EmptyObjectAndByteOrderMark) {
    const PackageJSON empty("{}");
    EXPECT_TRUE(empty.scripts.empty());
    EXPECT_TRUE(empty.dependencies.empty());
    EXPECT_EQ(empty.packageManager, std::nullopt);
    EXPECT_EQ(empty.packageManagerField, std::nullopt);

    // Editors on some systems start the file with a UTF-8 byte-order mark; package managers accept it.
    const PackageJSON marked("\xEF\xBB\xBF{\"scripts\":{\"dev\":\"vite\"}}");
    EXPECT_EQ(marked.scripts.at("dev"), "vite");
}

TEST(PackageJSONTest, KeepsStringScriptsAndAllDependencyNames) {
    const PackageJSON parsed(R"({
        "scripts": {"dev": "vite", "build": 3, "lint": null, "x": {"y": "z"}, "start": ""},
        "dependencies": {"next": "^14", "react": 18},
        "devDependencies": {"typescript": "5", "next": "14"},
        "peerDependencies": {"vue": "3"},
        "name": 7
    })");
    EXPECT_EQ(parsed.scripts, (std::map<std::string, std::string>{{"dev", "vite"}, {"start", ""}}));
    EXPECT_EQ(parsed.dependencies, (std::set<std::string>{"next", "react", "typescript"}));

    for (const char* odd : {R"({"scripts":["dev"],"dependencies":["next"],"devDependencies":"vite"})",
                            R"({"scripts":"vite","dependencies":null})"}) {
        const PackageJSON lenient(odd);
        EXPECT_TRUE(lenient.scripts.empty()) << odd;
        EXPECT_TRUE(lenient.dependencies.empty()) << odd;
    }
}

// Numbers no double holds and escaped surrogates without their pair are JSON by its grammar; a file holding
// them is read. A lone surrogate in a text that is used reads as U+FFFD, as the package manager itself
// writes it out when it runs a script.
PackageJSON readable(const std::string& data) {
    try {
        return PackageJSON(data);
    } catch (const PackageJSON::Malformed& error) {
        ADD_FAILURE() << error.message << ": " << data;
        return PackageJSON("{}");
    }
}

TEST(PackageJSONTest, ReadsEveryFileTheGrammarAllows) {
    const std::string replacement = "\xEF\xBF\xBD";
    for (const char* ignored : {R"("size": 1e400)", R"("size": -1E+400)", R"("size": [0.5e99999999999999999999])",
                                R"("tiny": 1e-400)", R"("name": "\ud800")", R"("name": "a\uDC00b")",
                                R"("name": "\ud800\u0041\udbff")", R"("\ud800": {"x": "\udfff"})"}) {
        const PackageJSON parsed = readable(std::string("{") + ignored + R"(, "scripts": {"dev": "vite"}})");
        EXPECT_EQ(parsed.scripts, (std::map<std::string, std::string>{{"dev", "vite"}})) << ignored;
    }
    const PackageJSON hugeInteger = readable(R"({"size":1)" + std::string(400, '0') + R"(,"dependencies":{"vite":"5"}})");
    EXPECT_EQ(hugeInteger.dependencies, std::set<std::string>{"vite"});

    const PackageJSON used = readable(R"({
        "scripts": {"dev": "vite --host \ud800", "start": "echo \ud83d\ude00", "big": 1e400, "\udc00": "x"},
        "dependencies": {"next": 1e400, "\udfffx": "1"},
        "packageManager": "pnpm@9\ud800"
    })");
    EXPECT_EQ(used.scripts, (std::map<std::string, std::string>{{"dev", "vite --host " + replacement},
                                                                 {"start", "echo \xF0\x9F\x98\x80"},
                                                                 {replacement, "x"}}));
    EXPECT_EQ(used.dependencies, (std::set<std::string>{"next", replacement + "x"}));
    EXPECT_EQ(used.packageManager, PackageManager::pnpm);
    EXPECT_EQ(used.packageManagerField, "pnpm@9" + replacement);
}

TEST(PackageJSONTest, PackageManagerForms) {
    struct Case {
        const char* field;  // the JSON value of "packageManager"
        std::optional<PackageManager> manager;
        std::optional<std::string> text;
    };
    for (const Case& c : std::vector<Case>{
             {R"("pnpm@9.1.0")", PackageManager::pnpm, "pnpm@9.1.0"},
             {R"("Yarn@4.0.2")", PackageManager::yarn, "Yarn@4.0.2"},
             {R"("  npm  ")", PackageManager::npm, "  npm  "},
             {R"("\tbun@1")", PackageManager::bun, "\tbun@1"},
             {R"("@pnpm")", PackageManager::pnpm, "@pnpm"},
             {R"("pnpm@")", PackageManager::pnpm, "pnpm@"},
             {R"("pnpm")", PackageManager::pnpm, "pnpm"},
             // Only the first at sign splits: after the empty piece is dropped "pnpm@9" is left, which names
             // no known tool, so the field is kept and nothing is chosen from it.
             {R"("@pnpm@9")", std::nullopt, "@pnpm@9"},
             {R"("deno@1.40")", std::nullopt, "deno@1.40"},
             // Every other white space is trimmed: no-break, em, narrow no-break and ideographic spaces.
             {R"("\u00a0pnpm@9.0.0")", PackageManager::pnpm, "\xC2\xA0pnpm@9.0.0"},
             {R"("\u3000bun\u3000")", PackageManager::bun, "\xE3\x80\x80" "bun\xE3\x80\x80"},
             {R"("\u2003yarn\u202f@4")", PackageManager::yarn, "\xE2\x80\x83yarn\xE2\x80\xAF@4"},
             // Line breaks are not trimmed, the Unicode ones neither.
             {R"("\npnpm")", std::nullopt, "\npnpm"},
             {R"("pnpm\r@9")", std::nullopt, "pnpm\r@9"},
             {R"("\u000bpnpm")", std::nullopt, "\vpnpm"},
             {R"("pnpm\u0085")", std::nullopt, "pnpm\xC2\x85"},
             {R"("\u2028pnpm")", std::nullopt, "\xE2\x80\xA8pnpm"},
             {R"("@")", std::nullopt, "@"},
             {R"("")", std::nullopt, ""},
             {"3", std::nullopt, std::nullopt},
             {"null", std::nullopt, std::nullopt},
             {R"({"name":"pnpm"})", std::nullopt, std::nullopt},
         }) {
        const PackageJSON parsed(std::string(R"({"packageManager":)") + c.field + "}");
        EXPECT_EQ(parsed.packageManager, c.manager) << c.field;
        EXPECT_EQ(parsed.packageManagerField, c.text) << c.field;
    }
}

}  // namespace
}  // namespace orvek::project
