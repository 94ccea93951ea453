#include "project/devserver/compile_error_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tests/project/devserver/log_fixtures.hpp"
#include "tests/project/devserver/white_space_characters.hpp"
#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::project {
namespace {

using Stream = DevServerLogLine::Stream;
using Lines = std::vector<DevServerLogLine>;

// Lines on one stream, numbered from 1.
Lines outLines(const std::vector<std::string>& texts, Stream stream = Stream::out) {
    Lines lines;
    for (const auto& text : texts) lines.push_back({static_cast<std::int64_t>(lines.size()) + 1, stream, text});
    return lines;
}

std::vector<std::int64_t> seqs(const std::vector<CompileError>& errors) {
    std::vector<std::int64_t> out;
    for (const auto& error : errors) out.push_back(error.seq);
    return out;
}

// Output captured from Vite 8 (colours forced on, both streams in the order written) on a small project in
// /tmp/compile-vite: main.js broken, then fixed (page reload), then greet.js broken.
TEST(CompileErrorParserTest, ViteOverlayBlocksFromARealRun) {
    const auto lines = testing::logFixture("vite_syntax_error.tsv");
    const std::string message =
        "Failed to parse source for import analysis because the content contains invalid JS syntax. If you are "
        "using JSX, make sure to name the file with the .jsx or .tsx extension.";
    const std::vector<std::string> mainFrame = {"  1  |  import { greet } from './greet.js'", "     |  ^", "  2  |",
                                                "  3  |  const app = document.querySelector('#app')"};
    const std::vector<std::string> greetFrame = {"  2  |    return `hello ${name`", "  3  |  }", "  4  |",
                                                 "     |  ^"};
    const std::vector<CompileError> expected = {
        {message, "vite:import-analysis", "src/main.js", 1, 0, mainFrame, 6},
        {message, "vite:import-analysis", "src/main.js", 1, 0, mainFrame, 18},
        {message, "vite:import-analysis", "src/greet.js", 4, 0, greetFrame, 27},
        {message, "vite:import-analysis", "src/greet.js", 4, 0, greetFrame, 34},
    };
    // A trailing slash on the root changes nothing.
    for (const char* root : {"/tmp/compile-vite", "/tmp/compile-vite//"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(CompileErrorParser::errors(lines, root), expected);
        // The page reload of main.js clears its two errors; greet.js was reloaded before it broke.
        EXPECT_EQ(seqs(CompileErrorParser::activeErrors(lines, root)), (std::vector<std::int64_t>{27, 34}));
    }
    // From another folder no path is usable.
    const auto elsewhere = CompileErrorParser::errors(lines, "/home/dev/app");
    ASSERT_EQ(elsewhere.size(), 4u);
    EXPECT_EQ(elsewhere[0].file, std::nullopt);
    EXPECT_EQ(elsewhere[0].line, std::nullopt);
}

TEST(CompileErrorParserTest, TypeScriptWatchLinesAreSingleLineErrorsClearedByFoundZero) {
    const auto lines = testing::logFixture("tsc_watch.tsv");
    const std::vector<CompileError> expected = {
        {"TS2304: Cannot find name 'foo'.", std::nullopt, "src/a.ts", 3, 5, {}, 3},
        {"TS2322: Type 'number' is not assignable to type 'string'.", std::nullopt, "src/components/List.tsx", 12, 18,
         {}, 4},
    };
    EXPECT_EQ(CompileErrorParser::errors(lines, "/home/dev/app"), expected);
    EXPECT_TRUE(CompileErrorParser::activeErrors(lines, "/home/dev/app").empty());
    // Before "[9:05:21 PM] Found 0 errors" both are still active.
    const Lines beforeFix(lines.begin(), lines.begin() + 7);
    EXPECT_EQ(CompileErrorParser::activeErrors(beforeFix, "/home/dev/app"), expected);
}

TEST(CompileErrorParserTest, EsbuildBlocksWithTheirFrames) {
    const std::vector<CompileError> expected = {
        {"Expected \";\" but found \"world\"", std::nullopt, "src/index.ts", 3, 12,
         {"      3 \xE2\x94\x82 const hello world = 1", "        \xE2\x94\x82             ~~~~~",
          "        \xE2\x95\xB5             ;"},
         1},
        {"Could not resolve \"./missing\"", std::nullopt, "src/main.ts", 1, 20,
         {"      1 \xE2\x94\x82 import { x } from \"./missing\"", "        \xE2\x95\xB5                   ~~~~~~~~~~~"},
         8},
    };
    EXPECT_EQ(CompileErrorParser::errors(testing::logFixture("esbuild_errors.tsv"), "/home/dev/app"), expected);
}

TEST(CompileErrorParserTest, FrameworkCompilerFrameAfterABarePath) {
    const auto lines = testing::logFixture("next_swc_frame.tsv");
    const std::vector<CompileError> expected = {
        {"Unexpected token `div`. Expected jsx identifier", "next-swc", "src/app/page.tsx", 4, 1,
         {" 4 |   return (", " 5 |     <div>", "   :      ^^^", " 6 |   )"}, 2},
    };
    EXPECT_EQ(CompileErrorParser::errors(lines, "/home/dev/shop"), expected);
    // "✓ Compiled in 240ms" afterwards ended the block and clears the error.
    EXPECT_TRUE(CompileErrorParser::activeErrors(lines, "/home/dev/shop").empty());
}

TEST(CompileErrorParserTest, FrameLinesStopAtTwelveAndAtAPluginLine) {
    std::vector<std::string> thirteen = {"[vite] Internal server error: boom"};
    for (int n = 1; n <= 13; ++n) thirteen.push_back("  " + std::to_string(n) + " | line " + std::to_string(n));
    auto error = CompileErrorParser::errors(outLines(thirteen), "/p");
    ASSERT_EQ(error.size(), 1u);
    ASSERT_EQ(error[0].frame.size(), CompileErrorParser::maxFrameLines);
    EXPECT_EQ(error[0].frame.back(), "  12 | line 12");

    // A Plugin line after the frame ends it (and names the plugin); frame lines after it are not taken.
    error = CompileErrorParser::errors(outLines({"[vite] Internal server error: boom", "  1 | a", "", "  2 | b",
                                                 "  Plugin: vite:css", "  3 | c"}),
                                       "/p");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].frame, (std::vector<std::string>{"  1 | a", "  2 | b"}));
    EXPECT_EQ(error[0].plugin, "vite:css");
}

