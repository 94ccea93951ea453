#include "project/devserver/compile_error_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "project/devserver/location_finder.hpp"
#include "project/devserver/port_detector.hpp"
#include "project/devserver/terminal_escapes.hpp"
#include "project/masking/secret_mask.hpp"

namespace orvek::project {

namespace {

using platform::Regex;
using platform::RegexMatcher;
using Stream = DevServerLogLine::Stream;

constexpr std::size_t maxBlockLines = 80;
constexpr std::size_t lookAheadLines = 3;

// Most lines of a log open nothing; each pattern has a literal that any match must contain, checked in
// plain code before the engine is asked. A check may pass where the pattern then fails, never the reverse.
using PreCheck = bool (*)(std::string_view);

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// The thread's own matcher of a pattern, set to the text. Making an engine matcher costs more than running
// most of these patterns over a line, and a log runs the same few patterns thousands of times. No caller
// holds a pattern's matcher while it asks for that pattern again.
RegexMatcher& matcherFor(const Regex& regex, std::string_view text) {
    thread_local std::unordered_map<const Regex*, std::unique_ptr<RegexMatcher>> kept;
    std::unique_ptr<RegexMatcher>& matcher = kept[&regex];
    if (matcher) {
        matcher->reset(text);
    } else {
        matcher = std::make_unique<RegexMatcher>(regex, text);
    }
    return *matcher;
}

bool searches(const Regex& regex, std::string_view text) { return matcherFor(regex, text).find(); }

// Text whose every byte is printable ASCII. There "." takes every character, \d is [0-9] and \b stands
// between one of [A-Za-z0-9_] and anything else, so a pattern of those alone can be read in plain code.
bool isPrintableASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool isWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where "\berror TS\d+: .+$" first matches in printable ASCII text, starting at `from` or later; npos
// when it does not.
std::size_t typeScriptCodeAt(std::string_view text, std::size_t from) {
    constexpr std::string_view head = "error TS";
    for (std::size_t at = text.find(head, from); at != std::string_view::npos; at = text.find(head, at + 1)) {
        if (at > 0 && isWordByte(text[at - 1])) continue;
        std::size_t end = at + head.size();
        const std::size_t digits = end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > digits && text.substr(end, 2) == ": " && end + 2 < text.size()) return at;
    }
    return std::string_view::npos;
}

// The first position where a match can start of a pattern that reads on to "$" through parts none of which
// takes a line end (".", literals, \w, \d): after the text's last line end but one that ends the text,
// since "$" stands only at the end or before a final line end. Searching from there finds what a search
// from the start finds, without reading on to that line end from every earlier start.
std::size_t lastLinePosition(std::string_view text) {
    const std::optional<platform::LineEnd> inner = platform::lastLineEnd(text, platform::endBeforeFinalLineEnd(text));
    return inner ? inner->at + inner->length : 0;
}

// The engine's answer for the TypeScript compiler's line "^(.+?\berror TS\d+: .+)$" (whose group 1 is then
// the whole text), in plain code where the text is printable ASCII: a code at the second character or later.
// Anchored at the start, it cannot match past a line end that does not end the text.
std::optional<bool> typeScriptLineInCode(std::string_view text) {
    if (lastLinePosition(text) > 0) return false;
    if (!isPrintableASCII(text)) return std::nullopt;
    return typeScriptCodeAt(text, 1) != std::string_view::npos;
}

struct StartPattern {
    Regex regex;
    PreCheck mayMatch;
    bool singleLine;
    // Where the answer is known without the engine, that answer; group 1 is then the whole text.
    std::optional<bool> (*inCode)(std::string_view) = nullptr;
};

// The patterns that open an error block, in the order they are tried; group 1 is the message.
const std::array<StartPattern, 9>& starts() {
    static const std::array<StartPattern, 9> table{{
        {Regex("^\\[vite\\](?: \\(\\w+\\))? Internal server error: (.+)$"),
         [](std::string_view t) { return t.starts_with("[vite]") && contains(t, "Internal server error: "); }, false},
        {Regex("^(?:\\[vite\\](?: \\(\\w+\\))? )?Pre-transform error: (.+)$"),
         [](std::string_view t) { return contains(t, "Pre-transform error: "); }, false},
        {Regex("^\xE2\x9C\x98 \\[ERROR\\] (.+)$"),
         [](std::string_view t) { return t.starts_with("\xE2\x9C\x98 [ERROR] "); }, false},
        {Regex("^(.+?\\berror TS\\d+: .+)$"), [](std::string_view t) { return contains(t, "error TS"); }, true,
         typeScriptLineInCode},
        {Regex("^\xE2\xA8\xAF (.+)$"), [](std::string_view t) { return t.starts_with("\xE2\xA8\xAF "); }, false},
        {Regex("^(Failed to compile\\.?.*)$"), [](std::string_view t) { return t.starts_with("Failed to compile"); },
         false},
        {Regex("^(Module not found: .+)$"), [](std::string_view t) { return t.starts_with("Module not found: "); },
         false},
        {Regex("^\\[ERROR\\] (.+)$"), [](std::string_view t) { return t.starts_with("[ERROR] "); }, false},
        {Regex("^(SyntaxError: .+)$"), [](std::string_view t) { return t.starts_with("SyntaxError: "); }, false},
    }};
    return table;
}

const Regex& plainError() {
    static const Regex regex("^Error: (.+)$");
    return regex;
}

const Regex& fileSuccess() {
    static const Regex regex("\\[vite\\](?: \\(\\w+\\))? (?:hmr update|page reload) (.+)$");
    return regex;
}

const Regex& appSuccess() {
    static const Regex regex(
        "(?i)(?:\xE2\x9C\x93 Compiled|\\bready in\\b|Compiled successfully|new dependencies optimized|\\bFound 0 "
        "errors\\b)");
    return regex;
}

const Regex& timestamp() {
    static const Regex regex("^\\[?\\d{1,2}:\\d{2}:\\d{2}(?:\\s?[AP]M)?\\]?\\s+");
    return regex;
}

// The gutter: optional spaces, an optional ">", an optional line number and a vertical bar of either kind. The runs are
// taken whole (possessive), which finds the same lines, since none of them can give back a character that
// the next part could use; backtracking through them instead costs the cube of a long indent.
const std::array<Regex, 2>& framePatterns() {
    static const std::array<Regex, 2> table{Regex("^\\s*+>?\\s*+\\d*+\\s*+[|\xE2\x94\x82]"),
                                            Regex("^\\s+[:\xE2\x95\xB5]\\s")};
    return table;
}

const Regex& bundlerPrefix() {
    static const Regex regex("^\\[vite\\](?: \\(\\w+\\))? (?:Internal server error|Pre-transform error): ");
    return regex;
}

const Regex& typeScriptCode() {
    static const Regex regex("\\berror TS\\d+: .+$");
    return regex;
}

const Regex& pluginTag() {
    static const Regex regex("^\\[plugin:([\\w:-]+)\\] ");
    return regex;
}

const Regex& repeatCount() {
    static const Regex regex("\\s+\\(x\\d+\\)$");
    return regex;
}

const Regex& bareSourcePath() {
    static const Regex regex(
        "(?:^|\\s)(\\./[^\\s:]+\\.(?:js|jsx|mjs|cjs|ts|tsx|mts|cts|vue|svelte|astro|css|scss|sass|less|html|json|md|"
        "mdx|py))(?:\\s|$)");
    return regex;
}

const Regex& sourceExtension() {
    static const Regex regex(
        "\\.(?:js|jsx|mjs|cjs|ts|tsx|mts|cts|vue|svelte|astro|css|scss|sass|less|html|json|md|mdx|py)$");
    return regex;
}

constexpr std::array<std::string_view, 10> continuationPrefixes = {
    "Plugin:", "File:", "Error:", "Caused by:", "Import trace", "Location:", "Stack trace:", "./", "`----", ",-["};

// The first scalar of the text, or U+FFFD when it starts with a broken sequence.
char32_t firstScalar(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return lead;
    std::size_t length = 1;
    while (length < text.size() && length < 4 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    const std::u32string scalars = platform::decodeUTF8(text.substr(0, length));
    return scalars.empty() ? U'\uFFFD' : scalars.front();
}

// The text without the white space at its end (any Unicode white space, line ends included).
std::string_view trimTrailing(std::string_view text) {
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last < 0x80) {
            if (!platform::isUnicodeWhitespace(last)) break;
            text.remove_suffix(1);
            continue;
        }
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::u32string scalars = platform::decodeUTF8(text.substr(start));
        if (scalars.size() != 1 || !platform::isUnicodeWhitespace(scalars.front())) break;
        text = text.substr(0, start);
    }
    return text;
}

