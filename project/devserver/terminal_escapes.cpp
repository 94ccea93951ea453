#include "project/devserver/terminal_escapes.hpp"

#include <cstring>

namespace orvek::project {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

bool inRange(char c, unsigned char low, unsigned char high) {
    return static_cast<unsigned char>(c) >= low && static_cast<unsigned char>(c) <= high;
}

// The byte after ESC in the ESC form of the C1 control whose UTF-8 starts at `at`, when that control begins
// a sequence or ends a string (U+0090 DCS "P", U+0098 SOS "X", U+009B CSI "[", U+009C ST "\", U+009D OSC "]",
// U+009E PM "^", U+009F APC "_"); else 0.
char c1Kind(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || static_cast<unsigned char>(text[at]) != 0xC2 || !inRange(text[at + 1], 0x90, 0x9F)) {
        return 0;
    }
    const char kind = static_cast<char>(static_cast<unsigned char>(text[at + 1]) - 0x40);
    return std::string_view("PX[\\]^_").find(kind) != std::string_view::npos ? kind : 0;
}

bool beginsSequence(std::string_view text, std::size_t at) { return text[at] == esc || c1Kind(text, at) != 0; }

// Where the next sequence begins at or after `from`; the text's size when none does.
std::size_t nextSequence(std::string_view text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (beginsSequence(text, at)) return at;
    }
    return text.size();
}

// One sequence: where it ends, and for a string control where its text lies.
struct Sequence {
    std::size_t end;
    std::size_t textBegin = 0;
    std::size_t textEnd = 0;
};

// The string control whose text starts at `from`: it ends at BEL or ST, which belong to it, or just before
// any other ESC or C1 control, which begins the next sequence.
Sequence stringControl(std::string_view text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (text[at] == bel) return {at + 1, from, at};
        if (text[at] == esc) return {at + 1 < text.size() && text[at + 1] == '\\' ? at + 2 : at, from, at};
        if (const char kind = c1Kind(text, at)) return {kind == '\\' ? at + 2 : at, from, at};
    }
    return {text.size(), from, text.size()};
}

// The sequence that begins at `at`, where beginsSequence holds. It always ends past `at`.
Sequence sequenceAt(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    char kind = c1Kind(text, at);
    if (kind == 0) {
        // ESC at the end, or before a byte that begins nothing after it (another ESC or C1 control among
        // them, which begins a sequence of its own): the ESC alone.
        if (at + 1 >= n || !inRange(text[at + 1], 0x20, 0x7E)) return {at + 1};
        kind = text[at + 1];
    }
    std::size_t end = at + 2;
    switch (kind) {
        case '[':
            while (end < n && inRange(text[end], 0x20, 0x3F)) ++end;
            if (end < n && inRange(text[end], 0x40, 0x7E)) ++end;
            return {end};
        case ']':
        case 'P':
        case 'X':
        case '^':
        case '_':
            return stringControl(text, end);
        default:
            if (inRange(kind, 0x20, 0x2F)) {
                while (end < n && inRange(text[end], 0x20, 0x2F)) ++end;
                if (end < n && inRange(text[end], 0x30, 0x7E)) ++end;
            }
            return {end};
    }
}

}  // namespace

bool holdsTerminalEscapes(std::string_view text) {
    if (std::memchr(text.data(), esc, text.size()) != nullptr) return true;
    for (std::size_t at = text.find('\xC2'); at != std::string_view::npos; at = text.find('\xC2', at + 1)) {
        if (c1Kind(text, at) != 0) return true;
    }
    return false;
}

std::string stripTerminalEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = nextSequence(text, 0); at < text.size(); at = nextSequence(text, from)) {
        out.append(text, from, at - from);
        from = sequenceAt(text, at).end;
    }
    out.append(text, from);
    return out;
}

std::string hiddenTerminalText(std::string_view text) {
    std::string out;
    for (std::size_t at = nextSequence(text, 0); at < text.size(); at = nextSequence(text, at)) {
        const Sequence sequence = sequenceAt(text, at);
        if (sequence.textEnd > sequence.textBegin) {
            out.append(text, sequence.textBegin, sequence.textEnd - sequence.textBegin);
            out += '\n';
        }
        at = sequence.end;
    }
    return out;
}

}  // namespace orvek::project