TEST(CompileErrorParserTest, PlainErrorNeedsALocationWithinThreeLines) {
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        std::vector<std::int64_t> seqs;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"no location anywhere", {"Error: listen EADDRINUSE", "  a", "  b", "  c"}, {}, std::nullopt},
        {"on the line itself", {"Error: bad import in src/main.ts:4"}, {1}, "src/main.ts"},
        {"third look-ahead line", {"Error: bad import", "  a", "  b", "    at src/main.ts:4:2"}, {1}, std::nullopt},
        {"third look-ahead line, usable", {"Error: bad import", "  a", "  b", "  src/main.ts:4:2"}, {1}, "src/main.ts"},
        {"fourth line is too far", {"Error: bad import", "  a", "  b", "  c", "  src/main.ts:4:2"}, {}, std::nullopt},
        // The look-ahead only asks whether a path is there, not whether it is usable.
        {"path outside the project", {"Error: bad", "  /elsewhere/x.ts:1"}, {1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto errors = CompileErrorParser::errors(outLines(c.lines), "/p");
        EXPECT_EQ(seqs(errors), c.seqs);
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].file, c.file);
        }
    }
    // Found where its location line says, and the message is what follows "Error: ".
    const auto errors = CompileErrorParser::errors(outLines({"Error: bad import", "  a", "  b", "  src/main.ts:4:2"}), "/p");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "bad import");
    EXPECT_EQ(errors[0].location(), "src/main.ts:4:2");
}

