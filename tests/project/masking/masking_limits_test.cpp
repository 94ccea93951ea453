// Long and adversarial inputs: every pattern finishes on them (their time per byte is measured in
// bench/masking_bench.cpp), long secrets are still masked, and an engine that gives up hides the text
// instead of returning it.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "project/masking/secret_mask.hpp"
#include "project/masking/secret_mask_engine.hpp"
#include "tests/project/masking/adversarial_texts.hpp"
#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::project {
namespace {

using testing::join;
using testing::mixedChars;
using testing::repeated;

// Every adversarial text, at 100 KB and at 1 MB, with what each pre-check looks for and a token after it:
// the engine finishes without giving up, and the token is still found.
class AdversarialTextTest : public ::testing::TestWithParam<testing::AdversarialText> {};

TEST_P(AdversarialTextTest, FinishesAndStillMasks) {
    const std::string token = join("gh", "p_") + mixedChars(36);
    for (std::size_t bytes : {std::size_t{100 * 1024}, std::size_t{1024 * 1024}}) {
        const std::string masked = SecretMask::mask(GetParam().make(bytes) + testing::preCheckTail() + "\n" + token);
        EXPECT_NE(masked, SecretMask::placeholder) << bytes;
        EXPECT_EQ(masked.find(token), std::string::npos) << bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(MaskingLimitsTest, AdversarialTextTest, ::testing::ValuesIn(testing::adversarialTexts()),
                         [](const ::testing::TestParamInfo<testing::AdversarialText>& info) {
                             std::string name;
                             for (char c : std::string(info.param.label)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

TEST(MaskingLimitsTest, ASecretOfThreeHundredKilobytesIsStillMasked) {
    const std::string value = mixedChars(300 * 1024);
    const std::string escaped = repeated("ab\\\"", 75 * 1024);
    const std::string begin = join("-----BEGIN PRIV", "ATE KEY-----");
    struct Case {
        std::string input, expected;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"password": ")" + escaped + "\"}", R"({"password": "<redacted>"})"},
             {"API_TOKEN=" + value, "API_TOKEN=<redacted>"},
             {"STRIPE_KEY_ID=\"" + value + "\"", "STRIPE_KEY_ID=\"<redacted>\""},
             {"password = \"" + escaped, "password = <redacted>"},
             {begin + value, begin + "<redacted>"},
             {"https://ann:" + value + "@example.com", "https://ann:<redacted>@example.com"},
         }) {
        EXPECT_EQ(SecretMask::mask(c.input), c.expected) << c.input.substr(0, 40);
    }
}

TEST(MaskingLimitsTest, AnEngineThatGivesUpHidesTheText) {
    const std::string json = R"({"password": ")" + repeated("ab\\\"", 50 * 1024) + "\"}";
    platform::RegexOptions tightStack;
    tightStack.stackLimitBytes = 4096;
    EXPECT_EQ(SecretMaskEngine(tightStack).mask(json), std::nullopt);

    platform::RegexOptions tightTime;
    tightTime.timeLimit = 1;
    EXPECT_EQ(SecretMaskEngine(tightTime).mask(repeated("token=x ", 512 * 1024)), std::nullopt);

    // The shared engine has room for the same text.
    EXPECT_EQ(SecretMaskEngine::shared().mask(json), std::optional<std::string>(R"({"password": "<redacted>"})"));
}

}  // namespace
}  // namespace orvek::project
