/*
 * Checks a JSON text in a single left-to-right pass and notes a few facts about its top level,
 * without building any values. Scanner holds the read position and knows the tokens: strings,
 * numbers, literals and whitespace. outlineJSON supplies the grammar around them, with an explicit
 * stack of open containers in place of recursion. A key read at depth one is remembered until its
 * value has been scanned, then recorded in the outline. The first failed token or misplaced
 * separator ends the pass with std::nullopt, so a partly filled outline is never returned.
 */
#include "project/gate/json_outline.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace orvek::project {
namespace {

// Methods that recognise a token start at its first byte and leave the position just past it on
// success. After a failure the position may lie inside the token, so the scan cannot be resumed.
// The position never passes the end, which keeps unsigned differences such as `n_ - p_` from
// wrapping.
class Scanner {
   public:
    explicit Scanner(std::string_view text) : s_(text), n_(text.size()) {}

    bool atEnd() const { return p_ >= n_; }
    std::size_t position() const { return p_; }
    // Requires that atEnd() is false, as there is no bounds check here. The unsigned result keeps
    // bytes from 0x80 up from comparing as negative.
    unsigned char peek() const { return static_cast<unsigned char>(s_[p_]); }

    void skipBOM() {
        // Call this before any other scanning, since it sets the position outright. A text shorter
        // than three bytes yields a shorter substr and simply doesn't match.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    }

    void skipWhitespace() {
        while (p_ < n_) {
            char c = s_[p_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++p_;
        }
    }

    bool consume(char c) {
        if (p_ < n_ && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // At an opening quote. On success `hadEscape` tells whether the raw text needs decoding.
    bool string(bool& hadEscape) {
        hadEscape = false;
        ++p_;
        for (;;) {
            // The common run: printable ASCII with no quote or backslash, eight bytes at a time (a
            // screenshot is megabytes of base64 in one string).
            while (n_ - p_ >= 8) {
                // memcpy reads eight bytes at any alignment. The byte order doesn't matter,
                // because the test only asks whether some byte in the word is special, not which
                // one.
                std::uint64_t word;
                std::memcpy(&word, s_.data() + p_, 8);
                constexpr std::uint64_t ones = 0x0101010101010101ull;
                constexpr std::uint64_t highs = 0x8080808080808080ull;
                // Subtracting one from a zero byte borrows into its top bit, and `~v` discards
                // bytes whose top bit was already set. For a quote, 0x22 ^ 0x22 is 0x00, then 0x00
                // - 0x01 gives 0xFF, which leaves 0x80. A borrow can mark a neighbouring byte too,
                // but only when a real zero byte lies below it.
                auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
                std::uint64_t special = hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\')) |
                                        ((word - ones * 0x20) & ~word & highs) | (word & highs);
                // The byte loop below finds the exact stop within this word, and also handles a
                // tail of fewer than eight bytes.
                if (special != 0) break;
                p_ += 8;
            }
            while (p_ < n_) {
                auto c = static_cast<unsigned char>(s_[p_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            // The text ended before the closing quote.
            if (p_ >= n_) return false;
            auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                return true;
            }
            // Control characters, a raw newline or tab included, are allowed in a string only as
            // escapes.
            if (c < 0x20) return false;
            if (c == '\\') {
                hadEscape = true;
                if (!escape()) return false;
                continue;
            }
            if (!utf8Sequence()) return false;
        }
    }

    bool number() {
        std::size_t start = p_;
        if (!numberSyntax()) return false;
        // A parser reads numbers as doubles and rejects one too large for a double; only an exponent or a
        // very long number can be that large.
        std::string_view token = s_.substr(start, p_ - start);
        // Without an exponent, 300 characters stay below 1e300, well within a double's range of
        // about 1.8e308, so the common number skips the copy and the conversion.
        if (token.size() > 300 || token.find_first_of("eE") != std::string_view::npos) {
            std::string copy(token);
            // strtod needs a terminated string, which a view into the text is not. 1e400 becomes
            // infinity and is refused; 1e-400 underflows towards zero and is accepted.
            if (std::isinf(std::strtod(copy.c_str(), nullptr))) return false;
        }
        return true;
    }

    bool numberSyntax() {
        consume('-');
        if (p_ >= n_) return false;
        // A leading zero stands alone. For "01" this stops after the 0 and succeeds, and the
        // caller then refuses the 1 because it is no separator, closing bracket or end of text.
        if (s_[p_] == '0') {
            ++p_;
        } else if (isDigit(s_[p_])) {
            while (p_ < n_ && isDigit(s_[p_])) ++p_;
        } else {
            return false;
        }
        if (consume('.')) {
            if (!digits()) return false;
        }
        if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            // Takes at most one sign: in "1e+-5" the minus is left for digits(), which fails on
            // it.
            if (!consume('+')) consume('-');
            if (!digits()) return false;
        }
        return true;
    }

    bool literal(std::string_view word) {
        // Near the end of the text substr returns a shorter piece, which compares unequal. Letters
        // following the word, as in "nullx", are left for the caller to refuse.
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

   private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool digits() {
        std::size_t start = p_;
        while (p_ < n_ && isDigit(s_[p_])) ++p_;
        // At least one digit is required, so "1." and "1e" are refused.
        return p_ > start;
    }

    // Reads four hex digits in either case, so "00e9" gives 0xE9. The position moves only when all
    // four are good.
    std::optional<unsigned> hex4() {
        if (n_ - p_ < 4) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[p_ + i];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        p_ += 4;
        return value;
    }

    // At a backslash.
    bool escape() {
        ++p_;
        if (p_ >= n_) return false;
        char c = s_[p_++];
        switch (c) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                return true;
            case 'u': {
                auto unit = hex4();
                if (!unit) return false;
                if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;  // a low surrogate alone
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    if (!(p_ + 1 < n_ && s_[p_] == '\\' && s_[p_ + 1] == 'u')) return false;
                    p_ += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // At a byte of 0x80 or above: one well-formed UTF-8 sequence (no overlongs, surrogates or values
    // above U+10FFFF).
    bool utf8Sequence() {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s_[p_ + i]); };
        // The bounds test comes first, so byte(i) is read only inside the text. Each length below
        // must check its continuation bytes this way before looking at b1.
        auto cont = [&](std::size_t i) { return p_ + i < n_ && (byte(i) & 0xC0) == 0x80; };
        unsigned char b0 = byte(0);
        // 0xC0 and 0xC1 are left out because they could only encode values that fit in one byte.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            if (!cont(1)) return false;
            p_ += 2;
            return true;
        }
        if (b0 >= 0xE0 && b0 <= 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            unsigned char b1 = byte(1);
            // The second byte settles the range. E0 9F BF would be U+07FF, which fits in two
            // bytes, and ED A0 80 would be U+D800, a surrogate.
            if (b0 == 0xE0 && b1 < 0xA0) return false;
            if (b0 == 0xED && b1 > 0x9F) return false;
            p_ += 3;
            return true;
        }
        if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            unsigned char b1 = byte(1);
            // The same for four bytes: F0 8F BF BF would be U+FFFF, which fits in three, and F4 90
            // 80 80 would be U+110000, past the last code point.
            if (b0 == 0xF0 && b1 < 0x90) return false;
            if (b0 == 0xF4 && b1 > 0x8F) return false;
            p_ += 4;
            return true;
        }
        return false;
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t p_ = 0;
};

// Whether a top-level key (raw text between its quotes) names `name`; escapes are decoded first.
bool keyIs(std::string_view rawWithQuotes, bool hadEscape, std::string_view name) {
    if (!hadEscape) return rawWithQuotes.substr(1, rawWithQuotes.size() - 2) == name;
    auto decoded = platform::parseJSON(rawWithQuotes);
    const std::string* text = decoded ? platform::jsonString(*decoded) : nullptr;
    return text != nullptr && *text == name;
}

}  // namespace

// `idText` in the result is a view into `text`, so the caller must keep that buffer alive and
// unchanged while using it.
std::optional<JSONOutline> outlineJSON(std::string_view text, std::size_t maxDepth) {
    enum class Container : char { array, object };
    enum class TopKey { none, id, method, result, error };

    Scanner scan(text);
    JSONOutline outline;
    std::vector<Container> stack;
    TopKey pendingKey = TopKey::none;
    std::size_t valueStart = 0;

    scan.skipBOM();
    bool wantValue = true;  // otherwise: just after a value, wanting a separator or a closing bracket
    for (;;) {
        if (wantValue) {
            scan.skipWhitespace();
            if (scan.atEnd()) return std::nullopt;
            // Taken only at depth one, so values inside a nested container don't move it. When
            // that container closes, the start still points at its opening bracket.
            if (stack.size() == 1 && stack.back() == Container::object) valueStart = scan.position();
            unsigned char c = scan.peek();
            bool hadEscape = false;
            if (c == '{' || c == '[') {
                // Checked before the push, so the stack never exceeds maxDepth. With a limit of 2,
                // [[1]] passes and a third open bracket fails; with 0 only scalars pass.
                if (stack.size() >= maxDepth) return std::nullopt;
                scan.consume(static_cast<char>(c));
                if (stack.empty() && c == '{') outline.isObject = true;
                stack.push_back(c == '{' ? Container::object : Container::array);
                scan.skipWhitespace();
                // An empty container must be recognised here: after a comma a closing bracket is
                // no longer accepted, which is how [1,] and {"a":1,} are refused.
                if (scan.consume(c == '{' ? '}' : ']')) {
                    stack.pop_back();
                    wantValue = false;
                } else if (c == '{') {
                    goto key;
                }
                // An array's first element: stay wanting a value.
                if (!wantValue) goto afterValue;
                continue;
            }
            bool ok;
            if (c == '"') {
                ok = scan.string(hadEscape);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                ok = scan.number();
            } else if (c == 't') {
                ok = scan.literal("true");
            } else if (c == 'f') {
                ok = scan.literal("false");
            } else if (c == 'n') {
                ok = scan.literal("null");
            } else {
                ok = false;
            }
            if (!ok) return std::nullopt;
            wantValue = false;
        }

    afterValue:
        // Runs after a scalar and after a closed container alike. In {"result":{"id":3}} the inner
        // value ends at depth two and is passed over; the inner close returns to depth one and
        // sets hasResult, leaving idText empty.
        if (stack.size() == 1 && stack.back() == Container::object && pendingKey != TopKey::none) {
            switch (pendingKey) {
                case TopKey::id:
                    // This must come before the whitespace after the value is skipped. In {"id":7
                    // } the value starts at 6 and the position is 7, so the view is "7" without
                    // the space.
                    outline.idText = text.substr(valueStart, scan.position() - valueStart);
                    break;
                case TopKey::method: outline.hasMethod = true; break;
                case TopKey::result: outline.hasResult = true; break;
                case TopKey::error: outline.hasError = true; break;
                case TopKey::none: break;
            }
            pendingKey = TopKey::none;
        }
        // The outermost value is complete, so only whitespace may follow; "1 2" is refused.
        if (stack.empty()) {
            scan.skipWhitespace();
            if (!scan.atEnd()) return std::nullopt;
            return outline;
        }
        scan.skipWhitespace();
        if (stack.back() == Container::array) {
            if (scan.consume(',')) {
                wantValue = true;
                continue;
            }
            if (scan.consume(']')) {
                stack.pop_back();
                goto afterValue;
            }
            return std::nullopt;
        }
        if (scan.consume('}')) {
            stack.pop_back();
            goto afterValue;
        }
        if (!scan.consume(',')) return std::nullopt;

    // Reached after a comma in an object, or by the jump from a non-empty opening brace.
    key:
        scan.skipWhitespace();
        if (scan.atEnd() || scan.peek() != '"') return std::nullopt;
        {
            std::size_t keyStart = scan.position();
            bool hadEscape = false;
            if (!scan.string(hadEscape)) return std::nullopt;
            // Keys are read only inside objects, so depth one means the outermost object. A deeper
            // key must leave pendingKey alone, as it still belongs to the enclosing top-level
            // value.
            if (stack.size() == 1) {
                std::string_view raw = text.substr(keyStart, scan.position() - keyStart);
                pendingKey = keyIs(raw, hadEscape, "id")       ? TopKey::id
                             : keyIs(raw, hadEscape, "method") ? TopKey::method
                             : keyIs(raw, hadEscape, "result") ? TopKey::result
                             : keyIs(raw, hadEscape, "error")  ? TopKey::error
                                                               : TopKey::none;
            }
        }
        scan.skipWhitespace();
        if (!scan.consume(':')) return std::nullopt;
        wantValue = true;
    }
}

}  // namespace orvek::project
