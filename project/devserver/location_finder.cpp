#include "project/devserver/location_finder.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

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
// failing pattern costs the engine a try at every position of the line. \d and \s also take characters
// outside ASCII, so a byte above 0x7F always lets the engine decide.
bool digitMayFollow(std::string_view line, char mark) {
    for (std::size_t at = line.find(mark); at != std::string_view::npos; at = line.find(mark, at + 1)) {
        if (at + 1 < line.size()) {
            const auto next = static_cast<unsigned char>(line[at + 1]);
            if ((next >= '0' && next <= '9') || next >= 0x80) return true;
        }
    }
    return false;
}

// Pattern 2 ends with "(l:c)" and white space only.
bool mayEndWithNumbers(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0) {
        const auto c = static_cast<unsigned char>(line[end - 1]);
        if (c >= 0x80) return true;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
        --end;
    }
    return end > 0 && line[end - 1] == ')' && line.find(": ") != std::string_view::npos;
}

using PreCheck = bool (*)(std::string_view);
constexpr std::array<PreCheck, 4> preChecks = {
    [](std::string_view line) { return line.find(",-[") != std::string_view::npos && digitMayFollow(line, ':'); },
    [](std::string_view line) { return mayEndWithNumbers(line) && digitMayFollow(line, '('); },
    [](std::string_view line) { return digitMayFollow(line, '('); },
    [](std::string_view line) { return digitMayFollow(line, ':'); },
};

// Every pattern needs a "." before its extension.
bool mayHoldLocation(std::string_view line) { return line.find('.') != std::string_view::npos; }

// Patterns 2 to 4 begin with a path, a run of path characters (anything but the engine's white space, ":",
// "(" and ")", for pattern 4 also quotes and square brackets) that is followed at once by a character outside
// the run. So a match starting inside a run would also start one character earlier: the leftmost match from
// a position starts there or where a run begins. Trying only those starts keeps a long line linear, where a
// search tries every position and works through the rest of the run at each.
bool certainlyPathCharacter(char32_t scalar, bool pattern4) {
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
            break;
    }
    // Unicode white space takes in all of the engine's; controls are left to the engine.
    if (scalar <= 0x20 || scalar == 0x7F) return false;
    return scalar < 0x80 || !platform::isUnicodeWhitespace(scalar);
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

struct Run {
    std::size_t start;
    std::size_t end;  // where the scalar that ends it stands, or the text's end
};

// The runs of characters that are certainly path characters, in order; each ends at the first scalar that
// is not certainly one, and the next begins after it.
std::vector<Run> pathRuns(std::string_view text, bool pattern4) {
    std::vector<Run> runs;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 1;
        const char32_t scalar = scalarAt(text, at, length);
        if (!certainlyPathCharacter(scalar, pattern4)) {
            runs.push_back({start, at});
            start = at + length;
        }
        at += length;
    }
    runs.push_back({start, text.size()});
    return runs;
}

// Whether the path of a match can end where the run ends: at the character the pattern wants next (":" or
// "("), or at one whose class the engine alone knows (a control, white space outside ASCII).
bool mayEndPath(std::string_view text, std::size_t end, char wanted) {
    if (end >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[end]);
    if (c == static_cast<unsigned char>(wanted)) return true;
    switch (c) {
        case ' ': case '\t': case '\n': case '\f': case '\r':
        case ':': case '(': case ')': case '\'': case '"': case '[': case ']':
            return false;
        default:
            return true;
    }
}

// Whether the text ends with "." and one of the extensions.
bool endsWithExtension(std::string_view text) {
    static constexpr std::string_view names[] = {"js",  "jsx",  "mjs",  "cjs",  "ts",   "tsx",  "mts",
                                                 "cts", "vue",  "svelte", "astro", "css", "scss", "sass",
                                                 "less", "html", "json", "md",   "mdx",  "py"};
    for (std::string_view name : names) {
        if (text.size() > name.size() && text.ends_with(name) && text[text.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Calls `each` with every match of pattern p (1 to 3) from left to right, as a search would find them, until
// it returns true. The text must be valid UTF-8.
template <class Each>
bool eachPathMatch(std::size_t p, std::string_view text, Each each) {
    const std::vector<Run> runs = pathRuns(text, p == 3);
    const char wanted = p == 2 ? '(' : ':';
    RegexMatcher& matcher = matcherFor(p, text);
    std::size_t at = 0;
    auto run = runs.begin();
    while (at < text.size()) {
        while (run != runs.end() && run->end < at) ++run;
        if (run == runs.end()) return false;
        if (at < run->start) at = run->start;
        // Where the run ends at the wanted character itself, the path must end there, with an extension.
        const bool mayMatch = run->end < text.size() && text[run->end] == wanted
                                  ? endsWithExtension(text.substr(at, run->end - at))
                                  : mayEndPath(text, run->end, wanted);
        if (mayMatch && matcher.lookingAt(at)) {
            if (each(matcher)) return true;
            at = std::max(matcher.end(), at + 1);  // where a search goes on
            continue;
        }
        if (matcher.failed()) return false;
        // No match starts later in this run.
        ++run;
        if (run == runs.end()) return false;
        at = run->start;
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
    while (path.starts_with("./")) path.remove_prefix(2);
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
