#include "project/devserver/port_detector.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/regex.hpp"
#include "platform/text.hpp"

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

// The three kinds of escape, each as the length of the one that starts with the ESC at `at` (0 for none).
// Operating-system commands (window titles, links): ESC "]", anything but BEL and ESC, then BEL or ESC "\".
std::size_t windowTitleLength(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at + 1] != ']') return 0;
    std::size_t end = at + 2;
    while (end < text.size() && text[end] != '\x07' && text[end] != '\x1b') ++end;
    if (end < text.size() && text[end] == '\x07') return end + 1 - at;
    if (end + 1 < text.size() && text[end] == '\x1b' && text[end + 1] == '\\') return end + 2 - at;
    return 0;
}

bool inRange(char c, unsigned char low, unsigned char high) {
    return static_cast<unsigned char>(c) >= low && static_cast<unsigned char>(c) <= high;
}

// Control sequences: ESC "[", parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
std::size_t controlSequenceLength(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at + 1] != '[') return 0;
    std::size_t end = at + 2;
    while (end < text.size() && inRange(text[end], 0x30, 0x3F)) ++end;
    while (end < text.size() && inRange(text[end], 0x20, 0x2F)) ++end;
    return end < text.size() && inRange(text[end], 0x40, 0x7E) ? end + 1 - at : 0;
}

// Two-character escapes: ESC and one of 0x30-0x5A or 0x5C-0x5F.
std::size_t twoCharacterEscapeLength(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) return 0;
    const char next = text[at + 1];
    return inRange(next, 0x30, 0x5A) || inRange(next, 0x5C, 0x5F) ? 2 : 0;
}

// Takes every escape of one kind out of the text, found left to right as a pattern search would. Kept bytes
// move down in place; only what lies before the escape being looked at is ever written.
void removeAll(std::string& text, std::size_t (*length)(std::string_view, std::size_t)) {
    std::size_t at = text.find('\x1b');
    std::size_t write = 0, from = 0;
    bool removed = false;
    for (; at != std::string::npos; at = text.find('\x1b', at)) {
        const std::size_t found = length(text, at);
        if (found == 0) {
            ++at;
            continue;
        }
        if (!removed) {
            write = at;
            removed = true;
        } else {
            std::memmove(text.data() + write, text.data() + from, at - from);
            write += at - from;
        }
        at += found;
        from = at;
    }
    if (!removed) return;
    std::memmove(text.data() + write, text.data() + from, text.size() - from);
    text.resize(write + text.size() - from);
}

}  // namespace

std::string PortDetector::stripANSI(std::string_view text) {
    if (std::memchr(text.data(), '\x1b', text.size()) == nullptr) return std::string(text);
    std::string out(text);
    removeAll(out, windowTitleLength);
    removeAll(out, controlSequenceLength);
    removeAll(out, twoCharacterEscapeLength);
    std::erase(out, '\x1b');
    return out;
}

std::vector<PortCandidate> PortDetector::candidates(std::string_view rawLine) {
    std::vector<PortCandidate> found;
    // Most lines have no escapes and are read where they are.
    std::string stripped;
    std::string_view line = rawLine;
    if (std::memchr(rawLine.data(), '\x1b', rawLine.size()) != nullptr) line = stripped = stripANSI(rawLine);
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
