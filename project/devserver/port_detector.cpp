#include "project/devserver/port_detector.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "project/devserver/terminal_escapes.hpp"

namespace orvek::project {

namespace {

using platform::Regex;
using platform::RegexMatcher;

const Regex& candidatePattern() {
    static const Regex pattern(
        "(?i)(?:\\b(https?)://)?(?<![\\w.\\-@])(localhost|127\\.0\\.0\\.1|0\\.0\\.0\\.0|\\[::1?\\]):(\\d{2,5})(?!\\d)"
        "(/[^\\s'\"?#]*)?");
    return pattern;
}

const Regex& networkWord() {
    static const Regex pattern("\\bNetwork\\b");
    return pattern;
}

const Regex& localWord() {
    static const Regex pattern("(?i)\\bLocal\\b");
    return pattern;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view lowerSuffix) {
    if (text.size() < lowerSuffix.size()) return false;
    text.remove_prefix(text.size() - lowerSuffix.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (asciiLower(text[i]) != lowerSuffix[i]) return false;
    }
    return true;
}

// Where matches of the address pattern can start in a line. Outside three letters (the long s and the "st"
// ligatures, which fold onto letters of the hosts and the scheme) a match holds one of the hosts in ASCII,
// a colon and a digit, and starts at most "https://" before that host; a match that gives a candidate has a
// port of two ASCII digits at least. Most output lines have no such colon, and for them the expressions
// need not run at all; in the others the search skips the text where no match can start.
class AddressSearch {
   public:
    explicit AddressSearch(std::string_view line) {
        if (line.find("\xC5\xBF") != std::string_view::npos || line.find("\xEF\xAC\x85") != std::string_view::npos ||
            line.find("\xEF\xAC\x86") != std::string_view::npos) {
            everywhere_ = true;
            hopeful_ = true;
            return;
        }
        static constexpr std::string_view hosts[] = {"localhost", "127.0.0.1", "0.0.0.0", "[::]", "[::1]"};
        for (std::size_t colon = line.find(':', 1); colon != std::string_view::npos && colon + 2 < line.size();
             colon = line.find(':', colon + 1)) {
            // Digits other than ASCII ones are several bytes, each 0x80 or above.
            const unsigned char first = line[colon + 1];
            if (!isAsciiDigit(char(first)) && first < 0x80) continue;
            const std::string_view before = line.substr(0, colon);
            for (std::string_view host : hosts) {
                if (!endsWithIgnoringAsciiCase(before, host)) continue;
                // A line with very many is simply searched everywhere.
                if (count_ == hostStarts_.size()) everywhere_ = true;
                if (!everywhere_) hostStarts_[count_++] = colon - host.size();
                hopeful_ = hopeful_ || (isAsciiDigit(char(first)) && isAsciiDigit(line[colon + 2]));
            }
        }
        std::sort(hostStarts_.begin(), hostStarts_.begin() + count_);
    }

    // Whether any match can give a candidate.
    bool hopeful() const { return hopeful_; }

    // Where to look for the next match when the last one ended at `end` (0 before the first): no match
    // starts between the two. None when no match starts at `end` or later.
    std::optional<std::size_t> nextFrom(std::size_t end) const {
        if (everywhere_) return end;
        auto host = std::lower_bound(hostStarts_.begin(), hostStarts_.begin() + count_, end);
        if (host == hostStarts_.begin() + count_) return std::nullopt;
        constexpr std::size_t longestScheme = std::string_view("https://").size();
        return std::max(end, *host > longestScheme ? *host - longestScheme : 0);
    }

   private:
    bool everywhere_ = false;
    bool hopeful_ = false;
    std::array<std::size_t, 16> hostStarts_{};
    std::size_t count_ = 0;
};

bool isAsciiWordCharacter(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The expressions give an answer for every fixed text, but should the engine fail, the line counts as
// not matching.
bool searches(const Regex& regex, std::string_view text) { return regex.search(text).value_or(false); }

// Whether the word Local stands in the line, in any case. Settled here where the characters around each
// "local" are ASCII; next to any other character the expression decides (its word characters are
// Unicode's). No other letters fold to those of "local", so a line without it in ASCII has no match.
bool holdsLocalWord(std::string_view line) {
    bool undecided = false;
    for (std::size_t i = 0; i + 5 <= line.size(); ++i) {
        if (asciiLower(line[i]) != 'l' || !endsWithIgnoringAsciiCase(line.substr(i, 5), "local")) continue;
        const bool hasBefore = i > 0, hasAfter = i + 5 < line.size();
        const unsigned char before = hasBefore ? line[i - 1] : ' ', after = hasAfter ? line[i + 5] : ' ';
        if (before >= 0x80 || after >= 0x80) {
            undecided = true;
        } else if (!isAsciiWordCharacter(char(before)) && !isAsciiWordCharacter(char(after))) {
            return true;
        }
    }
    return undecided && searches(localWord(), line);
}

// Scheme and host text as matched: ASCII but for the rare letter that folds onto an ASCII one.
std::string lowerCased(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return platform::lowercased(text);
    }
    return platform::asciiLowercased(text);
}

// A decimal port of 1 to 65535, from ASCII digits only.
std::optional<int> portNumber(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (!isAsciiDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1) return std::nullopt;
    return value;
}

}  // namespace

std::string PortDetector::stripANSI(std::string_view text) { return stripTerminalEscapes(text); }

std::vector<PortCandidate> PortDetector::candidates(std::string_view rawLine) {
    std::vector<PortCandidate> found;
    // Most lines have no escapes and are read where they are.
    std::string stripped;
    std::string_view line = rawLine;
    if (holdsTerminalEscapes(rawLine)) line = stripped = stripANSI(rawLine);
    const AddressSearch search(line);
    if (!search.hopeful()) return found;

    // A plain substring check first: the word itself must be there for the expression to match.
    if (line.find("Network") != std::string_view::npos && searches(networkWord(), line)) return found;
    const bool isLocal = holdsLocalWord(line);

    RegexMatcher matcher(candidatePattern(), line);
    for (auto from = search.nextFrom(0); from && matcher.find(*from); from = search.nextFrom(matcher.end())) {
        if (!matcher.matched(2) || !matcher.matched(3)) continue;
        const std::optional<int> port = portNumber(matcher.group(3));
        if (!port) continue;

        const std::string scheme = matcher.matched(1) ? lowerCased(matcher.group(1)) : "http";
        std::string host = lowerCased(matcher.group(2));
        if (host == "0.0.0.0" || host.starts_with('[')) host = "localhost";

        std::string_view path = matcher.matched(4) ? matcher.group(4) : std::string_view("/");
        while (path.size() >= 2 && std::string_view(".,;:)]}>").find(path.back()) != std::string_view::npos) {
            path.remove_suffix(1);
        }

        PortCandidate candidate{DevServerAddress::fromParts(host, *port, path, scheme), isLocal};
        bool seen = false;
        for (const PortCandidate& earlier : found) seen = seen || earlier == candidate;
        if (!seen) found.push_back(std::move(candidate));
    }
    return found;
}

}  // namespace orvek::project