// A doubled slash names the same folder as one, so what follows it is inside the project: the file of an
// error is never an absolute path, which a host joining it to the root would open outside the project.
TEST(CompileErrorParserTest, RepeatedSlashesKeepTheFileInsideTheProject) {
    struct Case {
        std::vector<std::string> lines;  // "{root}" stands for the project root
        const char* root;
        std::optional<std::string> file;
        std::optional<std::int64_t> line;
        std::optional<std::int64_t> column;
    };
    const std::vector<std::string> typeScript = {".//etc/passwd.js:1:1 - error TS1: x"};
    const std::vector<std::string> esbuild = {"\xE2\x9C\x98 [ERROR] x", "    {root}//root/.ssh/config.json:2:3:"};
    const std::vector<std::string> vite = {"[vite] Internal server error: x", "  File: {root}///x.ts:4:2"};
    const std::vector<std::string> barePath = {"\xE2\xA8\xAF .//etc/passwd.js", "Error: boom"};
    const Case cases[] = {
        {typeScript, "/home/dev/app", "etc/passwd.js", 1, 1},
        {typeScript, "/", "etc/passwd.js", 1, 1},
        {esbuild, "/home/dev/app", "root/.ssh/config.json", 2, 3},
        {esbuild, "/", std::nullopt, std::nullopt, std::nullopt},  // "///root/..." is absolute: refused
        {vite, "/home/dev/app", "x.ts", 4, 2},
        {vite, "/", std::nullopt, std::nullopt, std::nullopt},
        {barePath, "/home/dev/app", "etc/passwd.js", std::nullopt, std::nullopt},
        {barePath, "/", "etc/passwd.js", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (std::string text : c.lines) {
            if (const std::size_t at = text.find("{root}"); at != std::string::npos) text.replace(at, 6, c.root);
            texts.push_back(text);
        }
        SCOPED_TRACE(texts.back() + " in " + c.root);
        const auto errors = CompileErrorParser::errors(outLines(texts), c.root);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].file, c.file);
        EXPECT_EQ(errors[0].line, c.line);
        EXPECT_EQ(errors[0].column, c.column);
    }
}

TEST(CompileErrorParserTest, WhereABlockEnds) {
    struct Case {
        const char* label;
        Lines lines;
        std::vector<std::int64_t> seqs;
        std::size_t firstFrame;  // frame lines taken into the first error
        bool reachesEnd;         // the block went on to its last line, which names the file
    };
    // A start, a frame line, the lines under test, then a location line.
    auto block = [](std::vector<std::string> middle) {
        middle.insert(middle.begin(), {"\xE2\x9C\x98 [ERROR] first", "  1 | a"});
        middle.push_back("  File: /p/src/z.ts:1");
        return outLines(middle);
    };
    Lines otherStream = block({"  2 | b"});
    otherStream[2].stream = Stream::err;
    Lines orvekNote = block({"  2 | b", "  3 | c"});
    orvekNote[2].stream = Stream::orvek;
    const Case cases[] = {
        {"a line of the other stream", otherStream, {1}, 1, false},
        {"a note of the system's own is skipped", orvekNote, {1}, 2, true},
        {"a new start", block({"[ERROR] second"}), {1, 3}, 1, false},
        {"a success line", block({"  [vite] hmr update /src/a.ts"}), {1}, 1, false},
        {"a line that does not continue", block({"done"}), {1}, 1, false},
        {"continuation prefixes", block({"Caused by: x", "Import trace", "`----", "Stack trace:", "./src/y.ts"}), {1}, 1,
         true},
        {"blank lines go on", block({"", "\t", "  2 | b"}), {1}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto errors = CompileErrorParser::errors(c.lines, "/p");
        EXPECT_EQ(seqs(errors), c.seqs);
        if (errors.empty()) continue;
        EXPECT_EQ(errors[0].frame.size(), c.firstFrame);
        EXPECT_EQ(errors[0].file.has_value(), c.reachesEnd);
    }
}

TEST(CompileErrorParserTest, ABlockHoldsAtMostEightyLines) {
    // The location sits on the block's 80th line or on the 81st, which is no longer part of it.
    for (const std::size_t at : {79u, 80u}) {
        std::vector<std::string> texts = {"[vite] Internal server error: boom"};
        while (texts.size() < 100) texts.push_back(texts.size() == at ? "  File: /p/src/x.ts:2:3" : "  more");
        const auto errors = CompileErrorParser::errors(outLines(texts), "/p");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].file.has_value(), at == 79u) << at;
    }
}

