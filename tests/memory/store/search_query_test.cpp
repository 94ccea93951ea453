// How free text becomes the strict and the any-word MATCH texts.

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "memory/store/fts_query.hpp"

namespace orvek::memory {
namespace {

std::string words(int count, const std::string& separator, int first = 1) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        if (i > first) text += separator;
        text += "w" + std::to_string(i);
    }
    return text;
}

// The terms w1..wN quoted one by one and joined, or quoted together as one phrase.
std::string quotedEach(int count, const std::string& separator) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) text += separator;
        text += "\"w" + std::to_string(i) + "\"";
    }
    return text;
}

struct Row {
    std::string query;
    std::optional<std::string> strict;   // std::nullopt: no query, the search lists instead
    std::optional<std::string> anyWord;  // std::nullopt: no fallback statement
};

TEST(FTSQueryTest, ParsesQueriesIntoStrictAndAnyWordTexts) {
    const std::vector<Row> rows = {
        {"coffee morning", R"("coffee" "morning"*)", R"("coffee" OR "morning"*)"},
        {"coffee OR tea morning", R"(("coffee") OR ("tea" "morning"*))", R"("coffee" OR "tea" OR "morning"*)"},
        {R"("black coffee")", R"("black coffee")", std::nullopt},
        {"coffee OR", R"("coffee"*)", std::nullopt},
        {R"(black "coffee)", R"("black" "coffee"*)", R"("black" OR "coffee"*)"},
        {"OR", R"("or"*)", std::nullopt},
        {"AND", R"("and"*)", std::nullopt},
        {R"(a"b)", R"("a" "b"*)", R"("a" OR "b"*)"},
        {R"("x OR y")", R"("x or y")", std::nullopt},
        {"OR OR coffee", R"("coffee"*)", std::nullopt},
        {"AND OR", R"("and" "or"*)", R"("and" OR "or"*)"},
        {"coffee AND tea", R"("coffee" "tea"*)", R"("coffee" OR "tea"*)"},
        {"coffee OR tea OR", R"(("coffee") OR ("tea"*))", std::nullopt},
        {"or and", R"("or" "and"*)", R"("or" OR "and"*)"},  // only upper-case connectors connect
        {"Can't stop-now!", R"("can t" "stop now"*)", R"("can t" OR "stop now"*)"},
        {R"("tea" coffee)", R"("tea" "coffee"*)", R"("tea" OR "coffee"*)"},
        {R"(coffee "tea")", R"("coffee" "tea")", R"("coffee" OR "tea")"},
        {R"("" coffee "!!")", R"("coffee"*)", std::nullopt},
        // Every script's letters and numbers make words; Unicode white space separates chunks.
        {"Ünïcode ÉCOLE", R"("ünïcode" "école"*)", R"("ünïcode" OR "école"*)"},
        {"東京 タワー", R"("東京" "タワー"*)", R"("東京" OR "タワー"*)"},
        {"room ٣٤", R"("room" "٣٤"*)", R"("room" OR "٣٤"*)"},
        {"coffee\u2003tea", R"("coffee" "tea"*)", R"("coffee" OR "tea"*)"},
        {"coffee\u00a0tea", R"("coffee" "tea"*)", R"("coffee" OR "tea"*)"},
        {"caf\xff\xfe tea", R"("caf" "tea"*)", R"("caf" OR "tea"*)"},
        // Combining marks stay with the letter they follow (decomposed accents, Indic vowel signs); a mark
        // with no letter before it separates.
        {"NAI\u0308VE cafe\u0301", "\"nai\u0308ve\" \"cafe\u0301\"*", "\"nai\u0308ve\" OR \"cafe\u0301\"*"},
        {"हिन्दी भाषा", R"("हिन्दी" "भाषा"*)", R"("हिन्दी" OR "भाषा"*)"},
        {"\u0301tea -\u0301", R"("tea"*)", std::nullopt},
        // Nothing that makes a word: no query.
        {"", std::nullopt, std::nullopt},
        {" \t\n ", std::nullopt, std::nullopt},
        {"?! -- ...", std::nullopt, std::nullopt},
        {R"(" ")", std::nullopt, std::nullopt},
        // Limits: 32 terms, 32 words per term; a query that hits one gets no star.
        {words(32, " "), quotedEach(31, " ") + " \"w32\"*", quotedEach(31, " OR ") + " OR \"w32\"*"},
        {words(33, " "), quotedEach(32, " "), quotedEach(32, " OR ")},
        {words(40, "-"), "\"" + words(32, " ") + "\"", std::nullopt},
        {words(32, "-"), "\"" + words(32, " ") + "\"*", std::nullopt},
        {words(33, "-"), "\"" + words(32, " ") + "\"", std::nullopt},
        // With the terms full, a chunk without words is no term and hits no limit.
        {words(32, " ") + " !! ?", quotedEach(31, " ") + " \"w32\"*", quotedEach(31, " OR ") + " OR \"w32\"*"},
        // The chunks after an over-long one in the same stretch of bare text still count.
        {words(40, "-") + " tea", "\"" + words(32, " ") + "\" \"tea\"", "\"" + words(32, " ") + "\" OR \"tea\""},
        // After an over-long quoted phrase the rest of the query is not read.
        {"\"" + words(40, " ") + "\" tea", "\"" + words(32, " ") + "\"", std::nullopt},
        {words(32, " ") + " \"tea\"", quotedEach(32, " "), quotedEach(32, " OR ")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        const auto parsed = FTSQuery::forSearch(row.query);
        ASSERT_EQ(parsed.has_value(), row.strict.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->strict(), *row.strict);
        EXPECT_EQ(parsed->anyWord(), row.anyWord);
    }
}

TEST(FTSQueryTest, ConnectorsAreWordsOnlyWhenAskedOrAsTheOnlyWords) {
    EXPECT_FALSE(FTSQuery::parse("OR AND", false).has_value());
    const auto plain = FTSQuery::parse("tea OR coffee", true);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->strict(), R"("tea" "or" "coffee"*)");
}

TEST(FTSQueryTest, SplitsWordsAtEveryNonLetter) {
    EXPECT_EQ(FTSQuery::tokenWords("Can't stop-now!"), (std::vector<std::string>{"can", "t", "stop", "now"}));
    EXPECT_EQ(FTSQuery::tokenWords("ÀÉÎ_x"), (std::vector<std::string>{"àéî", "x"}));
    EXPECT_EQ(FTSQuery::tokenWords("IRIS"), (std::vector<std::string>{"iris"}));
    EXPECT_TRUE(FTSQuery::tokenWords("\"*^:()").empty());
}

// Lower-casing ignores ICU's default locale: a capital I is always i, also in a word that takes ICU's path
// (one with a letter beyond ASCII). The check runs in a fresh process, where the Turkish default is in
// place before the first word is ever lower-cased.
[[noreturn]] void lowerCaseUnderATurkishDefault() {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    const std::vector<std::string> expected = {"iris", "iğdir"};
    std::exit(U_SUCCESS(status) && FTSQuery::tokenWords("IRIS IĞDIR") == expected ? 0 : 1);
}

TEST(FTSQueryDeathTest, LowerCasesInTheRootLocaleWhateverTheDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lowerCaseUnderATurkishDefault(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvek::memory
