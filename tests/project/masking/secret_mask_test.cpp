/*
 * Compares the result of SecretMask::mask on whole texts with the exact text expected, one group
 * of masking rules per test. The tables run through expectMasks and put near misses beside the
 * hits, so a change to a pattern's minimum length, character class or boundary turns up as a
 * failing row. Token bodies come from generators of a chosen length, which lets a row sit exactly
 * on a limit or one character short of it. Two tests use generated dev-server lines instead, one
 * to catch false alarms and one to catch leaks.
 */
#include "project/masking/secret_mask.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/project/masking/dev_server_output.hpp"
#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::project {
namespace {

using testing::join;
using testing::mixedChars;
using testing::repeated;

// One table row. The label only appears in failure messages, while input and expected are compared
// byte for byte, so a row whose two texts are equal states that nothing may be masked.
struct Case {
    std::string label;
    std::string input;
    std::string expected;
};

// Each case is also masked with a non-ASCII word after it, which sends the case-insensitive pre-checks
// through full case folding instead of their ASCII path: both must let the same patterns run.
void expectMasks(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(SecretMask::mask(c.input), c.expected) << c.label << ": " << c.input;
        EXPECT_EQ(SecretMask::mask(c.input + "\nété"), c.expected + "\nété") << c.label;
    }
}

// One copy more than n / 16 is always enough to cut n characters from: for n = 40 that is 3
// copies, 48 characters, cut to 40. The result has no capitals, as the rows for lower-case hex
// need.
std::string hexLower(std::size_t n) { return repeated("0a1b2c3d4e5f6789", n / 16 + 1).substr(0, n); }
std::string capsAndDigits(std::size_t n) { return repeated("Q7W3E9R2T5Y8U1I4", n / 16 + 1).substr(0, n); }

TEST(SecretMaskTest, EmptyAndSecretFreeTextComeBackUnchanged) {
    EXPECT_EQ(SecretMask::mask(""), "");
    for (std::string text : {"  VITE v5.0.0  ready in 312 ms", "➜  Local:   http://localhost:5173/",
                             "src/App.tsx(12,5): error TS2322: Type 'string' is not assignable to type 'number'.",
                             "GET /api/users?page=2&sort=name 200 12ms", "token usage: none", "été ✓ 日本語 \t end"}) {
        EXPECT_EQ(SecretMask::mask(text), text);
    }
    // Bytes that are not UTF-8 come back as U+FFFD, one per ill-formed sequence, in one text or by lines.
    const std::string broken = "caf\xff\xfe tea \xc3( \xed\xa0\x80";
    // 0xFF and 0xFE can never occur in UTF-8 and give one mark each. 0xC3 wants a continuation
    // byte, so it gives one mark and the parenthesis after it survives. The last three bytes would
    // spell a surrogate, which UTF-8 forbids: 0xA0 may not follow 0xED, so they count as three
    // sequences, not one.
    const std::string repaired = "caf\uFFFD\uFFFD tea \uFFFD( \uFFFD\uFFFD\uFFFD";
    EXPECT_EQ(SecretMask::mask(broken), repaired);
    SecretMask::LineMasker lines;
    EXPECT_EQ(lines.mask(broken), repaired);
}

// A few thousand lines of ordinary dev-server output: nothing in them may be taken for a secret.
TEST(SecretMaskTest, OrdinaryDevServerOutputIsLeftAlone) {
    for (const auto& line : testing::ordinaryOutputLines()) EXPECT_EQ(SecretMask::mask(line), line);
}

TEST(SecretMaskTest, CredentialsInDevServerOutputAreHidden) {
    for (const auto& line : testing::secretOutputLines()) {
        // A credential right after a terminal escape sequence is the output log's to find.
        if (line.find('\x1b') != std::string::npos) continue;
        // The line is masked on its own, without the state a LineMasker would carry over from
        // earlier lines.
        const std::string masked = SecretMask::mask(line);
        EXPECT_NE(masked.find(SecretMask::placeholder), std::string::npos) << line;
        // No run of 10 characters of the generated secret is left.
        EXPECT_EQ(masked.find(mixedChars(10)), std::string::npos) << masked;
    }
}

