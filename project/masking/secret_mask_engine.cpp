#include "project/masking/secret_mask_engine.hpp"

#include <array>
#include <functional>
#include <vector>

#include "project/masking/case_folding.hpp"
#include "project/masking/secret_mask.hpp"

namespace orvek::project {

namespace {

using platform::Regex;
using platform::RegexMatcher;
using platform::RegexOptions;

// What the cheap pre-checks look at: the text as it is, and its case folding for the case-insensitive
// literals. The folding is made on first need and remade only when a step changed the text.
class Probe {
   public:
    explicit Probe(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    void reset(std::string_view text) {
        text_ = text;
        folded_.reset();
        foldFailed_ = false;
    }

    bool has(std::string_view needle) const { return text_.find(needle) != std::string_view::npos; }
    bool hasAny(std::initializer_list<std::string_view> needles) const {
        for (auto needle : needles) {
            if (has(needle)) return true;
        }
        return false;
    }
    // Case-insensitive: true when the folded text holds any of the (already folded, ASCII) needles, and
    // always true when the folding could not be made.
    bool hasAnyFolded(std::initializer_list<std::string_view> needles) const {
        if (!folded_ && !foldFailed_) {
            folded_ = foldCase(text_);
            foldFailed_ = !folded_;
        }
        if (foldFailed_) return true;
        for (auto needle : needles) {
            if (folded_->find(needle) != std::string::npos) return true;
        }
        return false;
    }

   private:
    std::string_view text_;
    mutable std::optional<std::string> folded_;
    mutable bool foldFailed_ = false;
};

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A maximal run of letters, digits, "/" and "+" that is exactly 40 long: the only shape row 12 can match.
bool hasBase64RunOf40(std::string_view text) {
    std::size_t run = 0;
    for (unsigned char c : text) {
        if (isAsciiAlnum(c) || c == '/' || c == '+') {
            ++run;
        } else {
            if (run == 40) return true;
            run = 0;
        }
    }
    return run == 40;
}

bool hasHexRunOf32(std::string_view text) {
    std::size_t run = 0;
    for (unsigned char c : text) {
        run = isHexDigit(c) ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

bool hasAssignmentSign(const Probe& p) { return p.has("=") || p.has(":"); }

// A secret compound: two words joined by nothing, "_" or "-".
std::string compound(const char* first, const char* second) { return std::string(first) + "[_\\-]?" + second; }

struct Row {
    Regex regex;
    std::string templateText;
    // A row with a skip branch: group 1 takes part in every real match, and a match without it is a run
    // skipped over that stays as it is.
    bool hasSkipBranch;
    bool (*mayMatch)(const Probe&);  // a necessary condition, cheap to test
};

// A value in the assignment rows: a double-quoted string (an unclosed one ends before the next newline or
// at the end), a single-quoted string (likewise), or else a run of non-whitespace.
const std::string assignedValue = "(?:\"(?:[^\"\\\\\\n]++|\\\\[^\\n])*+(?:\"|(?=\\n)|$)|'[^'\\n]*+(?:'|(?=\\n)|$)|\\S+)";

std::string unchanged(const RegexMatcher& m) { return std::string(m.group(0)); }

}  // namespace

struct SecretMaskEngine::Tables {
    std::vector<Row> rows;
    Regex privateKeyBegin;
    Regex secretNamedAssignment;
    Regex secretNameKeyword;
    Regex urlCredentials;
    Regex queryParameters;

    explicit Tables(const RegexOptions& o)
        : privateKeyBegin("-----BEGIN [A-Z ]*PRIVATE KEY-----[ \\t\\r]*$", o),
          // The identifier is possessive and its keyword is tested in code: written as "a name that contains
          // one of the words", the engine backtracks quadratically over long identifiers.
          secretNamedAssignment(
              "(?i)(?<![A-Za-z0-9_.])(?:(?:export[ \\t]++)?([A-Za-z_][A-Za-z0-9_]*+)[ \\t]*+=[ \\t]*+[\"']?"
              "([^\\s\"']++)|[A-Za-z0-9_.]++)",
              o),
          secretNameKeyword("(?i)key|secret|token|password|passwd|pwd|credentials?|dsn|auth", o),
          // The second branch matches where the first cannot, from a failed start to the end of its scheme
          // run: every later start in that run reaches the same tail and fails the same way, so skipping
          // them finds the same matches without rescanning the run from each of its word boundaries.
          urlCredentials(
              "(?i)\\b(?:([a-z][a-z0-9+.\\-]*+://)([^\\s:/@]*+):[^\\s@/]++@|[a-z][a-z0-9+.\\-]*+)", o),
          queryParameters(
              "(?i)([?&](?:token|key|apikey|api_key|access_token|secret|password|sig|signature)=)[^&#\\s]+", o) {
        auto add = [&](const std::string& pattern, std::string templateText, bool (*mayMatch)(const Probe&)) {
            rows.push_back(Row{Regex(pattern, o), std::move(templateText), false, mayMatch});
        };
        // Rows whose start is a look-behind or word boundary over a run of characters: the engine would try
        // (and fail) every position inside each run. The skip branch takes the whole run from its first
        // position when the real pattern fails there; every later position in the run fails the start test
        // anyway, so the matches are the same.
        auto addSkipping = [&](const std::string& pattern, std::string templateText, bool (*mayMatch)(const Probe&)) {
            rows.push_back(Row{Regex(pattern, o), std::move(templateText), true, mayMatch});
        };
        // 1. AI-provider secret keys.
        add("\\bsk-[A-Za-z0-9_\\-]{8,}", "sk-<redacted>", [](const Probe& p) { return p.has("sk-"); });
        // 2. Stripe API keys.
        add("\\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,}", "<redacted>",
            [](const Probe& p) { return p.hasAny({"_live_", "_test_"}); });
        // 3. GitHub tokens.
        add("\\b(?:ghp|gho|ghs|ghu|ghr)_[A-Za-z0-9]{16,}", "<redacted>",
            [](const Probe& p) { return p.hasAny({"ghp_", "gho_", "ghs_", "ghu_", "ghr_"}); });
        // 4. GitHub fine-grained personal access tokens.
        add("\\bgithub_pat_[A-Za-z0-9_]{20,}", "<redacted>", [](const Probe& p) { return p.has("github_pat_"); });
        // 5. GitLab personal access tokens.
        add("\\bglpat-[A-Za-z0-9_\\-]{20,}", "<redacted>", [](const Probe& p) { return p.has("glpat-"); });
        // 6. Slack tokens.
        add("\\bxox[abposr]-[A-Za-z0-9\\-]{10,}", "<redacted>", [](const Probe& p) { return p.has("xox"); });
        // 7. Google API keys.
        add("\\bAIza[0-9A-Za-z_\\-]{35}", "<redacted>", [](const Probe& p) { return p.has("AIza"); });
        // 8. npm access tokens.
        add("\\bnpm_[A-Za-z0-9]{36}", "<redacted>", [](const Probe& p) { return p.has("npm_"); });
        // 9. Hugging Face tokens.
        add("\\bhf_[A-Za-z0-9]{30,}", "<redacted>", [](const Probe& p) { return p.has("hf_"); });
        // 10. Supabase personal access tokens.
        add("\\bsbp_[a-f0-9]{40}", "<redacted>", [](const Probe& p) { return p.has("sbp_"); });
        // 11. AWS access key ids.
        add("\\bAKIA[0-9A-Z]{16}\\b", "AKIA<redacted>", [](const Probe& p) { return p.has("AKIA"); });
        // 12. AWS secret access keys and other 40-character Base64 words with a digit and both cases.
        addSkipping("(?<![A-Za-z0-9/+=_.\\-])(?:((?=[A-Za-z0-9/+]{0,39}[0-9])(?=[A-Za-z0-9/+]{0,39}[a-z])"
                    "(?=[A-Za-z0-9/+]{0,39}[A-Z])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=_.\\-]))|[A-Za-z0-9/+=_.\\-]++)",
                    "<redacted>", [](const Probe& p) { return hasBase64RunOf40(p.text()); });
        // 13. JSON Web Tokens. The second branch is a skip (see urlCredentials): a failed start consumes its
        // Base64url run, since every later start in the run fails too.
        addSkipping(
            "\\b(?:(eyJ[A-Za-z0-9_\\-]{8,}+\\.[A-Za-z0-9_\\-]{8,}+\\.[A-Za-z0-9_\\-]{8,}+)|eyJ[A-Za-z0-9_\\-]*+)",
            "<redacted>-jwt", [](const Probe& p) { return p.has("eyJ"); });
        // 14. Long hexadecimal strings.
        add("\\b[0-9a-fA-F]{32,}+\\b", "<redacted>-hex", [](const Probe& p) { return hasHexRunOf32(p.text()); });
        // 15. Private keys over several lines (the end line is never taken).
        add("(-----BEGIN [A-Z ]*PRIVATE KEY-----)[ \\t]*+(?:\\r?\\n(?!.*-----END ).*){1,200}", "$1\n<redacted>",
            [](const Probe& p) { return p.has("-----BEGIN ") && p.has("PRIVATE KEY-----") && p.has("\n"); });
        // 16. A private key on one line.
        add("(-----BEGIN [A-Z ]*PRIVATE KEY-----)(?:(?!-----END ).)+", "$1<redacted>",
            [](const Probe& p) { return p.has("-----BEGIN ") && p.has("PRIVATE KEY-----"); });
        // 17. Bearer tokens.
        add("(?i)\\bbearer\\s++[A-Za-z0-9._~+/=\\-]{8,}", "Bearer <redacted>",
            [](const Probe& p) { return p.hasAnyFolded({"bearer"}); });
        // 18. Authorization values.
        add("(?i)\\b(authorization\\s*+[:=]\\s*+)(basic|bearer|digest|token)\\s++\\S+", "$1$2 <redacted>",
            [](const Probe& p) { return p.hasAnyFolded({"authorization"}); });
        // 19. JSON members with secret names.
        const std::string jsonNames = "password|passwd|passphrase|token|secret|authorization|" +
                                      compound("secret", "key") + "|" + compound("api", "key") + "|" +
                                      compound("access", "token") + "|" + compound("refresh", "token") + "|" +
                                      compound("client", "secret") + "|" + compound("private", "key");
        addSkipping("(?i)(?:(\"?(?<![A-Za-z0-9_\\-])[A-Za-z0-9_\\-]*(?:" + jsonNames +
                        ")\"?\\s*+:\\s*+\")(?:[^\"\\\\]++|\\\\[\\s\\S])++(\")|(?<![A-Za-z0-9_\\-])[A-Za-z0-9_\\-]++)",
            "$1<redacted>$2", [](const Probe& p) {
                return p.has("\"") && p.has(":") &&
                       p.hasAnyFolded({"pass", "token", "secret", "authorization", "key"});
            });
        // 20. Assignments to a few secret words.
        addSkipping("(?i)\\b(?:(password|passwd|token|secret|" + compound("api", "key") +
                        "|authorization)\\b(\\s*+[:=]\\s*+)(?!(?:basic|bearer|digest|token)\\s)" + assignedValue +
                        "|\\w++)",
            "$1$2<redacted>", [](const Probe& p) {
                return hasAssignmentSign(p) && p.hasAnyFolded({"pass", "token", "secret", "key", "authorization"});
            });
        // 21. Names that end in a secret word.
        const std::string suffixNames = "password|passwd|passphrase|token|secret|" + compound("secret", "key") +
                                        "|" + compound("api", "key") + "|" + compound("access", "key") + "|" +
                                        compound("private", "key");
        addSkipping("(?i)(?<![A-Za-z0-9_\\-])(?:([A-Za-z0-9_\\-]*(?:" + suffixNames +
                        ")|[A-Za-z0-9_\\-]+[_\\-]pwd|(?-i:[A-Z0-9_\\-]*_PASS))([ \\t]*+[:=][ \\t]*+)" + assignedValue +
                        "|[A-Za-z0-9_\\-]++)",
            "$1$2<redacted>", [](const Probe& p) {
                return hasAssignmentSign(p) && p.hasAnyFolded({"pass", "token", "secret", "key", "pwd"});
            });
        // 22. Passwords in URLs, up to the last "@" before the next whitespace or "/".
        addSkipping("(?i)(?<![A-Za-z0-9+.\\-])(?:([a-z][a-z0-9+.\\-]*+://[^\\s:/@]*+):[^\\s/]+@|[A-Za-z0-9+.\\-]++)",
                    "$1:<redacted>@",
            [](const Probe& p) { return p.has("://") && p.has("@"); });
    }
};

SecretMaskEngine::SecretMaskEngine(RegexOptions limits) : tables_(std::make_unique<Tables>(limits)) {}
SecretMaskEngine::~SecretMaskEngine() = default;

const SecretMaskEngine& SecretMaskEngine::shared() {
    // The heap bounds the backtracking stack (ICU's default overflows on values of a few hundred kilobytes
    // and then hands back the input unmasked); the time limit only catches a runaway match.
    static const SecretMaskEngine engine([] {
        RegexOptions options;
        options.stackLimitBytes = 0;
        options.timeLimit = 600000;
        return options;
    }());
    return engine;
}

std::optional<std::string> SecretMaskEngine::mask(std::string_view input) const {
    std::string text(input);
    if (text.empty()) return text;
    Probe probe(text);
    for (const Row& row : tables().rows) {
        if (!row.mayMatch(probe)) continue;
        auto replaced = !row.hasSkipBranch ? row.regex.replaceAll(text, row.templateText)
                                           : row.regex.replaceAll(text, [&row](const RegexMatcher& m) {
                                                 // The tables' templates are valid; should one not be, the
                                                 // match is masked whole rather than shown.
                                                 return m.matched(1) ? m.expand(row.templateText)
                                                                           .value_or(std::string(SecretMask::placeholder))
                                                                     : unchanged(m);
                                             });
        if (!replaced) return std::nullopt;
        if (*replaced != text) {
            text = std::move(*replaced);
            probe.reset(text);
        }
    }

    auto steps = {&SecretMaskEngine::maskSecretNamedAssignments, &SecretMaskEngine::maskURLCredentials};
    for (auto step : steps) {
        auto next = (this->*step)(text);
        if (!next) return std::nullopt;
        if (*next != text) {
            text = std::move(*next);
            probe.reset(text);
        }
    }

    probe.reset(text);
    if (probe.has("=") && probe.hasAny({"?", "&"}) &&
        probe.hasAnyFolded({"token", "key", "secret", "password", "sig"})) {
        auto next = tables().queryParameters.replaceAll(text, "$1<redacted>");
        if (!next) return std::nullopt;
        text = std::move(*next);
    }
    return text;
}

namespace {

// Values that configuration dumps print for switches and empty settings; masking them hides nothing.
bool isPlainValue(std::string_view value) {
    static constexpr std::array<std::string_view, 11> plainValues = {
        "true", "false", "on", "off", "yes", "no", "null", "none", "nil", "enabled", "disabled"};
    if (value.size() > 8) return false;
    std::string lower(value);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto plain : plainValues) {
        if (lower == plain) return true;
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole value reads as a decimal floating-point number in the C library's syntax: a sign, digits with
// an optional point (at least one digit), an optional exponent. Hexadecimal, infinity and NaN spellings do
// not count: a 64-digit "0x..." private key is not a setting.
bool isDecimalNumber(std::string_view v) {
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < v.size() && isDigit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && isDigit(v[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < v.size() && (v[j] == '+' || v[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < v.size() && isDigit(v[j])) ++j, ++expDigits;
        // "1e" or "1e+" reads as 1 and leaves the rest: not a whole number.
        if (expDigits == 0) return false;
        i = j;
    }
    return i == v.size();
}

}  // namespace

std::optional<std::string> SecretMaskEngine::maskSecretNamedAssignments(std::string_view text) const {
    Probe probe(text);
    if (!probe.has("=") ||
        !probe.hasAnyFolded({"key", "secret", "token", "passw", "pwd", "credential", "dsn", "auth"})) {
        return std::string(text);
    }
    struct Value {
        std::size_t start, end;
    };
    std::vector<Value> values;
    RegexMatcher matcher(tables().secretNamedAssignment, text);
    bool found = matcher.find();
    while (found) {
        if (!matcher.matched(1)) {  // a skipped run
            found = matcher.find();
            continue;
        }
        auto keyword = tables().secretNameKeyword.search(matcher.group(1));
        if (!keyword) return std::nullopt;
        if (*keyword) {
            values.push_back({matcher.start(2), matcher.end(2)});
            found = matcher.find();
        } else {
            // Not a secret name: no match can start inside the name, but one can start right after it (in
            // a value such as FOO="token=abc").
            found = matcher.find(matcher.end(1));
        }
    }
    if (matcher.failed()) return std::nullopt;

    std::string out(text);
    // From the last to the first, so that earlier positions stay valid.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        std::string_view value = text.substr(it->start, it->end - it->start);
        if (isPlainValue(value) || isDecimalNumber(value) || value == SecretMask::placeholder) continue;
        out.replace(it->start, it->end - it->start, SecretMask::placeholder);
    }
    return out;
}

std::optional<std::string> SecretMaskEngine::maskURLCredentials(std::string_view text) const {
    if (text.find("://") == std::string_view::npos || text.find('@') == std::string_view::npos) {
        return std::string(text);
    }
    return tables().urlCredentials.replaceAll(text, [](const RegexMatcher& m) {
        if (!m.matched(1)) return unchanged(m);
        std::string out(m.group(1));
        out += m.group(2);
        out += ":<redacted>@";
        return out;
    });
}

std::optional<bool> SecretMaskEngine::endsWithPrivateKeyBegin(std::string_view line) const {
    if (line.find("-----BEGIN ") == std::string_view::npos) return false;
    return tables().privateKeyBegin.search(line);
}

}  // namespace orvek::project
