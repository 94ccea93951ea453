/*
 * Pins down how patterns, matchers, templates and the related text helpers behave. A Regex holds
 * the pattern and offers one-call passes that return an empty optional when the engine fails; a
 * RegexMatcher walks one text, keeps the state of the last match, and reports failure through
 * failed(). The later tests compare two routes to the same answer, such as the line-end helpers
 * with "." and "$", or expand with replaceAll.
 */
#include "platform/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.hpp"

namespace orvek::platform {
namespace {

TEST(Regex, PositionsAreByteOffsets) {
    const std::string text = "\xC3\xA9\xC3\xA9" "bb\xE2\x82\xAC" "b\xF0\x9F\x98\x80" "bbb";  // ééb b€b😀bbb
    Regex regex("b+");
    RegexMatcher matcher(regex, text);
    ASSERT_TRUE(matcher.find());
    // Each é takes two bytes, so "bb" covers bytes 4 to 6. The three-byte euro sign puts the next
    // "b" at 9, and the four-byte emoji after it puts "bbb" at 14.
    EXPECT_EQ(matcher.start(), 4u);
    EXPECT_EQ(matcher.end(), 6u);
    ASSERT_TRUE(matcher.find());
    EXPECT_EQ(matcher.start(), 9u);
    ASSERT_TRUE(matcher.find());
    EXPECT_EQ(matcher.start(), 14u);
    EXPECT_EQ(matcher.group(), "bbb");
    EXPECT_FALSE(matcher.find());
    EXPECT_FALSE(matcher.failed());

    // Byte 7 lies inside the euro sign, which fills bytes 6 to 8, and the search still goes on to
    // the "b" at 9. A start past the end of the text is just no match, not an engine failure.
    ASSERT_TRUE(matcher.find(7));
    EXPECT_EQ(matcher.start(), 9u);
    EXPECT_FALSE(matcher.find(text.size() + 1));
    EXPECT_FALSE(matcher.failed());

    // "." is one scalar, whatever its length in bytes.
    RegexMatcher dots(Regex("(.)(.)$"), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
    // The Regex was a temporary that is gone by now, so the matcher must not depend on the
    // caller's object staying alive.
    ASSERT_TRUE(dots.find());
    EXPECT_EQ(dots.start(1), 1u);
    EXPECT_EQ(dots.group(2), "\xF0\x9F\x98\x80");
}

TEST(Regex, GroupsThatDidNotTakePart) {
    Regex regex("(a)|(b)(x)?");
    RegexMatcher matcher(regex, "zb");
    ASSERT_TRUE(matcher.find());
    EXPECT_EQ(matcher.groupCount(), 3);
    EXPECT_FALSE(matcher.matched(1));
    EXPECT_TRUE(matcher.matched(2));
    // Group 3 sits in the branch that matched but was skipped by its "?". Group 4 does not exist,
    // and asking about it gives false as well.
    EXPECT_FALSE(matcher.matched(3));
    EXPECT_FALSE(matcher.matched(4));
    EXPECT_EQ(matcher.group(1), "");
    EXPECT_EQ(matcher.group(2), "b");
    EXPECT_EQ(matcher.start(2), 1u);
}

TEST(Regex, WholeAndAnchoredMatches) {
    // These calls return an optional bool. Comparing with false therefore also shows that the
    // engine did not fail, since an empty optional is not equal to false.
    EXPECT_EQ(Regex("a+b").fullMatch("aab"), true);
    EXPECT_EQ(Regex("a+b").fullMatch("aabc"), false);
    EXPECT_EQ(Regex("a+b").search("xxaab"), true);
    EXPECT_EQ(Regex("q").search(""), false);
    EXPECT_EQ(Regex("^$").search(""), true);
    RegexMatcher prefix(Regex("ab"), "abc");
    EXPECT_TRUE(prefix.lookingAt());
    RegexMatcher notPrefix(Regex("bc"), "abc");
    // "bc" does occur in the text, at byte 1, but lookingAt accepts a match only at the start.
    EXPECT_FALSE(notPrefix.lookingAt());
    EXPECT_FALSE(notPrefix.matches());
}

TEST(Regex, Options) {
    struct Case {
        const char* pattern;
        RegexOptions options;
        const char* text;
        bool found;
    };
    RegexOptions insensitive;
    insensitive.caseInsensitive = true;
    RegexOptions multiline;
    multiline.multiline = true;
    RegexOptions dotAll;
    dotAll.dotAll = true;
    // Inline flags such as "(?i)" must give the same answer as the matching option. The accented
    // rows show that case folding and the letter classes work beyond ASCII.
    const Case cases[] = {
        {"hello", {}, "HeLLo", false},
        {"hello", insensitive, "HeLLo", true},
        {"(?i)hello", {}, "HeLLo", true},
        {"\xC3\xA9" "cole", insensitive, "\xC3\x89" "COLE", true},  // école / ÉCOLE
        {"^b$", {}, "a\nb\nc", false},
        {"^b$", multiline, "a\nb\nc", true},
        {"(?m)^b$", {}, "a\nb\nc", true},
        {"a.b", {}, "a\nb", false},
        {"a.b", dotAll, "a\nb", true},
        {"(?<=\\$)\\d+\\b", {}, "cost $42 now", true},
        {"\\p{Lu}\\p{Ll}+", {}, "\xC3\x89t\xC3\xA9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern, c.options).search(c.text), c.found) << c.pattern;
}

TEST(Regex, InvalidPatternThrows) {
    EXPECT_THROW(Regex("(unclosed"), RegexError);
    EXPECT_THROW(Regex("a{2,1}"), RegexError);
    try {
        Regex("[z-a]");
        FAIL();
    } catch (const RegexError& error) {
        // The message has to quote the pattern, so that whoever catches the error can tell which
        // one was bad.
        EXPECT_NE(std::string(error.what()).find("[z-a]"), std::string::npos);
    }
}

TEST(Regex, EngineFailuresAreReportedNotHidden) {
    // Catastrophic backtracking stopped by the time limit.
    RegexOptions timed;
    timed.timeLimit = 1;
    Regex slow("(a+)+$", timed);
    // The final "!" rules out a match, and 64 letters can be split among the repeats of the group
    // in 2^63 ways, so the pass cannot finish by trying them all.
    const std::string hostile = std::string(64, 'a') + "!";
    EXPECT_EQ(slow.search(hostile), std::nullopt);
    EXPECT_EQ(slow.fullMatch(hostile), std::nullopt);
    EXPECT_EQ(slow.replaceAll(hostile, "x"), std::nullopt);
    RegexMatcher matcher(slow, hostile);
    EXPECT_FALSE(matcher.find());
    EXPECT_TRUE(matcher.failed());
    EXPECT_FALSE(matcher.find());  // stays failed

    // A backtracking stack limit that a long input exceeds; without a limit the same pass succeeds.
    RegexOptions tinyStack;
    tinyStack.stackLimitBytes = 1024;
    // Every turn of the starred group leaves something to backtrack to, so 100000 letters far
    // outgrow 1024 bytes.
    const std::string longText = std::string(100000, 'a') + "c";
    EXPECT_EQ(Regex("(a|b)*c", tinyStack).search(longText), std::nullopt);
    EXPECT_EQ(Regex("(a|b)*c", tinyStack).replaceAll(longText, "x"), std::nullopt);
    EXPECT_EQ(Regex("(a|b)*c").search(longText), true);

    // A moved-from pattern fails its passes instead of crashing.
    Regex moved("a");
    Regex taken(std::move(moved));
    EXPECT_EQ(taken.search("a"), true);
    EXPECT_EQ(moved.search("a"), std::nullopt);  // NOLINT(bugprone-use-after-move)
}

TEST(Regex, AMatcherResetToAnotherTextStartsAFreshPass) {
    Regex regex("(b+)(x)?");
    RegexMatcher matcher(regex, "abx");
    ASSERT_TRUE(matcher.find());
    EXPECT_TRUE(matcher.matched(2));
    const std::string next = "\xC3\xA9zbb";
    matcher.reset(next);
    EXPECT_FALSE(matcher.matched(1));  // nothing carried over from the last text
    ASSERT_TRUE(matcher.find());
    // The é takes bytes 0 and 1 and "z" byte 2, so the offset counts from the start of the new
    // text.
    EXPECT_EQ(matcher.start(), 3u);
    EXPECT_EQ(matcher.group(1), "bb");
    EXPECT_FALSE(matcher.matched(2));
    EXPECT_FALSE(matcher.find());
    matcher.reset("b");
    // The pass before this ended with no match; the reset makes the matcher usable again, here
    // with a start offset of 0.
    EXPECT_TRUE(matcher.lookingAt(0));
    matcher.reset("");
    EXPECT_FALSE(matcher.find());
    EXPECT_FALSE(matcher.failed());

    // An engine failure ends one pass only; a matcher of a pattern that never compiled stays failed.
    RegexOptions timed;
    timed.timeLimit = 1;
    Regex slow("(a+)+$", timed);
    const std::string hostile = std::string(64, 'a') + "!";
    RegexMatcher slowMatcher(slow, hostile);
    EXPECT_FALSE(slowMatcher.find());
    EXPECT_TRUE(slowMatcher.failed());
    // The same slow pattern copes with "aa", because the greedy group reaches the end at once and
    // nothing has to be retried.
    slowMatcher.reset("aa");
    EXPECT_TRUE(slowMatcher.find());
    EXPECT_FALSE(slowMatcher.failed());
    Regex moved("a");
    Regex taken(std::move(moved));
    RegexMatcher none(moved, "a");  // NOLINT(bugprone-use-after-move)
    none.reset("a");
    EXPECT_FALSE(none.find());
    EXPECT_TRUE(none.failed());
}

TEST(Regex, ReplaceAllWithTemplates) {
    Regex regex("(\\w+)@(?<host>\\w+)");
    struct Case {
        const char* replacement;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"$2:$1", "to bob:ann, cat:dan!"},
        {"${host}", "to bob, cat!"},
        {"[$0]", "to [ann@bob], [dan@cat]!"},
        {"\\$1", "to $1, $1!"},
        {"$12", "to ann2, dan2!"},  // digits are taken only while they name a group
        {"a\\\\b\\n", "to a\\bn, a\\bn!"},
        {"\\u00e9\\U0001F600", "to \xC3\xA9\xF0\x9F\x98\x80, \xC3\xA9\xF0\x9F\x98\x80!"},
        {"\\uD83D\\uDE00", "to \xF0\x9F\x98\x80, \xF0\x9F\x98\x80!"},
        {"$3", std::nullopt},
        {"$x", std::nullopt},
        {"$", std::nullopt},
        {"${nope}", std::nullopt},
        {"${host", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(regex.replaceAll("to ann@bob, dan@cat!", c.replacement), c.result)
        << c.replacement;
    // A template is only read when something matches.
    EXPECT_EQ(regex.replaceAll("nothing here", "$9"), "nothing here");
    EXPECT_EQ(Regex("\xE2\x82\xAC").replaceAll("1\xE2\x82\xAC 2\xE2\x82\xAC", "EUR"), "1EUR 2EUR");
}

TEST(Regex, ReplaceAllWithCallback) {
    Regex regex("\\d+");
    // The callback receives the matcher standing on the current match, so group() is the digits
    // just found: "22" becomes "44".
    auto doubled = [](const RegexMatcher& m) { return std::to_string(2 * std::stoi(std::string(m.group()))); };
    EXPECT_EQ(regex.replaceAll("a1 b22 \xC3\xA9" "333", doubled), "a2 b44 \xC3\xA9" "666");
    EXPECT_EQ(regex.replaceAll("", doubled), "");
    // Empty matches fall between scalars, never inside one.
    EXPECT_EQ(Regex("x*").replaceAll("a\xC3\xA9", [](const RegexMatcher&) { return std::string("-"); }),
              "-a-\xC3\xA9-");
}

// The line ends found in code are the characters "." does not take, and Unicode white space is what \s
// takes, for every scalar; the last place "$" stands is where the engine's "$" stands last.
TEST(Regex, LineEndsAndWhiteSpaceAsTheEngineReadsThem) {
    const Regex dot("."), space("\\s");
    // Both matchers are built once and reset for each scalar, which keeps a loop over more than a
    // million values affordable.
    RegexMatcher any(dot, ""), white(space, "");
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalars and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string scalar = encodeUTF8(std::u32string(1, c));
        const std::string text = "a" + scalar + "b";
        any.reset(scalar);
        white.reset(scalar);
        ASSERT_EQ(white.matches(), isUnicodeWhitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
        const std::optional<LineEnd> found = lastLineEnd(text);
        // The text is a single scalar, so "." fails to match it whole exactly when the scalar is a
        // line end.
        ASSERT_EQ(found.has_value(), !any.matches()) << std::hex << static_cast<std::uint32_t>(c);
        if (found) {
            EXPECT_EQ(found->at, 1u);
            EXPECT_EQ(found->length, scalar.size());
            // The limit falls one byte short of the end of the line end: for a three-byte one at
            // bytes 1 to 3 it is 3, where 4 would be needed.
            EXPECT_FALSE(lastLineEnd(text, 1 + scalar.size() - 1).has_value());  // not wholly before the limit
        }
    }
    const Regex end("$");
    // Pairs matter because "\r" followed by "\n" is one line end, which puts "$" at 2, while "\n"
    // twice puts it at 3, before the last one only.
    const std::vector<std::string> pieces = {"\n", "\r", "\r\n", "\x0B", "\xC2\x85", "\xE2\x80\xA8", "x", " "};
    for (const std::string& first : pieces) {
        for (const std::string& second : pieces) {
            const std::string text = "ab" + first + second;
            RegexMatcher matcher(end, text);
            ASSERT_TRUE(matcher.find());
            EXPECT_EQ(endBeforeFinalLineEnd(text), matcher.start()) << text;
        }
    }
}

TEST(Regex, SharedBetweenThreads) {
    // One const pattern serves all eight threads without a lock, so a pass must keep its match
    // state outside the shared object.
    static const Regex pattern("(?<user>[a-z]+)=(\\d+)");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string n = std::to_string(t);
            const std::string text = "k\xC3\xA9 a=" + n + " bb=" + n + n;
            // For t = 3 the text "ké a=3 bb=33" becomes "ké 3:a 33:bb". The "k" is left alone
            // because é, not "=", follows it, so the first match starts at byte 4.
            const std::string expected = "k\xC3\xA9 " + n + ":a " + n + n + ":bb";
            for (int i = 0; i < 500; ++i) {
                if (pattern.replaceAll(text, "$2:${user}") != expected) ++wrong;
                RegexMatcher matcher(pattern, text);
                if (!matcher.find() || matcher.start() != 4) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, ExpandWritesATemplateAsReplaceAllDoes) {
    const Regex regex("(?<first>a+)(b)?");
    for (const char* replacement : {"$2$1", "${first}-\\$", "[$0]", "$", "$x", "${nope}"}) {
        RegexMatcher matcher(regex, "xaab");
        ASSERT_TRUE(matcher.find());
        const std::optional<std::string> whole = regex.replaceAll("xaab", replacement);
        const std::optional<std::string> expanded = matcher.expand(replacement);
        EXPECT_EQ(expanded.has_value(), whole.has_value()) << replacement;
        if (expanded && whole) {
            // The match "aab" runs to the end of the text, so the replaced text is the untouched
            // "x" plus the expanded template.
            EXPECT_EQ("x" + *expanded, *whole) << replacement;
        }
    }
}

}  // namespace
}  // namespace orvek::platform