// The rows come in pairs around each minimum: 16 characters after the GitHub prefix are masked and
// 15 are not. The prefixes sk- and AKIA stay readable in front of the placeholder, while the other
// prefixes here disappear with their token. Fixed-length rows differ when the run is longer: the
// Google row takes 35 of 36 characters and leaves the Z, but an AWS key id followed by a 17th
// character is not matched at all.
TEST(SecretMaskTest, ProviderTokenRowsMatchAtTheirBoundaries) {
    const std::string sk = join("s", "k-");
    const std::string gh = join("gh", "p_");
    const std::string pat = join("github", "_pat_");
    const std::string gl = join("gl", "pat-");
    const std::string slack = join("xo", "xb-");
    const std::string google = join("AI", "za");
    const std::string npm = join("np", "m_");
    const std::string hf = join("h", "f_");
    const std::string sbp = join("sb", "p_");
    const std::string akia = join("AK", "IA");
    expectMasks({
        {"ai key", "key " + sk + mixedChars(8), "key sk-<redacted>"},
        {"ai key too short", sk + mixedChars(7), sk + mixedChars(7)},
        {"ai key inside a word", "x" + sk + mixedChars(12), "x" + sk + mixedChars(12)},
        {"stripe live", join("s", "k_live_") + mixedChars(10), "<redacted>"},
        {"stripe test restricted", join("r", "k_test_") + mixedChars(24), "<redacted>"},
        {"stripe too short", join("p", "k_live_") + mixedChars(9), join("p", "k_live_") + mixedChars(9)},
        {"stripe other mode", join("s", "k_prod_") + mixedChars(20), join("s", "k_prod_") + mixedChars(20)},
        {"github", "t=" + gh + mixedChars(16) + " end", "t=<redacted> end"},
        {"github other kinds", join("gh", "s_") + mixedChars(36) + " " + join("gh", "r_") + mixedChars(16),
         "<redacted> <redacted>"},
        {"github too short", gh + mixedChars(15), gh + mixedChars(15)},
        {"github unknown kind", join("gh", "x_") + mixedChars(20), join("gh", "x_") + mixedChars(20)},
        {"github fine-grained", pat + mixedChars(20), "<redacted>"},
        {"github fine-grained short", pat + mixedChars(19), pat + mixedChars(19)},
        {"gitlab", gl + mixedChars(20), "<redacted>"},
        {"gitlab short", gl + mixedChars(19), gl + mixedChars(19)},
        {"slack", slack + "1234-" + mixedChars(5), "<redacted>"},
        {"slack short", slack + mixedChars(9), slack + mixedChars(9)},
        {"slack unknown letter", join("xo", "xz-") + mixedChars(20), join("xo", "xz-") + mixedChars(20)},
        {"google exactly 35", google + mixedChars(35), "<redacted>"},
        {"google 34", google + mixedChars(34), google + mixedChars(34)},
        {"google takes 35 of 36", google + mixedChars(35) + "Z", "<redacted>Z"},
        {"npm exactly 36", npm + mixedChars(36), "<redacted>"},
        {"npm 35", npm + mixedChars(35), npm + mixedChars(35)},
        {"hugging face", hf + mixedChars(30), "<redacted>"},
        {"hugging face short", hf + mixedChars(29), hf + mixedChars(29)},
        {"supabase", sbp + hexLower(40), "<redacted>"},
        {"supabase 39", sbp + hexLower(39), sbp + hexLower(39)},
        {"aws key id", "id " + akia + capsAndDigits(16) + ".", "id AKIA<redacted>."},
        {"aws key id 15", akia + capsAndDigits(15), akia + capsAndDigits(15)},
        {"aws key id 17", akia + capsAndDigits(17), akia + capsAndDigits(17)},
    });
}

