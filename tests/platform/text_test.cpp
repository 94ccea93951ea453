#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvek::platform {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(UTF8, RepairReplacesEachMaximalSubpart) {
    struct Case {
        std::string input;
        std::string repaired;
    };
    const std::string f = fffd;
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\xAF", f + f},                  // overlong: C0 never starts a sequence
        {"\xF0\x9F\x98", f},                  // a truncated four-byte sequence at the end is one subpart
        {"\xF0\x9F\x98x", f + "x"},
        {"a\xE2\x82" "b", "a" + f + "b"},
        {"\xED\xA0\x80", f + f + f},          // an encoded surrogate
        {"\xE0\x80\x80", f + f + f},          // overlong three-byte form
        {"\xF4\x90\x80\x80", f + f + f + f},  // above U+10FFFF
        {"\xF5\x80", f + f},
        {"\x80\xBF", f + f},                  // lone continuation bytes
        {"\xFF\xFE", f + f},
        // The Unicode standard's own example of U+FFFD substitution.
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + f + f + f + "b" + f + "c" + f + f + "d"},
        // Ill-formed bytes after a long ASCII run (the word-at-a-time path) and at the very end.
        {std::string(37, 'a') + "\xC3" + std::string(9, 'b') + "\xE2\x82", std::string(37, 'a') + f +
                                                                                 std::string(9, 'b') + f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.input), c.repaired) << c.input;
        EXPECT_EQ(isValidUTF8(c.input), c.input == c.repaired) << c.input;
        EXPECT_TRUE(isValidUTF8(c.repaired));
        // Decoding agrees with repair on every ill-formed sequence.
        EXPECT_EQ(encodeUTF8(decodeUTF8(c.input)), c.repaired) << c.input;
    }
}

TEST(UTF8, EncodeAndCountScalars) {
    EXPECT_EQ(encodeUTF8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::string out;
    appendUTF8(out, 0xD800);
    appendUTF8(out, 0x110000);
    EXPECT_EQ(out, fffd + fffd);
    EXPECT_EQ(scalarCount("e\xCC\x81\xF0\x9F\x91\x8D"), 3u);
    EXPECT_EQ(scalarCount(""), 0u);
}

TEST(Trim, UnicodeWhitespaceAndSpacesAndTabs) {
    struct Case {
        std::string input;
        std::string unicode;
        std::string spacesAndTabs;
        std::string exceptLineBreaks;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t ", "", "", ""},
        {"a b", "a b", "a b", "a b"},
        {" \t a\n \t", "a", "a\n", "a\n"},
        {"\xE3\x80\x80\r\n\xC2\xA0x y\xE2\x80\xA8\xC2\x85", "x y", "\xE3\x80\x80\r\n\xC2\xA0x y\xE2\x80\xA8\xC2\x85",
         "\r\n\xC2\xA0x y\xE2\x80\xA8\xC2\x85"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
        {"x \xC2", "x \xC2", "x \xC2", "x \xC2"},                      // a broken sequence at the end stays
        {"\n\xE2\x80\x83", "", "\n\xE2\x80\x83", "\n"},
        // Every white space but the seven line breaks goes.
        {"\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\t\xE2\x80\x80", "x",
         "\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\t\xE2\x80\x80", "x"},
        {"\v\f\xE2\x80\xA9x\xC2\x85", "x", "\v\f\xE2\x80\xA9x\xC2\x85", "\v\f\xE2\x80\xA9x\xC2\x85"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespace(c.input), c.unicode) << c.input;
        EXPECT_EQ(trimSpacesAndTabs(c.input), c.spacesAndTabs) << c.input;
        EXPECT_EQ(trimWhitespaceExceptLineBreaks(c.input), c.exceptLineBreaks) << c.input;
    }
    EXPECT_TRUE(isUnicodeWhitespace(U'\u3000'));
    EXPECT_TRUE(isUnicodeWhitespace(U'\u0085'));
    EXPECT_FALSE(isUnicodeWhitespace(U'\u200B'));
    EXPECT_FALSE(isUnicodeWhitespace(0x110000));
}

TEST(Characters, CountAndPrefix) {
    const std::string eAcute = "e\xCC\x81";                                        // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string flags = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // FR DE
    const std::string jamo = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";               // one Hangul syllable
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"\r\r\n\n", 3},
        {"\t\x01", 2},
        {eAcute, 1},
        {"ab" + eAcute, 3},  // the ASCII byte before a combining mark belongs to its character
        {family, 1},
        {flags, 2},
        {jamo, 1},
        {"x\r\n" + eAcute + "yz" + family + "\r\n", 7},
        {repeat("ab\r\n", 100) + eAcute, 301},
    };
    for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.text;

    EXPECT_EQ(prefixCharacters("abc", 0), "");
    EXPECT_EQ(prefixCharacters("abc", 2), "ab");
    EXPECT_EQ(prefixCharacters("abc", 10), "abc");
    EXPECT_EQ(prefixCharacters("a\r\nb", 2), "a\r\n");
    EXPECT_EQ(prefixCharacters("a" + eAcute + "b", 2), "a" + eAcute);
    EXPECT_EQ(prefixCharacters(family + flags, 2), family + flags.substr(0, 8));
}

TEST(Characters, PrefixBytesEndsOnABoundary) {
    const std::string eAcute = "e\xCC\x81";
    const std::string thumbTone = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up with a skin tone: one character
    struct Case {
        std::string text;
        std::size_t maxBytes;
        std::string prefix;
    };
    const Case cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"abc", 99, "abc"},
        {"abc", 0, ""},
        {"a\r\nb", 2, "a"},
        {"a\r\nb", 3, "a\r\n"},
        {"a\xC3\xA9", 2, "a"},         // never inside a UTF-8 sequence
        {"a" + eAcute, 2, "a"},        // nor between a letter and its combining mark
        {"ab" + eAcute, 4, "ab"},
        {"ab" + eAcute + "c", 5, "ab" + eAcute},
        {thumbTone + "x", 8, thumbTone},
        {thumbTone + "x", 7, ""},
        {thumbTone + "x", 4, ""},
        {"x" + thumbTone + thumbTone, 12, "x" + thumbTone},
    };
    for (const auto& c : cases) EXPECT_EQ(prefixBytesAtCharacterBoundary(c.text, c.maxBytes), c.prefix)
        << c.text << " @" << c.maxBytes;
}

TEST(CaseMapping, RootLocale) {
    EXPECT_EQ(lowercased("Hello WORLD"), "hello world");
    EXPECT_EQ(uppercased("hello"), "HELLO");
    EXPECT_EQ(lowercased("\xC3\x80\xC3\x89"), "\xC3\xA0\xC3\xA9");  // À É
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");           // ß
    // Root locale: I lower-cases to i and i upper-cases to I, whatever the process locale.
    EXPECT_EQ(uppercased("i\xC3\xA9"), "I\xC3\x89");
    EXPECT_EQ(lowercased("I\xC3\x89"), "i\xC3\xA9");
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // İ keeps its dot as a combining mark
    EXPECT_EQ(asciiLowercased("\xC3\x80" "AbC-1"), "\xC3\x80" "abc-1");
}

}  // namespace
}  // namespace orvek::platform