TEST(CompileErrorParserTest, ClockTimesBeforeAStart) {
    for (const char* prefix : {"[9:05:01 PM] ", "9:05:01 PM ", "12:34:56 ", "[21:05:01]\t", "9:05:01PM  "}) {
        SCOPED_TRACE(prefix);
        const auto errors = CompileErrorParser::errors(
            outLines({std::string(prefix) + "[vite] Internal server error: boom", "  File: /p/src/a.ts:1:2"}), "/p");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "boom");
        EXPECT_EQ(errors[0].location(), "src/a.ts:1:2");
    }
}

TEST(CompileErrorParserTest, MessageCleanUp) {
    struct Case {
        const char* label;
        std::string line;
        std::string message;
        std::optional<std::string> plugin;
    };
    const Case cases[] = {
        {"bundler prefix with its environment", "[vite] (ssr) Pre-transform error: bad", "bad", std::nullopt},
        {"plugin tag", "[vite] Internal server error: [plugin:vite:react-babel] /p/src/App.jsx: Unexpected token (3:4)",
         "Unexpected token (3:4)", "vite:react-babel"},
        {"a file name outside the project stays", "[ERROR] /other/a.ts: bad", "/other/a.ts: bad", std::nullopt},
        {"not a source file", "[ERROR] notes.txt: bad", "notes.txt: bad", std::nullopt},
        {"failed to compile", "Failed to compile.", "Failed to compile.", std::nullopt},
        {"module not found", "Module not found: Can't resolve './x'", "Module not found: Can't resolve './x'",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto errors = CompileErrorParser::errors(outLines({c.line}), "/p");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, c.message);
        EXPECT_EQ(errors[0].plugin, c.plugin);
    }
    // The plugin-tagged path also gave the location.
    const auto tagged = CompileErrorParser::errors(outLines({cases[1].line}), "/p");
    EXPECT_EQ(tagged[0].location(), "src/App.jsx:3:4");
}

TEST(CompileErrorParserTest, LongMessagesAreMaskedWholeThenCut) {
    const std::string words = testing::repeated("lorem ", 200) + "end";
    auto errors = CompileErrorParser::errors(outLines({"[ERROR] " + words}), "/p");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, words.substr(0, 999) + "\xE2\x80\xA6");
    // Characters, not bytes: 1000 two-byte letters are not cut.
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
    errors = CompileErrorParser::errors(outLines({"[ERROR] " + accents}), "/p");
    EXPECT_EQ(errors[0].message, accents);

    // A token that straddles the limit: cutting first would leave its start, too short to be recognised.
    const std::string prefix = testing::join("gh", "p_");
    const std::string token = prefix + testing::mixedChars(36);
    errors = CompileErrorParser::errors(
        outLines({"[ERROR] " + testing::repeated("lorem ", 165) + token, "  1 | const t = '" + token + "'"}), "/p");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.find(prefix), std::string::npos) << errors[0].message;
    EXPECT_EQ(errors[0].message.find(testing::mixedChars(4)), std::string::npos);
    EXPECT_LE(platform::characterCount(errors[0].message), CompileErrorParser::maxMessageLength);
    ASSERT_EQ(errors[0].frame.size(), 1u);
    EXPECT_EQ(errors[0].frame[0].find(prefix), std::string::npos) << errors[0].frame[0];
}