// Escapes gone, white space gone from the end, and a leading clock time ("12:34:56 ", "[9:05:01 PM] ")
// taken off. Most lines need neither repair nor escape stripping and are read where they are; the others
// are kept in `store`.
std::string_view cleaned(std::string_view raw, std::deque<std::string>& store) {
    std::string_view text = raw;
    // Bytes that are not UTF-8 are read as U+FFFD, so that every field of an error is text.
    const bool valid = platform::isValidUTF8(raw);
    if (!valid || holdsTerminalEscapes(raw)) {
        text = store.emplace_back(PortDetector::stripANSI(valid ? raw : platform::repairUTF8(raw)));
    }
    text = trimTrailing(text);
    if (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        // The clock starts with "[" or a digit (perhaps another script's digit, which is not ASCII), and
        // its first ":" comes within ten bytes ("[", two digits of up to four bytes each).
        const bool mayStartClock = first == '[' || (first >= '0' && first <= '9') || first >= 0x80;
        if (mayStartClock && text.find(':') < 10) {
            RegexMatcher& matcher = matcherFor(timestamp(), text);
            if (matcher.lookingAt()) text.remove_prefix(matcher.end());
        }
    }
    return text;
}

std::string_view trimmed(std::string_view text) { return platform::trimSpacesAndTabs(text); }

