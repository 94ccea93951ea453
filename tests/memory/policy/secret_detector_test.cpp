/*
 * Feeds hand-built texts to `SecretDetector` and checks which `SecretPattern`, if there is one, it
 * reports. Most tests hand a table of `Case` rows to `expectCases`, which asks `detect` for the
 * kind and `looksLikeSecret` for the plain yes or no, so the two answers can't drift apart.
 * `repeat` and `sample` build texts of an exact length, so that a row can sit right at a limit or
 * one character short of it. The later tests cover the digit checksum, the precedence between
 * kinds, the labels, and long near-miss inputs that must come back as holding nothing.
 */
#include "memory/policy/secret_detector.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace orvek::memory {
namespace {

using P = SecretPattern;

// Appends `piece` the given number of times; zero gives an empty string. The full size is reserved
// first, since the long inputs below reach about 100,000 characters.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Credential-looking samples are put together here from their prefix and a body, so that the repository
// holds no text that a secret scanner would flag.
std::string sample(std::string_view prefix, char fill, std::size_t count) {
    // Round brackets pick the count-and-fill constructor. With braces the two values would be
    // taken as a list of characters.
    return std::string(prefix) + std::string(count, fill);
}

// One table row: `expected` is empty when the text must not count as a secret.
struct Case {
    std::string text;
    std::optional<SecretPattern> expected;
};

// Checks are non-fatal, so one bad row doesn't hide the rows after it, and the text is printed to
// tell which row failed.
void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(SecretDetector::detect(c.text), c.expected) << "text: " << c.text;
        // The yes-or-no answer is derived from the same expectation, so a row can't pass with a
        // kind from one method and a "no" from the other.
        EXPECT_EQ(SecretDetector::looksLikeSecret(c.text), c.expected.has_value()) << c.text;
    }
}

TEST(SecretDetectorTest, VendorPatternsAtTheirBoundaries) {
    const std::string sk = std::string("s") + "k-";
    // Rows often stand in pairs around a minimum length: the first prefix matches with 8
    // characters after it and not with 7. Where a row tests something else, its length is
    // sufficient, so only that one thing can be the cause: the `x_` variant has the same 20
    // characters that make the `p_` variant match. The row of 31 hex letters between two `g` stays
    // one short of 32, because `g` is no hex digit.
    expectCases({
        {"use " + sample(sk, 'a', 8), P::openAIStyleKey},
        {"use " + sample(sk, 'a', 7), std::nullopt},
        {"x" + sample(sk, 'a', 20), std::nullopt},  // a letter directly before
        {sample(std::string("sk_") + "live_", 'A', 8), P::stripeKey},
        {sample(std::string("rk_") + "test_", '1', 8), P::stripeKey},
        {sample(std::string("sk_") + "live_", 'A', 7), std::nullopt},
        {sample(std::string("gh") + "p_", 'a', 20), P::gitHubToken},
        {sample(std::string("gh") + "x_", 'a', 20), std::nullopt},
        {sample(std::string("gh") + "s_", 'a', 19), std::nullopt},
        {sample(std::string("github") + "_pat_", '_', 20), P::gitHubToken},
        {sample(std::string("xo") + "xb-", '1', 10), P::slackToken},
        {sample(std::string("xo") + "xb-", '1', 9), std::nullopt},
        {sample(std::string("AK") + "IA", 'Z', 16), P::awsAccessKey},
        {sample(std::string("AK") + "IA", 'Z', 17), std::nullopt},  // a capital directly after
        {sample(std::string("AK") + "IA", 'Z', 15), std::nullopt},
        {std::string("ey") + "J" + repeat("a", 8) + "." + repeat("b", 8) + "." + repeat("c", 8), P::jwt},
        {std::string("ey") + "J" + repeat("a", 8) + "." + repeat("b", 8) + "." + repeat("c", 7), std::nullopt},
        {std::string("_ey") + "J" + repeat("a", 8) + "." + repeat("b", 8) + "." + repeat("c", 8), std::nullopt},
        {sample("", 'f', 32), P::hexRun},
        {sample("", 'f', 31), std::nullopt},
        {"id " + repeat("0123456789", 4), P::hexRun},  // a run of 40 is one run
        {"g" + sample("", 'a', 31) + "g", std::nullopt},
        {std::string("-----") + "BEGIN RSA PRIVATE KEY-----", P::pemBlock},
        {std::string("-----") + "BEGIN CERTIFICATE-----", P::pemBlock},
        {std::string("-----") + "BEGIN PUBLIC KEY-----", P::pemBlock},
        {std::string("-----") + "BEGIN MESSAGE-----", std::nullopt},
        {sample(std::string("AI") + "za", 'x', 35), P::googleAPIKey},
        {sample(std::string("AI") + "za", 'x', 34), std::nullopt},
        {sample(std::string("glp") + "at-", 'x', 20), P::gitLabToken},
        {sample(std::string("glp") + "at-", 'x', 19), std::nullopt},
        {sample(std::string("np") + "m_", 'x', 36), P::npmToken},
        {sample(std::string("np") + "m_", 'x', 35), std::nullopt},
        {std::string("S") + "G." + repeat("a", 16) + "." + repeat("b", 16), P::sendGridKey},
        {std::string("S") + "G." + repeat("a", 15) + "." + repeat("b", 16), std::nullopt},
        {sample(std::string("ya") + "29.", 'x', 20), P::googleOAuthToken},
        {sample(std::string("ya") + "29.", 'x', 19), std::nullopt},
    });
}

