/*
 * Feeds lines in order to one SecretMask::LineMasker and checks that it remembers, from line to
 * line, whether it is inside a private key block. A begin line opens the block, the lines after it
 * come back as the placeholder, and a matching end line or a limit on hidden lines closes it. The
 * tests watch that state through keyLines(), which counts the lines hidden in the open block and
 * tests false once no block is open.
 */
#include <gtest/gtest.h>

#include <vector>

#include "project/masking/secret_mask.hpp"
#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::project {
namespace {

using testing::join;
using testing::mixedChars;

const std::string beginLine = join("-----BEGIN OPENSSH PRIV", "ATE KEY-----");
const std::string endLine = join("-----END OPENSSH PRIV", "ATE KEY-----");

std::vector<std::string> maskAll(SecretMask::LineMasker& masker, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(masker.mask(line));
    return out;
}

TEST(LineMaskerTest, HidesEachBodyLineAndMasksTheLineAfterTheEnd) {
    for (std::string lineEnd : {"", "\r"}) {  // lines split at LF, and at LF of CR LF
        SecretMask::LineMasker masker;
        // The last line proves that the block is closed: inside it the whole line would turn into
        // the placeholder, but here only the value after password= does. A \r stays on the two
        // boundary lines and vanishes with the hidden body lines.
        auto out = maskAll(masker, {"key follows:", beginLine + lineEnd, mixedChars(70) + lineEnd, "short" + lineEnd,
                                    endLine + lineEnd, "password=hunter2"});
        std::vector<std::string> expected = {"key follows:", beginLine + lineEnd, "<redacted>", "<redacted>",
                                             endLine + lineEnd, "password=<redacted>"};
        EXPECT_EQ(out, expected) << "line end " << lineEnd.size();
        EXPECT_FALSE(masker.keyLines());
    }
}

TEST(LineMaskerTest, ABlockWithoutAnEndHidesAtMostTwoHundredLines) {
    SecretMask::LineMasker masker;
    masker.mask(beginLine + "  \t");
    for (int i = 1; i <= 200; ++i) {
        ASSERT_EQ(masker.mask("body " + std::to_string(i)), "<redacted>") << i;
    }
    // The 200th hidden line closes the block by itself, before a 201st line arrives.
    EXPECT_FALSE(masker.keyLines());
    EXPECT_EQ(masker.mask("body 201"), "body 201");
}

TEST(LineMaskerTest, BeginAndEndOnOneLineOpenNoBlock) {
    SecretMask::LineMasker masker;
    EXPECT_EQ(masker.mask(beginLine + mixedChars(40) + endLine), beginLine + "<redacted>" + endLine);
    EXPECT_FALSE(masker.keyLines());
    EXPECT_EQ(masker.mask("next line"), "next line");
}

TEST(LineMaskerTest, AnEndLineThatBeginsTheNextKeyKeepsHiding) {
    SecretMask::LineMasker masker;
    masker.mask(beginLine);
    masker.mask(mixedChars(64));
    // The tail of a key pasted right before the next one: its body part is hidden, the boundaries stay.
    EXPECT_EQ(masker.mask(mixedChars(12) + endLine + beginLine), "<redacted>" + endLine + beginLine);
    // The count restarts at 0 for the new block instead of going on from the one line hidden
    // before.
    EXPECT_EQ(masker.keyLines(), 0);
    EXPECT_EQ(masker.mask(mixedChars(64)), "<redacted>");
    // Blanks ahead of the end marker are dropped without a placeholder, unlike the 12 key
    // characters above.
    EXPECT_EQ(masker.mask("  " + endLine), endLine);
    EXPECT_EQ(masker.mask("after"), "after");
}

TEST(LineMaskerTest, AKeyRightAfterAnEndLineOpensANewBlock) {
    SecretMask::LineMasker masker;
    auto out = maskAll(masker, {beginLine, mixedChars(64), endLine, beginLine, mixedChars(64), endLine, "done"});
    std::vector<std::string> expected = {beginLine, "<redacted>", endLine, beginLine, "<redacted>", endLine, "done"};
    EXPECT_EQ(out, expected);
}

TEST(LineMaskerTest, AnEndOfAnotherKindDoesNotCloseTheBlock) {
    SecretMask::LineMasker masker;
    masker.mask(beginLine);
    EXPECT_EQ(masker.mask("-----END CERTIFICATE-----"), "<redacted>");
    // The foreign end line was hidden as body, so it counts towards the limit.
    EXPECT_EQ(masker.keyLines(), 1);
}

}  // namespace
}  // namespace orvek::project