// Whether the gutter of the first frame-line pattern may stand before the line's first bar: only white
// space, ">" and digits come before the bar, and no other printable ASCII character can. A byte above 0x7F
// or a control may be white space or a digit to the engine (or the start of the "│" bar), so those leave
// it to the engine.
bool mayBeGutter(std::string_view line) {
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '|' || b >= 0x80 || b < 0x20) return true;
        if (b != ' ' && b != '>' && (b < '0' || b > '9')) return false;
    }
    return false;
}

bool isFrameLine(std::string_view line) {
    if (mayBeGutter(line) &&
        (line.find('|') != std::string_view::npos || line.find("\xE2\x94\x82") != std::string_view::npos)) {
        if (searches(framePatterns()[0], line)) return true;
    }
    if (line.empty()) return false;
    const auto first = static_cast<unsigned char>(line.front());
    const bool mayBeSpace = first == ' ' || (first >= '\t' && first <= '\r') || first >= 0x80;
    if (mayBeSpace && (line.find(':') != std::string_view::npos || line.find("\xE2\x95\xB5") != std::string_view::npos)) {
        return searches(framePatterns()[1], line);
    }
    return false;
}

bool continues(std::string_view line) {
    if (line.empty()) return true;
    if (platform::isUnicodeWhitespace(firstScalar(line))) return true;
    if (isFrameLine(line)) return true;
    for (std::string_view prefix : continuationPrefixes) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

struct Start {
    std::string message;
    std::optional<std::string> plugin;
    bool singleLine = false;
};

std::optional<Start> startPattern(std::string_view t) {
    for (const StartPattern& entry : starts()) {
        if (!entry.mayMatch(t)) continue;
        if (entry.inCode) {
            if (const std::optional<bool> known = entry.inCode(t)) {
                if (*known) return Start{std::string(t), std::nullopt, entry.singleLine};
                continue;
            }
        }
        RegexMatcher& matcher = matcherFor(entry.regex, t);
        if (matcher.find() && matcher.matched(1)) return Start{std::string(matcher.group(1)), std::nullopt, entry.singleLine};
    }
    return std::nullopt;
}

// group 1 of plainError, when the trimmed line is an "Error: " line.
std::optional<std::string> plainErrorMessage(std::string_view t) {
    if (!t.starts_with("Error: ")) return std::nullopt;
    RegexMatcher& matcher = matcherFor(plainError(), t);
    if (matcher.find() && matcher.matched(1)) return std::string(matcher.group(1));
    return std::nullopt;
}

// What a success line cleared: the files a dev server hot-updated, or (no files) the whole build.
struct Success {
    bool app = false;
    std::vector<std::string> files;
};

// Any match of appSuccess. The engine runs only where the line holds one of the literals in any case. A
// character outside ASCII may case-fold to several letters (sharp s, the ligatures) or to one (the long s,
// the Kelvin sign) while it takes two to four bytes, so each one stands for one to three letters of a
// literal, as many as a full case folding gives: no match is lost.
bool isAppSuccess(std::string_view line) {
    // "compiled" is in both "\xE2\x9C\x93 Compiled" and "Compiled successfully".
    static constexpr std::array<std::string_view, 4> keys = {"compiled", "ready in", "new dependencies optimized",
                                                             "found 0 errors"};
    constexpr int maxFolded = 3;
    // For each key and ASCII byte, bit k when the byte may be the key's character k. Or-ing in 0x20
    // lower-cases a letter and leaves space and "0" alone; the few other bytes it makes look like a key's
    // only cost an engine run.
    static const auto fits = [] {
        std::array<std::array<std::uint64_t, 0x80>, keys.size()> table{};
        for (std::size_t key = 0; key < keys.size(); ++key) {
            for (std::size_t k = 0; k < keys[key].size(); ++k) {
                for (unsigned c = 0; c < 0x80; ++c) {
                    if (static_cast<char>(c | 0x20) == keys[key][k]) table[key][c] |= std::uint64_t{1} << k;
                }
            }
        }
        return table;
    }();
    // Per key, bit k: the key's first k characters may end here (bit 0 always: a match may start anywhere).
    std::array<std::uint64_t, keys.size()> ends;
    ends.fill(1);
    std::size_t i = 0;
    while (i < line.size()) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x80) {
            for (std::size_t key = 0; key < keys.size(); ++key) ends[key] = (ends[key] & fits[key][byte]) << 1 | 1;
            ++i;
        } else {
            for (std::uint64_t& bits : ends) {
                std::uint64_t next = 1;
                for (int n = 1; n <= maxFolded; ++n) next |= bits << n;
                bits = next;
            }
            ++i;
            while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
        }
        for (std::size_t key = 0; key < keys.size(); ++key) {
            if (ends[key] >> keys[key].size() & 1) return searches(appSuccess(), line);
        }
    }
    return false;
}