TEST(SecretDetectorTest, ProsePatternsAtTheirBoundaries) {
    // A value of three characters (`abc`) is too short for an assignment, four (`abcd`) are
    // enough, and the word "is" can stand in for the colon. A URL needs both a user and a password
    // before the host; the colon and at sign in `/a:b@c` belong to the path. `Bearer` needs 16
    // characters, so eight times `a1` matches and 15 letters don't. For `Basic`, 15 lower-case
    // letters and one capital match, while 20 lower-case letters don't.
    expectCases({
        {"password: hunter22", P::credentialAssignment},
        {"password: abc", std::nullopt},
        {"the password is short", P::credentialAssignment},
        {"my PWD was \"abcd\"", P::credentialAssignment},
        {"api-key=abcd", P::credentialAssignment},
        {"API_KEY = 'abcd1234'", P::credentialAssignment},
        {"client secret: abcdef", P::credentialAssignment},
        {"passwords: abcdef", std::nullopt},  // a letter directly after the word
        {"a token isn't here", std::nullopt},
        {std::string("https://") + "user:" + "pw@example.com", P::urlUserInfo},
        {"9" + std::string("git+ssh://") + "me:" + "pw@host", P::urlUserInfo},
        {"https://user@example.com", std::nullopt},
        {"https://example.com/a:b@c", std::nullopt},
        {"Authorization: Bearer " + repeat("a1", 8), P::bearerToken},
        {"BEARER\t" + repeat("Z", 16), P::bearerToken},
        {"bearer " + repeat("a", 15), std::nullopt},
        {"bearer token", std::nullopt},
        {"Basic " + repeat("a", 15) + "Q", P::basicAuth},
        {"basic dXNlcjpwYXNzd29yZA==", P::basicAuth},
        {"basic " + repeat("a", 20), std::nullopt},  // lower-case letters only
        {"Basic knowledge of everything", std::nullopt},
    });
}

TEST(SecretDetectorTest, PaymentCardsNeedLuhnAndThirteenToNineteenDigits) {
    // Worked sum for 4111 1111 1111 1111, doubling every second digit from the right: the 4 gives
    // 8, seven doubled ones give 14, eight plain ones give 8, together 30, a multiple of ten. With
    // a final 2 the sum is 31 and fails, which is also why the full-width row is rejected. Two
    // spaces split the digits into 4 and 12, both below 13.
    expectCases({
        {"card 4111 1111 1111 1111 exp", P::paymentCard},
        {"card 4111-1111-1111-1111", P::paymentCard},
        {"card 4111111111111111", P::paymentCard},
        {"card 4111 1111 1111 1112", std::nullopt},  // one digit changed: Luhn fails
        {"call 4111 1111 1111", std::nullopt},       // 12 digits
        {"id 41111111111111111111", std::nullopt},   // an unbroken run of 20
        {"4111  1111 1111 1111", std::nullopt},      // two spaces break the number
        // Digits of other scripts count with their values.
        {"\u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661",
         P::paymentCard},
        {"\uFF14\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF12",
         std::nullopt},
    });
    // A stretch of whole groups of a longer grouped number can still be a card.
    EXPECT_EQ(SecretDetector::detect("4111 1111 1111 1111 1234"), P::paymentCard);
}

TEST(SecretDetectorTest, LuhnCheck) {
    // From the right the digits add up to 3+2+7+7+9+6+7+4+9+9+7 = 70, which passes. Ending in 0
    // instead of 3 gives 67, which fails.
    EXPECT_TRUE(SecretDetector::passesLuhn(U"79927398713"));
    EXPECT_FALSE(SecretDetector::passesLuhn(U"79927398710"));
    EXPECT_TRUE(SecretDetector::passesLuhn(U"\u0967\u0968\u0969\u0966"));  // Devanagari 1230: 2+2+6+0
    // A character that is not a digit makes the whole check fail; it is not skipped.
    EXPECT_FALSE(SecretDetector::passesLuhn(U"12a0"));
    // An empty sum is 0 and so passes. A true result therefore says nothing about length, which
    // has to be tested separately.
    EXPECT_TRUE(SecretDetector::passesLuhn(U""));
}