// Where each row's character class ends: a character outside it stops the run (or spoils the match), one
// inside it is taken along.
TEST(SecretMaskTest, ProviderTokenRowsStopAtTheEndOfTheirCharacterClass) {
    const std::string sk = join("s", "k-");
    const std::string gh = join("gh", "p_");
    // With 41 hex digits the first 40 are replaced and the last one stays, here a 4, since index
    // 40 is position 8 of the 16-character pattern.
    const std::string sbp = join("sb", "p_");
    // An underscore is a word character, so the key id does not end there and the row stays as it
    // is. The dot after the same 16 characters in the test above does end it.
    const std::string akia = join("AK", "IA");
    const std::string hf = join("h", "f_");
    expectMasks({
        {"ai key takes _ and -", sk + "ab_cd-ef_gh more", "sk-<redacted> more"},
        {"ai key stops at a dot", sk + mixedChars(8) + ".js", "sk-<redacted>.js"},
        {"stripe stops at _", join("s", "k_test_") + mixedChars(9) + "_x", join("s", "k_test_") + mixedChars(9) + "_x"},
        {"github stops at -", gh + mixedChars(15) + "-" + mixedChars(10), gh + mixedChars(15) + "-" + mixedChars(10)},
        {"github inside a word", "a" + gh + mixedChars(20), "a" + gh + mixedChars(20)},
        {"github fine-grained takes _", join("github", "_pat_") + mixedChars(10) + "_" + mixedChars(9), "<redacted>"},
        {"gitlab takes - and _", join("gl", "pat-") + mixedChars(10) + "-_" + mixedChars(8), "<redacted>"},
        {"google takes - and _", join("AI", "za") + mixedChars(30) + "-_" + mixedChars(3), "<redacted>"},
        {"google stops at a dot", join("AI", "za") + mixedChars(30) + "." + mixedChars(4),
         join("AI", "za") + mixedChars(30) + "." + mixedChars(4)},
        {"hugging face stops at -", hf + mixedChars(29) + "-x", hf + mixedChars(29) + "-x"},
        {"supabase wants lower-case hex", sbp + std::string(40, 'A'), sbp + std::string(40, 'A')},
        {"supabase takes 40 of 41", sbp + hexLower(41), "<redacted>" + hexLower(41).substr(40)},
        {"aws key id wants capitals", akia + "q7w3e9r2t5y8u1i4", akia + "q7w3e9r2t5y8u1i4"},
        {"aws key id before a word character", akia + capsAndDigits(16) + "_x", akia + capsAndDigits(16) + "_x"},
    });
}

TEST(SecretMaskTest, Base64WordsNeedFortyCharactersWithDigitAndBothCases) {
    // The word ends in / and + so that both must count towards the forty.
    const std::string word = mixedChars(38) + "/+";
    // The other rows build on this length: dropping the first character gives 39 and putting a Z
    // in front gives 41, and neither may match.
    ASSERT_EQ(word.size(), 40u);
    // This and the next string are 8 x 5 = 40 characters long, so length cannot be what keeps
    // them; only the character kind they lack can.
    const std::string noDigit = repeated("abcdEFGH", 5);
    const std::string noCapital = repeated("wxyz1234", 5);
    expectMasks({
        {"aws secret", "secret key " + word + " end", "secret key <redacted> end"},
        {"no digit", noDigit, noDigit},
        {"no capital", noCapital, noCapital},
        {"39", word.substr(1), word.substr(1)},
        {"41", "Z" + word, "Z" + word},
        {"after a dot", "v." + word, "v." + word},
        {"before a hyphen", word + "-x", word + "-x"},
        {"in parentheses", "(" + word + ")", "(<redacted>)"},
    });
}