TEST(CompileErrorParserTest, WhatClearsAnError) {
    const std::string vueError = "[vite] Internal server error: bad";
    const std::string vueFile = "  File: /p/src/App.vue:3:1";
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        bool active;
    };
    const Case cases[] = {
        {"hot update of its file", {vueError, vueFile, "[vite] hmr update /src/App.vue"}, false},
        {"with a repeat count", {vueError, vueFile, "[vite] (client) hmr update /src/App.vue (x3)"}, false},
        {"among several files", {vueError, vueFile, "[vite] hmr update /src/a.css, /src/App.vue"}, false},
        {"page reload", {vueError, vueFile, "[vite] page reload src/App.vue"}, false},
        {"other files only", {vueError, vueFile, "[vite] hmr update /src/Other.vue"}, true},
        {"hot update before the error", {"[vite] hmr update /src/App.vue", vueError, vueFile}, true},
        {"the whole app", {vueError, vueFile, "  VITE v8.4.6  ready in 300 ms"}, false},
        {"compiled successfully", {vueError, vueFile, "webpack compiled successfully"}, false},
        {"an error without a file and any hot update", {vueError, "[vite] hmr update /src/Other.vue"}, false},
        {"an error without a file and nothing after it", {vueError, "hello"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CompileErrorParser::errors(outLines(c.lines), "/p").size(), 1u);
        EXPECT_EQ(CompileErrorParser::activeErrors(outLines(c.lines), "/p").size(), c.active ? 1u : 0u);
    }
    // The system's own notes never count as a success, nor open an error.
    Lines notes = outLines({vueError, vueFile, "[vite] hmr update /src/App.vue", "[ERROR] mine"});
    notes[2].stream = Stream::orvek;
    notes[3].stream = Stream::orvek;
    EXPECT_EQ(seqs(CompileErrorParser::activeErrors(notes, "/p")), (std::vector<std::int64_t>{1}));
}

// What the success patterns alone make of a cleaned line, read as plain searches: the hot-updated files, or
// none (an empty list) for a whole-build success; nothing when the line is no success.
std::optional<std::vector<std::string>> searchedSuccess(std::string_view line) {
    static const platform::Regex fileSuccess("\\[vite\\](?: \\(\\w+\\))? (?:hmr update|page reload) (.+)$");
    static const platform::Regex appSuccess(
        "(?i)(?:\xE2\x9C\x93 Compiled|\\bready in\\b|Compiled successfully|new dependencies optimized|\\bFound 0 "
        "errors\\b)");
    static const platform::Regex repeatCount("\\s+\\(x\\d+\\)$");
    platform::RegexMatcher files(fileSuccess, line);
    if (files.find() && files.matched(1)) {
        std::vector<std::string> out;
        std::string_view rest = files.group(1);
        for (std::size_t comma = 0; comma != std::string_view::npos; rest.remove_prefix(comma + 2)) {
            comma = rest.find(", ");
            std::string part(platform::trimSpacesAndTabs(rest.substr(0, comma)));
            platform::RegexMatcher count(repeatCount, part);
            if (count.find()) part.erase(count.start());
            part.erase(0, part.find_first_not_of('/'));
            out.push_back(part);
            if (comma == std::string_view::npos) break;
        }
        return out;
    }
    if (*appSuccess.search(line)) return std::vector<std::string>{};
    return std::nullopt;
}