std::optional<Success> success(std::string_view line) {
    if (contains(line, "[vite]") && (contains(line, "hmr update ") || contains(line, "page reload "))) {
        RegexMatcher& matcher = matcherFor(fileSuccess(), line);
        if (matcher.find(lastLinePosition(line)) && matcher.matched(1)) {
            Success out;
            std::string_view rest = matcher.group(1);
            while (true) {
                const std::size_t comma = rest.find(", ");
                std::string part(trimmed(rest.substr(0, comma)));
                // Only "x", digits and ")" follow the count's "(", so it is the part's last one, and a match
                // starts where the white space before it begins: one try there finds what a search finds,
                // without working through the rest of a long run of white space from each of its positions.
                if (const std::size_t open = part.rfind('('); open != std::string::npos) {
                    const std::size_t from = trimTrailing(std::string_view(part).substr(0, open)).size();
                    RegexMatcher& count = matcherFor(repeatCount(), part);
                    if (from < open && count.lookingAt(from)) part.erase(from);
                }
                const std::size_t slashes = part.find_first_not_of('/');
                part.erase(0, slashes == std::string::npos ? part.size() : slashes);
                out.files.push_back(std::move(part));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 2);
            }
            return out;
        }
    }
    if (isAppSuccess(line)) return Success{true, {}};
    return std::nullopt;
}

std::string normalizedRoot(std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return std::string(root);
}

bool endsWithSourceExtension(std::string_view path) {
    return path.find('.') != std::string_view::npos && searches(sourceExtension(), path);
}

