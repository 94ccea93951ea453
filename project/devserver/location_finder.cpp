#include "project/devserver/location_finder.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace orvek::project {

namespace {

using platform::Regex;
using platform::RegexMatcher;

constexpr std::string_view extensions =
    "js|jsx|mjs|cjs|ts|tsx|mts|cts|vue|svelte|astro|css|scss|sass|less|html|json|md|mdx|py";

const std::array<Regex, 4>& patterns() {
    static const std::array<Regex, 4> table = [] {
        const std::string ext(extensions);
        return std::array<Regex, 4>{
            Regex(",-\\[((?:/|\\./)?[^\\s\\[\\]:]+\\.(?:" + ext + ")):(\\d+):(\\d+)\\]"),
            Regex("((?:/|\\./)?[^\\s:()]+\\.(?:" + ext + ")): .*\\((\\d+):(\\d+)\\)\\s*$"),
            Regex("((?:/|\\./)?[^\\s:()]+\\.(?:" + ext + "))\\((\\d+),(\\d+)\\)"),
            Regex("((?:/|\\./)?[^\\s:()'\"\\[\\]]+\\.(?:" + ext + ")):(\\d+)(?::(\\d+))?"),
        };
    }();
    return table;
}

// The thread's own matcher of pattern p, set to the text: making an engine matcher costs more than most
// searches of a line. A search never asks for its own pattern's matcher again while it holds it.
RegexMatcher& matcherFor(std::size_t p, std::string_view text) {
    thread_local std::array<std::unique_ptr<RegexMatcher>, 4> kept;
    std::unique_ptr<RegexMatcher>& matcher = kept[p];
    if (matcher) {
        matcher->reset(text);
    } else {
        matcher = std::make_unique<RegexMatcher>(patterns()[p], text);
    }
    return *matcher;
}

// Literals that a match of each pattern must contain, checked in plain code before the engine runs: a
// failing pattern costs the engine a try at every position of the line. \d also takes digits outside ASCII,
// so a byte above 0x7F always lets the engine decide.
bool digitMayFollow(std::string_view line, char mark) {
    for (std::size_t at = line.find(mark); at != std::string_view::npos; at = line.find(mark, at + 1)) {
        if (at + 1 < line.size()) {
            const auto next = static_cast<unsigned char>(line[at + 1]);
            if ((next >= '0' && next <= '9') || next >= 0x80) return true;
        }
    }
    return false;
}

bool mayBeDigit(char c) { return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80; }

// The scalar that ends at `end` in valid UTF-8 text, and where it starts.
char32_t scalarBefore(std::string_view text, std::size_t end, std::size_t& start) {
    start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::u32string scalars = platform::decodeUTF8(text.substr(start, end - start));
    return scalars.size() == 1 ? scalars.front() : U'\uFFFD';
}

// What pattern 2 needs of the whole line, found once: its match ends the line with "(l:c)" and white space,
// and the ".*" before that "(" crosses no line end. The "(" is then the line's last one, since only digits,
// ":", ")" and white space may follow it. Digits outside ASCII are left to the engine.
struct NumbersAtEnd {
    std::size_t open;      // where the "(" stands
    std::size_t textFrom;  // the first position the ".*" may start from: after the last line end before it
};

std::optional<NumbersAtEnd> numbersAtEnd(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0) {
        const auto last = static_cast<unsigned char>(line[end - 1]);
        if (last < 0x80) {
            if (last != ' ' && (last < '\t' || last > '\r')) break;
            --end;
            continue;
        }
        std::size_t start = 0;
        if (!platform::isUnicodeWhitespace(scalarBefore(line, end, start))) break;
        end = start;
    }
    if (end == 0 || line[end - 1] != ')') return std::nullopt;
    const std::size_t open = line.rfind('(', end - 1);
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view numbers = line.substr(open + 1, end - 1 - open - 1);
    const std::size_t colon = numbers.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == numbers.size()) return std::nullopt;
    if (!std::all_of(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(colon), mayBeDigit) ||
        !std::all_of(numbers.begin() + static_cast<std::ptrdiff_t>(colon) + 1, numbers.end(), mayBeDigit)) {
        return std::nullopt;
    }
    const std::optional<platform::LineEnd> lineEnd = platform::lastLineEnd(line, open);
    return NumbersAtEnd{open, lineEnd ? lineEnd->at + lineEnd->length : 0};
}