// Success lines are read with cheap checks and anchored tries around the patterns; random lines clear an
// error exactly when the plain searches say they do. The whole-build literals come with their letters
// swapped for characters whose case folding changes their length (long s, Kelvin sign, dotted I, sharp s,
// ligatures) and their spaces for every white space character; the hot updates with repeat counts, long
// white space and line ends inside the line.
TEST(CompileErrorParserTest, SuccessLinesClearAsThePatternsSay) {
    const std::vector<std::string> spaces = testing::whiteSpaceCharacters();
    const std::vector<std::string> keys = {"\xE2\x9C\x93 Compiled", "ready in", "Compiled successfully",
                                           "new dependencies optimized", "Found 0 errors"};
    const std::vector<std::string> odd = {"\xC5\xBF", "\xE2\x84\xAA", "\xC4\xB0", "\xC4\xB1", "\xC3\x9F",
                                          "\xEF\xAC\x80", "\xC3\xA9", "x", "_", "0"};
    std::vector<std::string> updates = {"[vite] ", "[vite]", "(client) ", "(x) ", "hmr update ", "page reload ",
                                        "/src/a.ts", "src/a.ts", "//src/a.ts", "src/b.ts", " (x2)", "(x", "3)",
                                        "(y)", "\xD9\xA3", ", ", ",", "  ", "\xC3\xA9", "ready"};
    updates.insert(updates.end(), spaces.begin(), spaces.end());
    std::mt19937 random(1231);
    auto pick = [&random](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    auto chance = [&random](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    int cleared = 0, kept = 0, clearedPastASCII = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string line = "y ";
        if (round % 2 == 0) {
            const std::string key = pick(keys);
            for (std::size_t k = 0; k < key.size(); ++k) {
                const char c = key[k];
                if (chance(4)) continue;  // a letter left out
                if (chance(4)) line += pick(odd);
                if (key.compare(k, 2, "ss") == 0 && chance(30)) {
                    line += "\xC3\x9F";
                    ++k;
                } else if ((c == 's' || c == 'S') && chance(25)) {
                    line += "\xC5\xBF";
                } else if ((c == 'i' || c == 'I') && chance(20)) {
                    line += chance(50) ? "\xC4\xB0" : "\xC4\xB1";
                } else if (c == ' ' && chance(20)) {
                    line += pick(spaces);
                } else if (std::isalpha(static_cast<unsigned char>(c)) && chance(30)) {
                    line += static_cast<char>(c ^ 0x20);
                } else {
                    line += c;
                }
            }
            if (chance(50)) line += pick(odd);
        } else {
            if (chance(70)) line = chance(50) ? "[vite] hmr update " : "[vite] (client) page reload ";
            for (int n = std::uniform_int_distribution<int>(1, 8)(random); n > 0; --n) line += pick(updates);
        }
        if (chance(30)) line += pick(spaces);

        // The error has a file, src/a.ts; the success line comes after it.
        const Lines lines = outLines({"\xE2\x9C\x98 [ERROR] x", "  File: /p/src/a.ts:1:2", line});
        const auto success = searchedSuccess(platform::trimWhitespace(line));
        const bool clears =
            success && (success->empty() || std::find(success->begin(), success->end(), "src/a.ts") != success->end());
        ASSERT_EQ(CompileErrorParser::activeErrors(lines, "/p").empty(), clears) << line;
        clears ? ++cleared : ++kept;
        clearedPastASCII += clears && !std::all_of(line.begin(), line.end(), [](char c) { return c >= 0; });
    }
    EXPECT_GT(cleared, 250);
    EXPECT_GT(kept, 1000);
    EXPECT_GT(clearedPastASCII, 150);
}

// The TypeScript compiler's line opens a single-line error and gives its message from the code on, also
// where a line end stands inside the line; random lines of its pieces find what the patterns find.
TEST(CompileErrorParserTest, TypeScriptLinesAsThePatternsSay) {
    static const platform::Regex start("^(.+?\\berror TS\\d+: .+)$");
    static const platform::Regex code("\\berror TS\\d+: .+$");
    const std::vector<std::string> pieces = {"error TS", "error TS1: ", "1", "23", ": ", "x", "_", "\xC3\xA9",
                                             "\xD9\xA3", "\x01", "aerror TS2: "};
    const std::vector<std::string> spaces = testing::whiteSpaceCharacters();
    std::mt19937 random(31);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), space(0, spaces.size() - 1),
        length(1, 12), oneIn(0, 4);
    int found = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string line = "y";
        for (std::size_t n = length(random); n > 0; --n) {
            line += oneIn(random) == 0 ? spaces[space(random)] : pieces[piece(random)];
        }
        const std::string_view t = platform::trimSpacesAndTabs(platform::trimWhitespace(line));
        std::optional<std::string> message;
        platform::RegexMatcher opens(start, t);
        if (opens.find() && opens.matched(1)) {
            message = std::string(platform::trimSpacesAndTabs(opens.group(1)));
            platform::RegexMatcher tail(code, *message);
            if (tail.find()) message = std::string(tail.group().substr(6));
        }
        const auto errors = CompileErrorParser::errors(outLines({line, "next"}), "/p");
        ASSERT_EQ(errors.size(), message ? 1u : 0u) << line;
        if (message) {
            EXPECT_EQ(errors[0].message, *message) << line;
        }
        found += message.has_value();
    }
    EXPECT_GT(found, 250);
}

TEST(CompileErrorParserTest, NothingToFind) {
    EXPECT_TRUE(CompileErrorParser::errors({}, "/p").empty());
    EXPECT_TRUE(CompileErrorParser::activeErrors(outLines({"[ERROR] x"}, Stream::orvek), "/p").empty());
    EXPECT_TRUE(CompileErrorParser::errors(outLines({"GET / 200", "", "error TS"}), "/p").empty());
    // An empty message still makes an error.
    const auto errors = CompileErrorParser::errors(outLines({"\xE2\xA8\xAF ./src/a.ts", "Error:"}), "/p");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "");
    EXPECT_EQ(errors[0].file, "src/a.ts");
}