CompileError makeError(Start start, std::span<const std::string_view> block, std::int64_t seq,
                       std::string_view root) {
    std::string m(trimmed(start.message));
    std::optional<std::string> plugin = std::move(start.plugin);

    // A bare file path first, as some frameworks print it: the message is on the "Error:" line below.
    if (m.starts_with("./") && m.find(' ') == std::string::npos) {
        for (std::size_t k = 1; k < block.size(); ++k) {
            if (block[k].starts_with("Error:")) {
                m = std::string(trimmed(block[k].substr(6)));
                break;
            }
        }
    }
    if (m.starts_with("x ")) {
        for (std::string_view line : block) {
            if (contains(line, ",-[")) {
                m.erase(0, 2);
                break;
            }
        }
    }
    if (m.starts_with("[vite]")) {
        RegexMatcher& matcher = matcherFor(bundlerPrefix(), m);
        if (matcher.lookingAt()) m.erase(0, matcher.end());
    }
    if (contains(m, "error TS")) {
        if (isPrintableASCII(m)) {
            if (const std::size_t at = typeScriptCodeAt(m, 0); at != std::string::npos) m.erase(0, at + 6);
        } else {
            RegexMatcher& matcher = matcherFor(typeScriptCode(), m);
            if (matcher.find(lastLinePosition(m))) m = std::string(matcher.group().substr(6));
        }
    }
    if (m.starts_with("[plugin:")) {
        RegexMatcher& matcher = matcherFor(pluginTag(), m);
        if (matcher.lookingAt()) {
            plugin = std::string(matcher.group(1));
            m.erase(0, matcher.end());
        }
    }

    std::vector<std::string> frame;
    bool frameEnded = false;
    std::optional<LocationFinder::Found> location;
    for (std::size_t k = 0; k < block.size(); ++k) {
        const std::string_view line = block[k];
        const std::string_view t = trimmed(line);
        if (k >= 1 && t.starts_with("Plugin:")) {
            if (!plugin) plugin = std::string(trimmed(t.substr(7)));
            if (!frame.empty()) frameEnded = true;
            continue;
        }
        if (t.starts_with(",-[") && !plugin) plugin = "next-swc";
        if (!frameEnded) {
            if (isFrameLine(line)) {
                if (frame.size() < CompileErrorParser::maxFrameLines) frame.emplace_back(trimTrailing(line));
            } else if (!frame.empty() && !t.empty()) {
                // Blank lines between frame lines do not end the frame.
                frameEnded = true;
            }
        }
        // Stack-trace lines point into the tool, not at the project's code.
        if (!location && !t.starts_with("at ")) location = LocationFinder::find(line, root);
    }

    std::optional<std::string> file;
    std::optional<std::int64_t> lineNumber;
    std::optional<std::int64_t> column;
    if (location) {
        file = std::move(location->file);
        lineNumber = location->line;
        column = location->column;
    } else if (!block.empty() && contains(block.front(), "./")) {
        RegexMatcher& matcher = matcherFor(bareSourcePath(), block.front());
        if (matcher.find()) file = LocationFinder::relative(matcher.group(1), root);
    }

    // A leading file name is not part of the message.
    if (const std::size_t colon = m.find(": "); colon != std::string::npos) {
        const std::string_view p = std::string_view(m).substr(0, colon);
        if (p.find(' ') == std::string_view::npos && LocationFinder::relative(p, root) && endsWithSourceExtension(p)) {
            m.erase(0, colon + 2);
        }
    }

    // Masked before it is cut: a cut could split a credential so that its pattern no longer sees it, and
    // masking could lengthen the text past the limit.
    m = platform::repairUTF8(SecretMask::mask(m));
    if (m.size() > CompileErrorParser::maxMessageLength &&
        platform::characterCount(m) > CompileErrorParser::maxMessageLength) {
        m = std::string(platform::prefixCharacters(m, CompileErrorParser::maxMessageLength - 1)) + "\xE2\x80\xA6";
    }
    for (std::string& line : frame) line = SecretMask::mask(line);

    return CompileError(std::move(m), std::move(plugin), std::move(file), lineNumber, column, std::move(frame), seq);
}