using PreCheck = bool (*)(std::string_view);
constexpr std::array<PreCheck, 4> preChecks = {
    [](std::string_view line) { return line.find(",-[") != std::string_view::npos && digitMayFollow(line, ':'); },
    [](std::string_view line) { return line.find(": ") != std::string_view::npos; },
    [](std::string_view line) { return digitMayFollow(line, '('); },
    [](std::string_view line) { return digitMayFollow(line, ':'); },
};

// Every pattern needs a "." before its extension.
bool mayHoldLocation(std::string_view line) { return line.find('.') != std::string_view::npos; }

// Patterns 2 to 4 begin with a path: a run of path characters (anything but the engine's white space, which
// is Unicode white space, ":", "(" and ")", for pattern 4 also quotes and square brackets), then at once the
// ":" or "(" that ends the run. So the path of a match reaches to the end of its run, and a match that
// starts inside a run would also start at the run's beginning: the leftmost match from a position starts
// there or where a run begins, and only where the run ends in what the pattern wants next, after an
// extension. Trying only those starts keeps a long line linear, where a search tries every position and
// works through the rest of the run at each.
bool isPathCharacter(char32_t scalar, bool pattern4) {
    switch (scalar) {
        case ':':
        case '(':
        case ')':
            return false;
        case '\'':
        case '"':
        case '[':
        case ']':
            return !pattern4;
        default:
            // In ASCII the white space is tab to carriage return and the space.
            if (scalar < 0x80) return scalar != ' ' && (scalar < '\t' || scalar > '\r');
            return !platform::isUnicodeWhitespace(scalar);
    }
}

// The scalar that starts at `at` in valid UTF-8 text, and its length.
char32_t scalarAt(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) length = text.size() - at;
    char32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return scalar;
}

// Where the run of path characters that starts at `at` ends: at the first scalar that is not one.
std::size_t runEnd(std::string_view text, std::size_t at, bool pattern4) {
    while (at < text.size()) {
        std::size_t length = 1;
        if (!isPathCharacter(scalarAt(text, at, length), pattern4)) break;
        at += length;
    }
    return at;
}