// Bytes that are not UTF-8 reach no field of an error: each is read as U+FFFD, so the error can always be
// written as JSON.
TEST(CompileErrorParserTest, BytesThatAreNotUTF8BecomeReplacementCharacters) {
    const auto errors = CompileErrorParser::errors(
        outLines({"\xE2\x9C\x98 [ERROR] bad \xFF byte", "  Plugin: vite\xC3", "  1 | x\x80",
                  "  File: /p/src/\xFE" "a.ts:1:2"}),
        "/p");
    ASSERT_EQ(errors.size(), 1u);
    const CompileError& error = errors[0];
    EXPECT_EQ(error.message, "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(error.plugin, "vite\xEF\xBF\xBD");
    EXPECT_EQ(error.frame, std::vector<std::string>{"  1 | x\xEF\xBF\xBD"});
    EXPECT_EQ(error.file, "src/\xEF\xBF\xBD" "a.ts");
    EXPECT_TRUE(platform::writeJSON(error.toJSON()).has_value());
}

// Lines as long as the log keeps them, in the shapes that make a backtracking engine try every position
// and every split of a long run: a deep indent before a bar, a long run of path characters before the colon
// or parenthesis a location needs, and an "Error:" line whose look-ahead holds the same.
TEST(CompileErrorParserTest, LongHostileLinesTakeLinearTime) {
    auto run = [](std::string dotted) {
        while (dotted.size() < 4000) dotted += "a.x";
        return dotted;
    };
    Lines lines = outLines({"\xE2\x9C\x98 [ERROR] boom", "  1 | const x"});
    for (int k = 0; k < 15; ++k) {
        lines.push_back({0, Stream::out, std::string(4000, ' ') + "x|"});
        lines.push_back({0, Stream::out, " " + run("") + ":1"});
        lines.push_back({0, Stream::out, " " + run("") + "(1,2)"});
        lines.push_back({0, Stream::out, " " + run("") + ": (1:2)"});
    }
    lines.push_back({0, Stream::out, "  File: /p/src/x.ts:2:3"});
    for (int k = 0; k < 10; ++k) lines.push_back({0, Stream::out, "Error: " + run("") + ":1"});
    for (std::size_t k = 0; k < lines.size(); ++k) lines[k].seq = static_cast<std::int64_t>(k) + 1;

    // On a thread of its own, so that a fault fails here instead of holding up the suite.
    auto task = std::make_shared<std::packaged_task<std::vector<CompileError>()>>(
        [lines] { return CompileErrorParser::errors(lines, "/p"); });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "still parsing";
    const auto errors = result.get();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].location(), "src/x.ts:2:3");
    EXPECT_EQ(errors[0].frame, std::vector<std::string>{"  1 | const x"});
}

// The parser keeps engine state per thread; parsing the fixtures on several threads at once gives each
// thread what one thread alone finds.
TEST(CompileErrorParserTest, ThreadsParsingAtOnceFindTheSameErrors) {
    Lines log;
    for (const char* name : {"vite_syntax_error.tsv", "tsc_watch.tsv", "esbuild_errors.tsv", "next_swc_frame.tsv"}) {
        for (auto& line : testing::logFixture(name, static_cast<std::int64_t>(log.size()) + 1)) log.push_back(line);
    }
    const auto expected = CompileErrorParser::errors(log, "/tmp/compile-vite");
    const auto expectedActive = CompileErrorParser::activeErrors(log, "/tmp/compile-vite");
    ASSERT_GE(expected.size(), 8u);
    std::vector<std::future<bool>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::async(std::launch::async, [&] {
            bool same = true;
            for (int round = 0; round < 20; ++round) {
                same = same && CompileErrorParser::errors(log, "/tmp/compile-vite") == expected &&
                       CompileErrorParser::activeErrors(log, "/tmp/compile-vite") == expectedActive;
            }
            return same;
        }));
    }
    for (auto& thread : threads) EXPECT_TRUE(thread.get());
}

}  // namespace
}  // namespace orvek::project