TEST(SecretDetectorTest, DotEnvContents) {
    // A single ordinary assignment such as `DEBUG=true` is not enough, but two such lines are. One
    // line suffices if its name speaks of a key and its value is neither a boolean nor a number;
    // signed, exponent, hexadecimal and infinite forms count as numbers, so `0x1p4` (16) is
    // harmless. Naming a `.env` file before an assignment also suffices, yet `.environment` does
    // not.
    expectCases({
        {"DATABASE_DSN=postgres://db/app", P::envFile},
        {"SIGNING_KEY=abc", P::envFile},
        {"export SIGNING_KEY=\"abc\"", P::envFile},
        {"DEBUG=true", std::nullopt},
        {"DEBUG=true\nPORT=3000", P::envFile},
        {"  export DEBUG=1\n\tPORT = x", P::envFile},
        {"ENABLE_AUTH=false", std::nullopt},
        {"SESSION_TOKEN_TTL=3600", std::nullopt},
        {"SESSION_KEY_TTL=-1.5e3", std::nullopt},
        {"SESSION_KEY_TTL=0x1p4", std::nullopt},
        {"SESSION_KEY_TTL=Infinity", std::nullopt},
        {"KEY=abcdef", std::nullopt},  // only the word itself is no named secret
        {"API_KEY=abcdef", P::credentialAssignment},
        {"see .env.local: FOO=bar", P::envFile},
        {"see .environment: FOO=bar", std::nullopt},
        {"a.SIGNING_KEY=abc", std::nullopt},
        {"x = 1 and y = 2 on one line", std::nullopt},
    });
}

TEST(SecretDetectorTest, TableOrderDecidesBetweenKinds) {
    // The token comes after the card number in the text and still wins, so precedence doesn't
    // follow position in the text.
    const std::string token = sample(std::string("gh") + "p_", 'a', 24);
    EXPECT_EQ(SecretDetector::detect("4111 1111 1111 1111 and " + token), P::gitHubToken);
    EXPECT_EQ(SecretDetector::detect(""), std::nullopt);
    EXPECT_EQ(SecretDetector::detect("Prefers window seats and oat milk in coffee."), std::nullopt);
}

TEST(SecretDetectorTest, LabelsAreDistinctAndRoundTrip) {
    for (SecretPattern pattern : allSecretPatterns) {
        // The round trip also proves the labels distinct: if two patterns shared one, the reverse
        // look-up could return only one of them and the other would fail here.
        EXPECT_EQ(secretPatternFromRaw(rawValue(pattern)), pattern);
        EXPECT_LE(rawValue(pattern).size(), 11u);
    }
    // The label names the minimum length, not the length found: a run of 40 hex digits gets this
    // kind too.
    EXPECT_EQ(rawValue(P::hexRun), "hex32");
    EXPECT_EQ(rawValue(P::envFile), ".env");
}

// Inputs built to make a backtracking engine retry long runs. Each must be answered (no engine failure,
// which would count as a secret) and must hold nothing.
TEST(SecretDetectorTest, AdversarialInputsFinishAndHoldNothing) {
    // Large enough that work growing with the square of the length, around ten billion steps,
    // would show as a test that hardly ends.
    const std::size_t n = 100'000;
    // Each input starts like a secret but never completes one. The grouped digits are chosen by
    // sum: the groups 1234, 5678, 9012 and 3450 give 14, 20, 13 and 11, so four neighbouring
    // groups total 58 wherever the stretch starts and never pass Luhn. Single ones fail as well:
    // 13 of them give 19, 14 give 21, and up to 19 digits no sum is a multiple of ten.
    const std::vector<std::string> inputs = {
        repeat("q", n),
        "q://" + repeat("z", n),
        "q://z:" + repeat("x", n),
        repeat("q://", n / 4),
        repeat("sk-qxyz ", n / 8),
        std::string("ey") + "J" + repeat("q", n),
        repeat(std::string("ey") + "Jqqqqqqqqq.zzz ", n / 16),
        std::string("S") + "G." + repeat("q", n),
        std::string("-----") + "BEGIN " + repeat("Q", n),
        "bearer" + repeat(" ", n),
        "Basic " + repeat("q", n),
        "password=" + repeat(" ", n),
        repeat("password ", n / 9),
        repeat("1 ", n / 2),
        repeat("1234 5678 9012 3450 ", n / 20),
        repeat("Q", n) + "\n",
        repeat("KEY", n / 3),
        repeat("x_key_", n / 6) + " =",
        repeat(".env.q", n / 6) + "x",
        repeat("0123456789abcde ", n / 16),
    };
    for (const auto& input : inputs) {
        // Only the first 40 characters are printed on failure, to keep the message readable.
        EXPECT_EQ(SecretDetector::detect(input), std::nullopt) << input.substr(0, 40);
    }
}

}  // namespace
}  // namespace orvek::memory
