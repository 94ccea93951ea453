#include "project/devserver/location_finder.hpp"

#include <array>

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

std::optional<LocationFinder::Found> LocationFinder::find(std::string_view line, std::string_view root) {
    if (!mayHoldLocation(line)) return std::nullopt;
    for (std::size_t p = 0; p < patterns().size(); ++p) {
        if (!preChecks[p](line)) continue;
        RegexMatcher matcher(patterns()[p], line);
        while (matcher.find()) {
            auto file = relative(matcher.group(1), root);
            if (file) return Found{std::move(*file), number(matcher, 2), number(matcher, 3)};
        }
    }
    return std::nullopt;
}

bool LocationFinder::mentionsLocation(std::string_view line) {
    if (!mayHoldLocation(line)) return false;
    for (std::size_t p = 0; p < patterns().size(); ++p) {
        if (preChecks[p](line) && patterns()[p].search(line).value_or(false)) return true;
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