// The lines that take part (every stream but the system's own notes), each cleaned once.
struct Cleaned {
    std::vector<const DevServerLogLine*> lines;
    std::vector<std::string_view> texts;
    std::deque<std::string> store;  // the cleaned texts that are not parts of the input's own

    explicit Cleaned(const std::vector<DevServerLogLine>& input) {
        lines.reserve(input.size());
        texts.reserve(input.size());
        for (const DevServerLogLine& line : input) {
            if (line.stream == Stream::orvek) continue;
            lines.push_back(&line);
            texts.push_back(cleaned(line.text, store));
        }
    }
};

std::vector<CompileError> parse(const Cleaned& input, const std::string& root) {
    std::vector<CompileError> out;
    const std::size_t n = input.lines.size();
    std::size_t i = 0;
    while (i < n) {
        const std::string_view c = input.texts[i];
        const std::string_view t = trimmed(c);
        std::optional<Start> start = startPattern(t);
        if (!start) {
            if (auto message = plainErrorMessage(t)) {
                bool near = LocationFinder::mentionsLocation(t);
                for (std::size_t k = i + 1; k <= i + lookAheadLines && k < n && !near; ++k) {
                    near = LocationFinder::mentionsLocation(input.texts[k]);
                }
                if (near) start = Start{std::move(*message), std::nullopt, false};
            }
        }
        if (!start) {
            ++i;
            continue;
        }

        std::size_t e = i + 1;
        if (!start->singleLine) {
            while (e < n && e - i < maxBlockLines) {
                const std::string_view ce = input.texts[e];
                const std::string_view te = trimmed(ce);
                if (input.lines[e]->stream != input.lines[i]->stream) break;
                if (startPattern(te)) break;
                if (plainErrorMessage(te) && LocationFinder::mentionsLocation(te)) break;
                if (success(ce)) break;
                if (!continues(ce)) break;
                ++e;
            }
        }
        const std::span<const std::string_view> block(input.texts.data() + i, e - i);
        out.push_back(makeError(std::move(*start), block, input.lines[i]->seq, root));
        i = e;
    }
    return out;
}

}  // namespace

std::vector<CompileError> CompileErrorParser::errors(const std::vector<DevServerLogLine>& lines,
                                                     std::string_view projectRoot) {
    const Cleaned input(lines);
    if (input.lines.empty()) return {};
    return parse(input, normalizedRoot(projectRoot));
}

std::vector<CompileError> CompileErrorParser::activeErrors(const std::vector<DevServerLogLine>& lines,
                                                           std::string_view projectRoot) {
    const Cleaned input(lines);
    if (input.lines.empty()) return {};
    std::vector<CompileError> errors = parse(input, normalizedRoot(projectRoot));
    if (errors.empty()) return errors;

    // Only a success after an error can clear it, and a whole-build success clears everything before it:
    // walk back from the end to the latest one, or to the first error, whichever comes first.
    std::int64_t firstSeq = errors.front().seq;
    for (const CompileError& error : errors) firstSeq = std::min(firstSeq, error.seq);
    // (A log hands its lines in seq order; lines in any other order are all looked at.)
    bool inOrder = true;
    for (std::size_t k = 1; k < input.lines.size() && inOrder; ++k) inOrder = input.lines[k - 1]->seq < input.lines[k]->seq;
    std::vector<std::pair<std::int64_t, Success>> successes;
    for (std::size_t k = input.lines.size(); k-- > 0;) {
        if (input.lines[k]->seq <= firstSeq) continue;
        auto hit = success(input.texts[k]);
        if (!hit) continue;
        const bool app = hit->app;
        successes.emplace_back(input.lines[k]->seq, std::move(*hit));
        if (app && inOrder) break;
    }

    std::vector<CompileError> active;
    for (CompileError& error : errors) {
        bool cleared = false;
        for (const auto& [seq, hit] : successes) {
            if (seq <= error.seq) continue;
            if (hit.app || !error.file) {
                cleared = true;
            } else {
                for (const std::string& file : hit.files) {
                    if (file == *error.file) {
                        cleared = true;
                        break;
                    }
                }
            }
            if (cleared) break;
        }
        if (!cleared) active.push_back(std::move(error));
    }
    return active;
}

}  // namespace orvek::project
