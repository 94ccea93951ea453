#include "memory/policy/secret_detector.hpp"

#include <unicode/uchar.h>

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "platform/numbers.hpp"

namespace orvek::memory {

namespace platform = orvek::platform;

std::string_view rawValue(SecretPattern pattern) {
    switch (pattern) {
        case SecretPattern::openAIStyleKey:
            return "sk-";
        case SecretPattern::stripeKey:
            return "sk_live_";
        case SecretPattern::gitHubToken:
            return "ghp_/gho_";
        case SecretPattern::slackToken:
            return "xox-";
        case SecretPattern::awsAccessKey:
            return "AKIA";
        case SecretPattern::jwt:
            return "jwt";
        case SecretPattern::hexRun:
            return "hex32";
        case SecretPattern::pemBlock:
            return "-----BEGIN";
        case SecretPattern::credentialAssignment:
            return "password:";
        case SecretPattern::urlUserInfo:
            return "user:pass@";
        case SecretPattern::bearerToken:
            return "Bearer";
        case SecretPattern::googleAPIKey:
            return "AIza";
        case SecretPattern::gitLabToken:
            return "glpat-";
        case SecretPattern::npmToken:
            return "npm_";
        case SecretPattern::sendGridKey:
            return "SG.";
        case SecretPattern::googleOAuthToken:
            return "ya29.";
        case SecretPattern::basicAuth:
            return "Basic";
        case SecretPattern::paymentCard:
            return "card-number";
        case SecretPattern::envFile:
            return ".env";
    }
    return "";
}

std::optional<SecretPattern> secretPatternFromRaw(std::string_view raw) {
    for (SecretPattern pattern : allSecretPatterns) {
        if (rawValue(pattern) == raw) return pattern;
    }
    return std::nullopt;
}

namespace SecretDetector {

namespace {

// A safety net only: every pattern below is linear, so a legitimate text never comes near it. A text
// that does is treated as holding a secret.
constexpr std::int32_t matchTimeLimit = 3000;

platform::Regex compile(std::string_view pattern) {
    platform::RegexOptions options;
    options.timeLimit = matchTimeLimit;
    return platform::Regex(pattern, options);
}

// The credential patterns, in table order. Where a pattern as first written would backtrack over a long
// run, it is restructured to find exactly the same texts: a run is entered only at its start (a
// look-behind on the run's own class) and quantifiers whose class excludes what follows are possessive.
// "No letter or digit directly before" is a look-behind on ASCII letters and digits throughout.
const std::vector<std::pair<SecretPattern, platform::Regex>>& patterns() {
    static const std::vector<std::pair<SecretPattern, platform::Regex>> table = [] {
        std::vector<std::pair<SecretPattern, platform::Regex>> t;
        auto add = [&t](SecretPattern pattern, std::string_view expression) {
            t.emplace_back(pattern, compile(expression));
        };
        add(SecretPattern::openAIStyleKey, R"((?<![A-Za-z0-9])sk-[A-Za-z0-9_\-]{8,})");
        add(SecretPattern::stripeKey, R"((?<![A-Za-z0-9])[sr]k_(?:live|test)_[A-Za-z0-9]{8,})");
        add(SecretPattern::gitHubToken,
            R"((?<![A-Za-z0-9])(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))");
        add(SecretPattern::slackToken, R"((?<![A-Za-z0-9])xox[abprs]-[A-Za-z0-9\-]{10,})");
        add(SecretPattern::awsAccessKey, R"((?<![A-Za-z0-9])AKIA[A-Z0-9]{16}(?![A-Za-z0-9]))");
        add(SecretPattern::jwt,
            R"((?<![A-Za-z0-9_\-])eyJ[A-Za-z0-9_\-]{8,}+\.[A-Za-z0-9_\-]{8,}+\.[A-Za-z0-9_\-]{8,})");
        add(SecretPattern::hexRun, R"((?<![0-9A-Fa-f])[0-9A-Fa-f]{32,}(?![0-9A-Fa-f]))");
        add(SecretPattern::pemBlock, R"(-----BEGIN [A-Z ]*(?:PRIVATE KEY|CERTIFICATE|KEY))");
        add(SecretPattern::credentialAssignment,
            R"((?i)(?<![A-Za-z0-9])(?:password|passwd|passphrase|pwd|token|secret|api[_\-]?key|access[_\-]?key|)"
            R"(private[_\-]?key|client[_\-]?secret|auth[_\-]?token|refresh[_\-]?token|access[_\-]?token))"
            R"((?![A-Za-z0-9])['"]?\s*+(?::|=|\b(?:is|was)\b)\s*+['"]?\S{4,})");
        // As first written, "[A-Za-z][A-Za-z0-9+.-]*://..." restarts at every letter of a long word and scans
        // to its end each time. A scheme may begin at any letter of the run before "://", so entering the run
        // only at its start and skipping to its first letter finds the same texts in one pass.
        add(SecretPattern::urlUserInfo,
            R"((?<![A-Za-z0-9+.\-])[0-9+.\-]*+[A-Za-z][A-Za-z0-9+.\-]*+://[^\s/:@]++:[^\s/@]++@)");
        add(SecretPattern::bearerToken, R"((?i)\bbearer\s++[A-Za-z0-9._~+/=\-]{16,})");
        add(SecretPattern::googleAPIKey, R"((?<![A-Za-z0-9])AIza[A-Za-z0-9_\-]{35})");
        add(SecretPattern::gitLabToken, R"((?<![A-Za-z0-9])glpat-[A-Za-z0-9_\-]{20,})");
        add(SecretPattern::npmToken, R"((?<![A-Za-z0-9])npm_[A-Za-z0-9]{36})");
        add(SecretPattern::sendGridKey, R"((?<![A-Za-z0-9])SG\.[A-Za-z0-9_\-]{16,}+\.[A-Za-z0-9_\-]{16,})");
        add(SecretPattern::googleOAuthToken, R"((?<![A-Za-z0-9])ya29\.[A-Za-z0-9_\-]{20,})");
        add(SecretPattern::basicAuth, R"((?<![A-Za-z0-9])[Bb]asic\s++(?=[a-z]*+[A-Z0-9+/=])[A-Za-z0-9+/=]{16,})");
        return t;
    }();
    return table;
}

const platform::Regex& cardCandidate() {
    static const platform::Regex regex = compile(R"((?<!\d)(?:\d[ \-]?){12,18}\d(?!\d))");
    return regex;
}
const platform::Regex& envAssignment() {
    static const platform::Regex regex =
        compile(R"((?m)^[ \t]*+(?:export[ \t]+)?[A-Za-z_][A-Za-z0-9_]*+[ \t]*+=[ \t]*+\S)");
    return regex;
}
const platform::Regex& envFileName() {
    static const platform::Regex regex = compile(R"((?<![A-Za-z0-9_])\.env(?:\.[A-Za-z0-9_\-]+)*(?![A-Za-z0-9_]))");
    return regex;
}
const platform::Regex& inlineEnvAssignment() {
    static const platform::Regex regex = compile(R"((?<![A-Za-z0-9_.])[A-Za-z_][A-Za-z0-9_]*+[ \t]*+=[ \t]*+\S)");
    return regex;
}
// The name must hold a credential word after its first character. As first written the name was one
// pattern with the word in its middle, which retries every occurrence of a word across a long name; the
// look-ahead finds the word once and the name is then taken whole, as "=" must follow it anyway.
const platform::Regex& secretNamedAssignment() {
    static const platform::Regex regex = compile(
        R"((?i)(?<![A-Za-z0-9_.])(?:export[ \t]+)?)"
        R"((?=[A-Za-z_][A-Za-z0-9_]*?(?:key|secret|token|password|passwd|pwd|credentials|credential|dsn|auth)))"
        R"(([A-Za-z_][A-Za-z0-9_]*+)[ \t]*+=[ \t]*+['"]?([^\s'"]+))");
    return regex;
}

const std::unordered_set<std::string>& plainValues() {
    static const std::unordered_set<std::string> values = {"true", "false", "on",      "off",     "yes",     "no",
                                                           "null", "none",  "nil",     "enabled", "disabled"};
    return values;
}

// A whole floating-point number in the C locale's syntax: signs, decimals, exponents, hexadecimal floats,
// inf, infinity and nan.
bool isFloatingPointNumber(const std::string& text) { return platform::parseDecimalNumber(text).has_value(); }

// Every match of a pattern, in order, until `visit` says stop (true). std::nullopt when the engine failed.
template <typename Visit>
std::optional<bool> anyMatch(const platform::Regex& regex, std::string_view text, Visit&& visit) {
    platform::RegexMatcher matcher(regex, text);
    while (matcher.find()) {
        if (visit(matcher)) return true;
    }
    if (matcher.failed()) return std::nullopt;
    return false;
}

std::optional<bool> holdsPaymentCard(std::string_view text) {
    return anyMatch(cardCandidate(), text, [](const platform::RegexMatcher& match) {
        std::u32string digits;
        for (char32_t scalar : platform::decodeUTF8(match.group())) {
            if (u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
                digits.push_back(scalar);
            }
        }
        return digits.size() >= 13 && digits.size() <= 19 && passesLuhn(digits);
    });
}

std::optional<bool> holdsDotEnvContents(std::string_view text) {
    // Every rule below needs a NAME=value somewhere; most texts have no "=" at all.
    if (text.find('=') == std::string_view::npos) return false;
    int assignments = 0;
    auto lines = anyMatch(envAssignment(), text, [&](const platform::RegexMatcher&) { return ++assignments > 1; });
    if (!lines || *lines) return lines;

    auto named = envFileName().search(text);
    if (!named) return std::nullopt;
    if (*named) {
        auto inline_ = inlineEnvAssignment().search(text);
        if (!inline_ || *inline_) return inline_;
    }

    return anyMatch(secretNamedAssignment(), text, [](const platform::RegexMatcher& match) {
        std::string value = platform::lowercased(match.group(2));
        return plainValues().count(value) == 0 && !isFloatingPointNumber(value);
    });
}

}  // namespace

bool passesLuhn(std::u32string_view digits) {
    int sum = 0;
    std::size_t position = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++position) {
        int value = u_charDigitValue(static_cast<UChar32>(*it));
        if (value < 0 || value > 9) return false;
        if (position % 2 == 1) {
            value *= 2;
            if (value > 9) value -= 9;
        }
        sum += value;
    }
    return sum % 10 == 0;
}

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the text holds a run of at least `length` ASCII hexadecimal digits.
bool hasHexRun(std::string_view text, std::size_t length) {
    std::size_t run = 0;
    for (char c : text) {
        run = isHexDigit(c) ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

// A cheap test in code that a pattern cannot match: the fixed text it needs is missing, or (for the hex
// rule, whose engine pass tries every letter a to f of ordinary prose) no run is long enough.
bool cannotMatch(SecretPattern pattern, std::string_view text) {
    switch (pattern) {
        case SecretPattern::urlUserInfo:
            return text.find("://") == std::string_view::npos;
        case SecretPattern::hexRun:
            return !hasHexRun(text, 32);
        default:
            return false;
    }
}

std::optional<bool> search(SecretPattern pattern, const platform::Regex& regex, std::string_view text) {
    if (cannotMatch(pattern, text)) return false;
    return regex.search(text);
}

}  // namespace

std::optional<bool> matches(SecretPattern pattern, std::string_view text) {
    switch (pattern) {
        case SecretPattern::paymentCard:
            return holdsPaymentCard(text);
        case SecretPattern::envFile:
            return holdsDotEnvContents(text);
        default:
            for (const auto& [entry, regex] : patterns()) {
                if (entry == pattern) return search(entry, regex, text);
            }
            return false;
    }
}

std::optional<SecretPattern> detect(std::string_view text) {
    for (const auto& [pattern, regex] : patterns()) {
        auto found = search(pattern, regex, text);
        // A check that could not finish fails closed.
        if (!found || *found) return pattern;
    }
    for (SecretPattern pattern : {SecretPattern::paymentCard, SecretPattern::envFile}) {
        auto found = matches(pattern, text);
        if (!found || *found) return pattern;
    }
    return std::nullopt;
}

bool looksLikeSecret(std::string_view text) { return detect(text).has_value(); }

}  // namespace SecretDetector
}  // namespace orvek::memory
