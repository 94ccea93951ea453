#include "project/devserver/location_finder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tests/project/devserver/white_space_characters.hpp"

namespace orvek::project {
namespace {

using Found = LocationFinder::Found;

TEST(LocationFinderTest, RelativePaths) {
    struct Case {
        const char* path;
        const char* root;
        std::optional<std::string> relative;
    };
    const Case cases[] = {
        {"/p/src/a.ts", "/p", "src/a.ts"},
        {"src/a.ts", "/p", "src/a.ts"},
        {"././src/a.ts", "/p", "src/a.ts"},
        {"/p/./src/a.ts", "/p", "src/a.ts"},
        {"/pp/src/a.ts", "/p", std::nullopt},      // a sibling folder that shares the root's start
        {"/other/src/a.ts", "/p", std::nullopt},
        {"/p/", "/p", std::nullopt},
        {"/p/src/a.ts", "/", std::nullopt},        // with root "/" no absolute path is taken
        {"/src/a.ts", "/", std::nullopt},
        {"src/../../a.ts", "/p", std::nullopt},
        {"/p/node_modules/x/a.js", "/p", std::nullopt},
        {"packages//node_modules/a.js", "/p", std::nullopt},
        {"src\\a.ts", "/p", std::nullopt},
        {"", "/p", std::nullopt},
        {"./", "/p", std::nullopt},
        {"src/..a.ts", "/p", "src/..a.ts"},         // only a whole ".." part climbs
        {"././/.//src/a.ts", "/p", "src/a.ts"},      // repeated slashes among the leading "./" count as one
        {"//p/src/a.ts", "/p", std::nullopt},       // the root is matched as written
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocationFinder::relative(c.path, c.root), c.relative) << c.path << " in " << c.root;
    }
}

TEST(LocationFinderTest, PatternsInPriorityOrderAndNumbers) {
    struct Case {
        const char* line;
        std::optional<Found> found;
    };
    const Case cases[] = {
        {"   ,-[/p/app/page.tsx:4:1]", Found{"app/page.tsx", 4, 1}},
        // The frame header wins over an earlier common location on the same line.
        {"src/b.ts:9:9 ,-[/p/app/page.tsx:4:1]", Found{"app/page.tsx", 4, 1}},
        {"/p/src/App.jsx: Unexpected token (3:4)", Found{"src/App.jsx", 3, 4}},
        {"src/a.ts(3,5): error TS2304: x", Found{"src/a.ts", 3, 5}},
        {"  File: /p/src/main.js:1:0", Found{"src/main.js", 1, 0}},
        {"at src/main.ts:12", Found{"src/main.ts", 12, std::nullopt}},
        // An unusable path is passed over for the next match.
        {"/p/node_modules/x.js:1:1 then src/y.ts:2:2", Found{"src/y.ts", 2, 2}},
        {"'src/q.ts':5", std::nullopt},
        {"src/a.txt:3:4", std::nullopt},
        {"src/a.ts:99999999999999999999:1", Found{"src/a.ts", std::nullopt, 1}},  // does not fit
        {"no location here", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocationFinder::find(c.line, "/p"), c.found) << c.line;
    }
    EXPECT_TRUE(LocationFinder::mentionsLocation("/elsewhere/a.ts:1"));
    EXPECT_FALSE(LocationFinder::mentionsLocation("a.ts"));
}

// The same four patterns run as plain searches, each match tried from left to right.
std::optional<Found> searchedEverywhere(const std::string& line, const std::string& root, bool anyPath) {
    static const std::string ext =
        "js|jsx|mjs|cjs|ts|tsx|mts|cts|vue|svelte|astro|css|scss|sass|less|html|json|md|mdx|py";
    static const std::vector<platform::Regex> patterns = [] {
        std::vector<platform::Regex> table;
        table.emplace_back(",-\\[((?:/|\\./)?[^\\s\\[\\]:]+\\.(?:" + ext + ")):(\\d+):(\\d+)\\]");
        table.emplace_back("((?:/|\\./)?[^\\s:()]+\\.(?:" + ext + ")): .*\\((\\d+):(\\d+)\\)\\s*$");
        table.emplace_back("((?:/|\\./)?[^\\s:()]+\\.(?:" + ext + "))\\((\\d+),(\\d+)\\)");
        table.emplace_back("((?:/|\\./)?[^\\s:()'\"\\[\\]]+\\.(?:" + ext + ")):(\\d+)(?::(\\d+))?");
        return table;
    }();
    auto number = [](const platform::RegexMatcher& m, int group) -> std::optional<std::int64_t> {
        if (!m.matched(group) || m.group(group).empty()) return std::nullopt;
        std::int64_t value = 0;
        for (char c : m.group(group)) {
            if (c < '0' || c > '9' || value > 100000000000LL) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    for (const auto& pattern : patterns) {
        platform::RegexMatcher matcher(pattern, line);
        while (matcher.find()) {
            if (anyPath) return Found{std::string(matcher.group(1)), std::nullopt, std::nullopt};
            if (auto file = LocationFinder::relative(matcher.group(1), root))
                return Found{*file, number(matcher, 2), number(matcher, 3)};
        }
    }
    return std::nullopt;
}

// Long lines are searched from where paths begin rather than at every position, and "path: text (l:c)" only
// where the line's end allows it; random lines of the pieces that matter (path characters, the characters
// that end a path, every white space character, controls, characters whose case folding changes their
// length, digits of other scripts, unusable paths) find exactly what searching everywhere finds. Half the
// lines end in an "(l:c)" or something close to one, with white space after it, and half of those begin
// with a path and ": ".
TEST(LocationFinderTest, FindsWhatASearchEverywhereFinds) {
    std::vector<std::string> pieces = {
        "a", "src/b.js", ".ts", "x.tsx", "./", "/", "/p/", "/q/", ":", ":12", ":3", "(", ")", "(4,5)", "(6:7)",
        ",", "'", "\"", "[", "]", ",-[", "node_modules/", "../", "\xC3\xA9", "\x01", "\x1C", "\x7F", "1", "py", ".",
        "md", ": ", ".vue", "\xD9\xA3", "\xC5\xBF", "\xE2\x84\xAA", "\xC4\xB0", "\xC3\x9F",
        // Unusable locations that a usable one may follow at once.
        "/q/a.js:1", "node_modules/b.ts:2", "c.md:4", "a.ts: "};
    const std::vector<std::string> spaces = testing::whiteSpaceCharacters();
    pieces.insert(pieces.end(), spaces.begin(), spaces.end());
    const std::vector<std::string> ends = {"(6:7)", " (12:3)", "(\xD9\xA3:1)", "(1:\xC3\xA9)", "(1:x)", "(:1)",
                                           "(1:2:3)", "(1:2))", "1:2)", "(1,2)"};
    std::mt19937 random(20261231);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), end(0, ends.size() - 1),
        space(0, spaces.size() - 1), length(1, 24), few(0, 2);
    int found = 0;
    int foundAtEnd = 0;
    for (int round = 0; round < 10000; ++round) {
        const bool endsInNumbers = round % 2 == 0;
        // A usable start for "path: text (l:c)", which the pieces after it may spoil.
        std::string line = round % 4 == 0 ? "src/c.ts: " : "";
        for (std::size_t n = length(random); n > 0; --n) line += pieces[piece(random)];
        if (endsInNumbers) {
            line += ends[end(random)];
            for (std::size_t n = few(random); n > 0; --n) line += spaces[space(random)];
        }
        const auto expected = searchedEverywhere(line, "/p", false);
        ASSERT_EQ(LocationFinder::find(line, "/p"), expected) << line;
        ASSERT_EQ(LocationFinder::mentionsLocation(line), searchedEverywhere(line, "/p", true).has_value()) << line;
        found += expected.has_value();
        // Only "path: text (l:c)" takes these numbers at the end.
        foundAtEnd += expected && ((expected->line == 6 && expected->column == 7) ||
                                   (expected->line == 12 && expected->column == 3));
    }
    // The lines do hold locations, "path: text (l:c)" among them.
    EXPECT_GT(found, 500);
    EXPECT_GT(foundAtEnd, 150);
}

}  // namespace
}  // namespace orvek::project
