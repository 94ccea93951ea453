#include "project/devserver/location_finder.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvek::project
