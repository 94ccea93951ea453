#include "platform/regex.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <vector>

#include "platform/text.hpp"

namespace orvek::platform {

struct Regex::Compiled {
    // Shared with every matcher made from it, so that a matcher stays sound even when it outlives its Regex
    // (a temporary, say).
    std::shared_ptr<const icu::RegexPattern> pattern;
};

struct RegexMatcher::State {
    UText utext = UTEXT_INITIALIZER;
    std::shared_ptr<const icu::RegexPattern> pattern;
    std::unique_ptr<icu::RegexMatcher> matcher;
    bool failed = false;
    bool matched = false;  // the last operation found a match, so groups can be read

    ~State() {
        matcher.reset();  // it holds a clone of utext and points into pattern
        utext_close(&utext);
    }

    // Records the outcome of one engine call; any error status ends the pass as failed.
    bool settle(bool found, UErrorCode status) {
        if (U_FAILURE(status)) {
            failed = true;
            found = false;
        }
        matched = found;
        return found;
    }
};

std::optional<LineEnd> lastLineEnd(std::string_view text, std::size_t limit) {
    std::size_t at = std::min(limit, text.size());
    while (at > 0) {
        --at;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x0A && byte <= 0x0D) return LineEnd{at, 1};
        // U+0085 is C2 85, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; in UTF-8 the lead byte before a
        // continuation byte can only be the sequence's own.
        if (byte == 0x85 && at >= 1 && static_cast<unsigned char>(text[at - 1]) == 0xC2) return LineEnd{at - 1, 2};
        if ((byte == 0xA8 || byte == 0xA9) && at >= 2 && static_cast<unsigned char>(text[at - 1]) == 0x80 &&
            static_cast<unsigned char>(text[at - 2]) == 0xE2) {
            return LineEnd{at - 2, 3};
        }
    }
    return std::nullopt;
}

std::size_t endBeforeFinalLineEnd(std::string_view text) {
    if (text.ends_with("\r\n")) return text.size() - 2;
    const std::optional<LineEnd> last = lastLineEnd(text);
    return last && last->at + last->length == text.size() ? last->at : text.size();
}