TEST(SecretMaskTest, JSONWebTokensAndLongHex) {
    // The last segment ends in a hyphen on purpose. The -jwt in the expected text belongs to the
    // replacement, so a hyphen left behind would show as <redacted>-jwt- and fail the row. Long
    // hex gets -hex in the same way, which keeps the two kinds apart in masked text.
    const std::string jwt = join("ey", "J") + mixedChars(10) + "." + mixedChars(12) + "." + mixedChars(9) + "_-";
    expectMasks({
        {"jwt", "Cookie: session=" + jwt, "Cookie: session=<redacted>-jwt"},
        {"jwt short header", join("ey", "J") + mixedChars(7) + "." + mixedChars(9) + "." + mixedChars(9),
         join("ey", "J") + mixedChars(7) + "." + mixedChars(9) + "." + mixedChars(9)},
        {"jwt two segments", join("ey", "J") + mixedChars(9) + "." + mixedChars(9),
         join("ey", "J") + mixedChars(9) + "." + mixedChars(9)},
        {"jwt after a hyphen-joined word", "a-" + jwt, "a-<redacted>-jwt"},
        {"hex 32", "commit " + hexLower(32), "commit <redacted>-hex"},
        {"hex 31", "commit " + hexLower(31), "commit " + hexLower(31)},
        {"hex upper and lower", "x " + std::string(14, 'A') + hexLower(20), "x <redacted>-hex"},
        {"hex glued to a word", hexLower(40) + "g", hexLower(40) + "g"},
    });
}

// A body of several lines shrinks to a single placeholder here, whereas LineMasker returns one per
// line. In the CR LF row the \r after the begin line goes with the body and only the LF is put
// back, while the break before the end line is kept whole. LineMasker keeps the \r on both
// boundary lines, so the two results are not interchangeable.
TEST(SecretMaskTest, PrivateKeysInOneText) {
    const std::string begin = join("-----BEGIN RSA PRIV", "ATE KEY-----");
    const std::string end = join("-----END RSA PRIV", "ATE KEY-----");
    expectMasks({
        {"over lines", begin + "\n" + mixedChars(64) + "\n" + mixedChars(20) + "\n" + end,
         begin + "\n<redacted>\n" + end},
        {"over CRLF lines", begin + "\r\n" + mixedChars(64) + "\r\n" + end, begin + "\n<redacted>\r\n" + end},
        {"on one line", begin + mixedChars(30) + end, begin + "<redacted>" + end},
        {"lower-case label", "-----BEGIN rsa PRIVATE KEY-----abc", "-----BEGIN rsa PRIVATE KEY-----abc"},
        {"public key", "-----BEGIN PUBLIC KEY-----\nabc", "-----BEGIN PUBLIC KEY-----\nabc"},
    });
}

// The rules rewrite different amounts of text. Bearer is written with a capital whatever the input
// had, while digest keeps its spelling. JSON values keep their quotes, but a quoted value after a
// plain word such as token loses them. In the escaped JSON row the quote after a backslash does
// not end the value, and the one after the doubled backslash does. pwd counts only at the end of a
// longer name, and pass only in capitals.
TEST(SecretMaskTest, BearerAuthorizationJSONAndAssignments) {
    expectMasks({
        {"bearer", "curl -H 'x: bearer abc.def_~+/=-1'", "curl -H 'x: Bearer <redacted>'"},
        {"bearer short", "bearer abcdefg", "bearer abcdefg"},
        {"basic auth", "Authorization: Basic " + mixedChars(16), "Authorization: Basic <redacted>"},
        {"authorization token", "Authorization: Token abc", "Authorization: Token <redacted>"},
        {"a scheme word is no assigned value", "authorization: digest abc", "authorization: digest <redacted>"},
        {"json password", R"({"password": "hunter2", "user": "ann"})", R"({"password": "<redacted>", "user": "ann"})"},
        {"json escaped quote", R"({"clientSecret":"a\"b\\", "x": 1})", R"({"clientSecret":"<redacted>", "x": 1})"},
        {"json compound", R"("stripe-api-key" : "v")", R"("stripe-api-key" : "<redacted>")"},
        {"json access key is no json secret", R"({"access_key": "abc"})", R"({"access_key": "abc"})"},
        {"json empty", R"({"password": ""})", R"({"password": ""})"},
        {"word assignment", "password: hunter2 more", "password: <redacted> more"},
        {"single quoted", "token = 'abc def' end", "token = <redacted> end"},
        {"unclosed quote ends at the line", "secret=\"abc def\nnext", "secret=<redacted>\nnext"},
        {"word with suffix is not the word", "passwords: abc", "passwords: abc"},
        {"name ending in secret word", "DB_PASSWORD=hunter2", "DB_PASSWORD=<redacted>"},
        {"name ending in pwd", "db-pwd: x1", "db-pwd: <redacted>"},
        {"bare pwd", "pwd: /home/ann", "pwd: /home/ann"},
        {"capital pass", "SMTP_PASS=x1", "SMTP_PASS=<redacted>"},
        {"lower pass", "smtp_pass=x1", "smtp_pass=x1"},
        {"long s folds to s", "ſecret=abc", "ſecret=<redacted>"},
    });
}