// Whether a path can be the text: "." and one of the extensions, after at least one character.
bool endsWithExtension(std::string_view text) {
    static constexpr std::string_view names[] = {"js",  "jsx",  "mjs",  "cjs",  "ts",   "tsx",  "mts",
                                                 "cts", "vue",  "svelte", "astro", "css", "scss", "sass",
                                                 "less", "html", "json", "md",   "mdx",  "py"};
    for (std::string_view name : names) {
        if (text.size() > name.size() + 1 && text.ends_with(name) && text[text.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Calls `each` with every match of pattern p (1 to 3) from left to right, as a search would find them, until
// it returns true. The text must be valid UTF-8.
template <class Each>
bool eachPathMatch(std::size_t p, std::string_view text, Each each) {
    const bool pattern4 = p == 3;
    const char wanted = p == 2 ? '(' : ':';
    std::optional<NumbersAtEnd> numbers;
    if (p == 1 && !(numbers = numbersAtEnd(text))) return false;
    RegexMatcher& matcher = matcherFor(p, text);
    std::size_t at = 0;  // where the search goes on: a run's beginning, or the end of the last match
    while (at < text.size()) {
        const std::size_t end = runEnd(text, at, pattern4);
        bool mayMatch = end < text.size() && text[end] == wanted && endsWithExtension(text.substr(at, end - at));
        // Pattern 2 goes on with ": ", and its text after that runs to the "(l:c)" within one line.
        if (mayMatch && numbers) {
            mayMatch = text.substr(end, 2) == ": " && end + 2 >= numbers->textFrom && end + 2 <= numbers->open;
        }
        if (mayMatch) {
            if (matcher.lookingAt(at)) {
                if (each(matcher)) return true;
                at = std::max(matcher.end(), at + 1);
                continue;
            }
            if (matcher.failed()) return false;
            // Every start passes the same checks of the line's end, and only the digits of its "(l:c)" are
            // left to the engine: when it refuses one such start, it refuses them all.
            if (numbers) return false;
        }
        // No match starts later in this run; the next begins after the scalar that ended it.
        if (end >= text.size()) return false;
        std::size_t length = 1;
        scalarAt(text, end, length);
        at = end + length;
    }
    return false;
}

// A decimal group's value; none when the group did not take part, is empty, is not plain ASCII digits
// (the engine's \d also takes other scripts' digits) or does not fit.
std::optional<std::int64_t> number(const RegexMatcher& matcher, int group) {
    if (!matcher.matched(group)) return std::nullopt;
    const std::string_view digits = matcher.group(group);
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool fewerThanTwoCharacters(std::string_view text) {
    // A character takes at most a few bytes in any root a person would use; count only short texts.
    if (text.size() >= 16) return false;
    return platform::characterCount(platform::repairUTF8(text)) < 2;
}

}  // namespace

std::optional<LocationFinder::Found> LocationFinder::find(std::string_view rawLine, std::string_view root) {
    if (!mayHoldLocation(rawLine)) return std::nullopt;
    // Copied only when it must be repaired.
    std::string repaired;
    const std::string_view line = platform::isValidUTF8(rawLine) ? rawLine : (repaired = platform::repairUTF8(rawLine));
    std::optional<Found> found;
    auto accept = [&](const RegexMatcher& matcher) {
        if (auto file = relative(matcher.group(1), root)) {
            found = Found{std::move(*file), number(matcher, 2), number(matcher, 3)};
        }
        return found.has_value();
    };
    for (std::size_t p = 0; p < patterns().size() && !found; ++p) {
        if (!preChecks[p](line)) continue;
        if (p == 0) {
            // Starts with ",-[", so the engine only tries where that stands.
            RegexMatcher& matcher = matcherFor(p, line);
            while (!found && matcher.find()) accept(matcher);
        } else {
            eachPathMatch(p, line, accept);
        }
    }
    return found;
}

bool LocationFinder::mentionsLocation(std::string_view rawLine) {
    if (!mayHoldLocation(rawLine)) return false;
    std::string repaired;
    const std::string_view line = platform::isValidUTF8(rawLine) ? rawLine : (repaired = platform::repairUTF8(rawLine));
    for (std::size_t p = 0; p < patterns().size(); ++p) {
        if (!preChecks[p](line)) continue;
        if (p == 0 ? matcherFor(p, line).find()
                   : eachPathMatch(p, line, [](const RegexMatcher&) { return true; })) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> LocationFinder::relative(std::string_view path, std::string_view root) {
    if (path.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
    if (path.front() == '/') {
        if (fewerThanTwoCharacters(root)) return std::nullopt;
        if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
        path.remove_prefix(root.size() + 1);
    }
    // A repeated slash names the same folder as one ("root//a", ".//a"): what follows it is still inside
    // the root, and the result is never an absolute path.
    while (path.starts_with("./") || path.starts_with("/")) path.remove_prefix(path.front() == '/' ? 1 : 2);
    if (path.empty()) return std::nullopt;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find('/', from);
        if (to == std::string_view::npos) to = path.size();
        const std::string_view part = path.substr(from, to - from);
        if (part == ".." || part == "node_modules") return std::nullopt;
        from = to + 1;
    }
    return std::string(path);
}

}  // namespace orvek::project