RegexMatcher::RegexMatcher(const Regex& regex, std::string_view text)
    : state_(std::make_unique<State>()), text_(text) {
    if (!regex.compiled_) {
        state_->failed = true;
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // A UTF-8 UText makes the engine's native indices byte offsets into the text, with no conversion.
    utext_openUTF8(&state_->utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
    state_->pattern = regex.compiled_->pattern;
    if (U_SUCCESS(status)) state_->matcher.reset(state_->pattern->matcher(status));
    if (U_SUCCESS(status) && state_->matcher) {
        state_->matcher->reset(&state_->utext);
        state_->matcher->setStackLimit(regex.options_.stackLimitBytes, status);
        state_->matcher->setTimeLimit(regex.options_.timeLimit, status);
    }
    if (U_FAILURE(status) || !state_->matcher) {
        state_->matcher.reset();
        state_->failed = true;
    }
}

RegexMatcher::~RegexMatcher() = default;

bool RegexMatcher::find() {
    if (state_->failed) return state_->matched = false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(status);
    return state_->settle(found, status);
}

bool RegexMatcher::find(std::size_t fromByte) {
    if (state_->failed || fromByte > text_.size()) return state_->matched = false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(static_cast<std::int64_t>(fromByte), status);
    return state_->settle(found, status);
}

bool RegexMatcher::matches() {
    if (state_->failed) return state_->matched = false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->matches(status);
    return state_->settle(found, status);
}

bool RegexMatcher::lookingAt() {
    if (state_->failed) return state_->matched = false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->lookingAt(status);
    return state_->settle(found, status);
}

bool RegexMatcher::lookingAt(std::size_t fromByte) {
    if (state_->failed || fromByte > text_.size()) return state_->matched = false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->lookingAt(static_cast<std::int64_t>(fromByte), status);
    return state_->settle(found, status);
}

bool RegexMatcher::failed() const { return state_->failed; }

void RegexMatcher::reset(std::string_view text) {
    text_ = text;
    state_->matched = false;
    if (!state_->matcher) return;  // never set up: stays failed
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&state_->utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) state_->matcher->reset(&state_->utext);
    state_->failed = U_FAILURE(status);
}

int RegexMatcher::groupCount() const { return state_->matcher ? state_->matcher->groupCount() : 0; }

bool RegexMatcher::matched(int group) const {
    if (!state_->matched || group < 0 || group > groupCount()) return false;
    UErrorCode status = U_ZERO_ERROR;
    const std::int64_t start = state_->matcher->start64(group, status);
    return U_SUCCESS(status) && start >= 0;
}

std::size_t RegexMatcher::start(int group) const {
    if (!matched(group)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    const std::int64_t start = state_->matcher->start64(group, status);
    return U_SUCCESS(status) && start >= 0 ? static_cast<std::size_t>(start) : 0;
}

std::size_t RegexMatcher::end(int group) const {
    if (!matched(group)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    const std::int64_t end = state_->matcher->end64(group, status);
    return U_SUCCESS(status) && end >= 0 ? static_cast<std::size_t>(end) : 0;
}

std::string_view RegexMatcher::group(int group) const {
    if (!matched(group)) return {};
    const std::size_t from = start(group);
    const std::size_t to = end(group);
    if (to < from || to > text_.size()) return {};
    return text_.substr(from, to - from);
}

Regex::Regex(std::string_view pattern, RegexOptions options)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()), options_(options) {
    std::uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotAll) flags |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, where, status));
    if (U_FAILURE(status) || !compiled) {
        throw RegexError("invalid regular expression \"" + pattern_ + "\": " + u_errorName(status) +
                         " at offset " + std::to_string(where.offset));
    }
    compiled_->pattern = std::move(compiled);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<bool> Regex::search(std::string_view text) const {
    RegexMatcher matcher(*this, text);
    const bool found = matcher.find();
    if (matcher.failed()) return std::nullopt;
    return found;
}

std::optional<bool> Regex::fullMatch(std::string_view text) const {
    RegexMatcher matcher(*this, text);
    const bool found = matcher.matches();
    if (matcher.failed()) return std::nullopt;
    return found;
}

