#include "project/devserver/line_assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvek::project {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

const LineAssembler::Clock::time_point start{};

// Feeds each chunk in turn and gathers every line they complete.
Lines feedAll(LineAssembler& assembler, const std::vector<std::string>& chunks) {
    Lines out;
    for (const auto& chunk : chunks) {
        for (auto& line : assembler.feed(chunk, start)) out.push_back(std::move(line));
    }
    return out;
}

TEST(LineAssemblerTest, LineEndsAndCarriageReturns) {
    struct Case {
        const char* label;
        std::vector<std::string> chunks;
        Lines lines;
        std::optional<std::string> rest;
    };
    const std::vector<Case> cases = {
        {"CR LF ends a line like LF", {"a\r\nb\n"}, {"a", "b"}, std::nullopt},
        {"a bare CR redraws the line", {"50%\r60%\r100%\n"}, {"100%"}, std::nullopt},
        {"CR at a chunk end, then LF", {"abc\r", "\ndef"}, {"abc"}, "def"},
        {"CR at a chunk end, then another byte", {"abc\r", "x\n"}, {"x"}, std::nullopt},
        {"several CRs before LF", {"abc\r\r", "\r\n"}, {"abc"}, std::nullopt},
        {"empty lines", {"\n\n"}, {"", ""}, std::nullopt},
        {"text before a trailing CR is kept", {"prompt> \r"}, {}, "prompt> "},
        {"ill-formed UTF-8", {"a\xFF" "b\xE2\x82\n"}, {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}, std::nullopt},
        {"a character split across chunks", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, std::nullopt},
    };
    for (const auto& c : cases) {
        LineAssembler assembler;
        EXPECT_EQ(feedAll(assembler, c.chunks), c.lines) << c.label;
        EXPECT_EQ(assembler.flush(), c.rest) << c.label;
        EXPECT_EQ(assembler.flush(), std::nullopt) << c.label;
    }
}

TEST(LineAssemblerTest, LongLinesAreSplitAtTheLimit) {
    LineAssembler assembler;
    const std::string full(LineAssembler::maxPending, 'x');
    EXPECT_EQ(assembler.feed(full.substr(0, 10000), start), Lines{});
    EXPECT_EQ(assembler.feed(full.substr(10000) + "yz\n", start), (Lines{full, "yz"}));

    // A character that would straddle the limit goes whole to the next line.
    const std::string almost(LineAssembler::maxPending - 1, 'x');
    EXPECT_EQ(assembler.feed(almost + "\xC3\xA9" "z\n", start), (Lines{almost, "\xC3\xA9z"}));
}

// An over-long line is cut back to the separators nearest the limit, so that what runs across it stays
// whole: each case is the text that ends the first piece (padded in front to the limit) and what the line
// goes on with, and the first piece's last bytes. No piece is longer than the limit and no byte is lost.
TEST(LineAssemblerTest, LongLinesAreCutAfterTheLastSeparatorBeforeTheLimit) {
    struct Case {
        const char* label;
        std::string end, rest, firstEnds;
    };
    const std::size_t window = LineAssembler::cutWindow;
    const std::vector<Case> cases = {
        {"after the last blanks", "a b  ghp_12", "34", "a b  "},
        {"a comma run before later blanks", "x\",\"auth\":\"Bearer ab", "cd", "x\","},
        {"blanks beside a colon or equals sign only when there are no others", "a b: c =d", "e", "a "},
        {"beside a colon when nothing else", "xLocal:   http://localhost:29", "383/", "xLocal:   "},
        {"a separator first in the window", " " + std::string(window - 1, 'x'), "y", " "},
        {"a separator just before the window", " " + std::string(window, 'x'), "y", std::string(16, 'x')},
        {"at the limit itself", "abc ", "def", "abc "},
    };
    for (const Case& c : cases) {
        const std::string line = std::string(LineAssembler::maxPending - c.end.size(), 'p') + c.end + c.rest;
        LineAssembler assembler;
        Lines lines = assembler.feed(line + "\n", start);
        ASSERT_EQ(lines.size(), 2u) << c.label;
        EXPECT_LE(lines[0].size(), LineAssembler::maxPending) << c.label;
        EXPECT_TRUE(lines[0].ends_with(c.firstEnds)) << c.label << ": " << lines[0].substr(lines[0].size() - 40);
        EXPECT_EQ(lines[0] + lines[1], line) << c.label;
    }
}

TEST(LineAssemblerTest, QuietFlushAfterExactlyTheInterval) {
    LineAssembler assembler;
    EXPECT_EQ(assembler.flushIfQuiet(start), std::nullopt);  // nothing fed yet
    assembler.feed("Proceed? (y/n) ", start);
    EXPECT_EQ(assembler.flushIfQuiet(start + milliseconds(190)), std::nullopt);
    // An empty chunk yields nothing but restarts the quiet time.
    EXPECT_EQ(assembler.feed("", start + milliseconds(190)), Lines{});
    EXPECT_EQ(assembler.flushIfQuiet(start + milliseconds(200)), std::nullopt);
    EXPECT_EQ(assembler.flushIfQuiet(start + milliseconds(389)), std::nullopt);
    EXPECT_EQ(assembler.flushIfQuiet(start + milliseconds(390)), "Proceed? (y/n) ");
    EXPECT_EQ(assembler.flushIfQuiet(start + milliseconds(900)), std::nullopt);  // already handed out

    assembler.feed("abc\r", start);  // a flushed line forgets its carriage return too
    EXPECT_EQ(assembler.flushIfQuiet(start + LineAssembler::quietInterval), "abc");
    EXPECT_EQ(assembler.feed("\n", start), Lines{""});
}

}  // namespace
}  // namespace orvek::project