// Here the name alone makes a value suspect, so the value decides: on/off words in either case and
// complete decimal numbers stay, anything else goes. 1e has no exponent digits and is therefore
// masked, as are 0x1f, inf and NaN, which a lenient number parser would accept. Quotes around the
// value stay, unlike in the word assignments above, and a value that is already the placeholder is
// not wrapped again.
TEST(SecretMaskTest, SecretNamedAssignmentsKeepSwitchesAndDecimalNumbers) {
    expectMasks({
        {"plain value", "STRIPE_KEY_ID=abc123", "STRIPE_KEY_ID=<redacted>"},
        {"quoted, exported", "export AUTH_HEADER_VALUE=\"abc\"", "export AUTH_HEADER_VALUE=\"<redacted>\""},
        {"single quoted", "SENTRY_DSN_URL='abc'", "SENTRY_DSN_URL='<redacted>'"},
        {"switch", "AUTH_MODE=enabled", "AUTH_MODE=enabled"},
        {"switch upper", "USE_CREDENTIALS=TRUE", "USE_CREDENTIALS=TRUE"},
        {"integer", "TOKEN_TTL=3600", "TOKEN_TTL=3600"},
        {"decimal forms", "KEY_A=-1.5e3 KEY_B=.5 KEY_C=7. KEY_D=+2E-2", "KEY_A=-1.5e3 KEY_B=.5 KEY_C=7. KEY_D=+2E-2"},
        {"hex is masked", "SIGNING_KEY_HEX=0x" + hexLower(64), "SIGNING_KEY_HEX=<redacted>"},
        {"short hex is masked", "AUTH_SALT=0x1f", "AUTH_SALT=<redacted>"},
        {"infinity and nan are masked", "KEY_X=inf KEY_Y=NaN KEY_Z=infinity",
         "KEY_X=<redacted> KEY_Y=<redacted> KEY_Z=<redacted>"},
        {"half a number", "KEY_E=1e", "KEY_E=<redacted>"},
        {"already masked", "AUTH_X=<redacted>", "AUTH_X=<redacted>"},
        {"after a dot", "a.auth_x=abc", "a.auth_x=abc"},
        {"inside a plain value", "FOO=\"keyname=abc\"", "FOO=\"keyname=<redacted>\""},
        {"no secret word", "NODE_ENV=production", "NODE_ENV=production"},
    });
}

TEST(SecretMaskTest, URLCredentialsAndQueryParameters) {
    expectMasks({
        {"user and password", "DATABASE_URL is postgres://ann:s3cr@t@db.local:5432/app",
         "DATABASE_URL is postgres://ann:<redacted>@db.local:5432/app"},
        {"no password", "see https://ann@example.com/x", "see https://ann@example.com/x"},
        {"no user", "redis://:pw123@cache:6379", "redis://:<redacted>@cache:6379"},
        {"plain url", "http://localhost:3000/a:b@c", "http://localhost:3000/a:b@c"},
        {"query", "GET /cb?sig=abc&signature=def#frag 200", "GET /cb?sig=<redacted>&signature=<redacted>#frag 200"},
        {"query case", "/x?Signature=abc%2F&x=1", "/x?Signature=<redacted>&x=1"},
        {"query other name", "/x?signed=abc&page=2", "/x?signed=abc&page=2"},
    });
}

}  // namespace
}  // namespace orvek::project