namespace {

// A replacement template taken apart once: literal text and group references, in order.
struct TemplatePiece {
    std::string literal;
    int group = -1;  // -1: literal only
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly `digits` hex digits at text[at]; -1 when they are not all there.
std::int64_t readHex(std::string_view text, std::size_t at, int digits) {
    if (text.size() < at + static_cast<std::size_t>(digits)) return -1;
    std::int64_t value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = hexValue(text[at + static_cast<std::size_t>(i)]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The length of the UTF-8 sequence that starts at text[at] (1 for a stray byte).
std::size_t scalarLength(std::string_view text, std::size_t at) {
    std::size_t length = 1;
    while (at + length < text.size() && length < 4 &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
        ++length;
    return length;
}

// Takes a template apart with the engine's rules for appendReplacement: "\" takes the next character
// literally ("\uhhhh" and "\Uhhhhhhhh" name one); "$n" takes as many digits as still name a group; "${name}"
// names a group; any other "$" is an error. Answers std::nullopt on an error.
std::optional<std::vector<TemplatePiece>> parseTemplate(std::string_view text, const icu::RegexPattern& pattern,
                                                        int groupCount) {
    std::vector<TemplatePiece> pieces(1);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
            if (i >= text.size()) break;
            if (text[i] == 'u' || text[i] == 'U') {
                const int digits = text[i] == 'u' ? 4 : 8;
                std::int64_t scalar = readHex(text, i + 1, digits);
                std::size_t consumed = 1 + static_cast<std::size_t>(digits);
                // A UTF-16 pair written as two escapes names one scalar.
                if (scalar >= 0xD800 && scalar <= 0xDBFF && text.substr(i + consumed, 2) == "\\u") {
                    const std::int64_t trail = readHex(text, i + consumed + 2, 4);
                    if (trail >= 0xDC00 && trail <= 0xDFFF) {
                        scalar = 0x10000 + ((scalar - 0xD800) << 10) + (trail - 0xDC00);
                        consumed += 6;
                    }
                }
                if (scalar >= 0 && scalar <= 0x10FFFF) {
                    appendUTF8(pieces.back().literal, static_cast<char32_t>(scalar));
                    i += consumed;
                    continue;
                }
            }
            const std::size_t length = scalarLength(text, i);
            pieces.back().literal.append(text.substr(i, length));
            i += length;
            continue;
        }
        if (c != '$') {
            pieces.back().literal.push_back(c);
            ++i;
            continue;
        }
        ++i;
        int group = 0;
        if (i < text.size() && text[i] == '{') {
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos || close == i + 1) return std::nullopt;
            const std::string_view name = text.substr(i + 1, close - i - 1);
            for (char n : name) {
                // The engine accepts only these characters in a group name here.
                if (!((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || (n >= '1' && n <= '9')))
                    return std::nullopt;
            }
            UErrorCode status = U_ZERO_ERROR;
            group = pattern.groupNumberFromName(
                icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size()))),
                status);
            if (U_FAILURE(status) || group <= 0) return std::nullopt;
            i = close + 1;
        } else {
            int digitsTaken = 0;
            while (i < text.size()) {
                // Digits are any Unicode decimal digits, as the engine reads them.
                const std::size_t length = scalarLength(text, i);
                const std::u32string decoded = decodeUTF8(text.substr(i, length));
                if (decoded.size() != 1 || !u_isdigit(static_cast<UChar32>(decoded[0]))) break;
                const int digit = u_charDigitValue(static_cast<UChar32>(decoded[0]));
                if (group * 10 + digit > groupCount) {
                    if (digitsTaken == 0) return std::nullopt;
                    break;
                }
                group = group * 10 + digit;
                ++digitsTaken;
                i += length;
            }
            if (digitsTaken == 0) return std::nullopt;
        }
        pieces.back().group = group;
        pieces.emplace_back();
    }
    return pieces;
}

// Runs every match of a pass and builds the output from the spans between matches and what `append` adds
// for each. Nothing partial escapes: an engine failure anywhere gives std::nullopt.
template <typename Append>
std::optional<std::string> replaceEach(RegexMatcher& matcher, std::string_view text, Append&& append) {
    std::string out;
    std::size_t copied = 0;
    while (matcher.find()) {
        const std::size_t start = matcher.start();
        out.append(text.substr(copied, start - copied));
        if (!append(out)) return std::nullopt;
        copied = matcher.end();
    }
    if (matcher.failed()) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::optional<std::string> RegexMatcher::expand(std::string_view replacementTemplate) const {
    if (!state_->matched) return std::nullopt;
    const auto pieces = parseTemplate(replacementTemplate, *state_->pattern, groupCount());
    if (!pieces) return std::nullopt;
    std::string out;
    for (const auto& piece : *pieces) {
        out.append(piece.literal);
        if (piece.group >= 0) out.append(group(piece.group));
    }
    return out;
}

std::optional<std::string> Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    RegexMatcher matcher(*this, text);
    if (matcher.failed()) return std::nullopt;
    // The template is read at the first match, as the engine does: a bad template with no match is no error.
    std::optional<std::optional<std::vector<TemplatePiece>>> pieces;
    return replaceEach(matcher, text, [&](std::string& out) {
        if (!pieces) pieces = parseTemplate(replacementTemplate, *compiled_->pattern, matcher.groupCount());
        if (!*pieces) return false;
        for (const auto& piece : **pieces) {
            out.append(piece.literal);
            if (piece.group >= 0) out.append(matcher.group(piece.group));
        }
        return true;
    });
}

std::optional<std::string> Regex::replaceAll(
    std::string_view text, const std::function<std::string(const RegexMatcher&)>& replacement) const {
    RegexMatcher matcher(*this, text);
    if (matcher.failed()) return std::nullopt;
    return replaceEach(matcher, text, [&](std::string& out) {
        out.append(replacement(matcher));
        return true;
    });
}

}  // namespace orvek::platform
