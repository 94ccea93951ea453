#include "platform/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace orvek::platform {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Decodes one scalar at p. Answers its length in bytes when well-formed; otherwise minus the length of the
// maximal subpart (at least 1 byte): the longest start of a well-formed sequence, which becomes one U+FFFD.
// The allowed second bytes follow the Unicode table of well-formed sequences, which excludes overlongs,
// surrogates and anything above U+10FFFF.
int decodeScalar(const unsigned char* p, const unsigned char* end, char32_t& scalar) {
    const unsigned lead = p[0];
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    int trailing;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= trailing; ++i) {
        if (p + i >= end) return -i;
        const unsigned byte = p[i];
        if (byte < low || byte > high) return -i;
        low = 0x80;
        high = 0xBF;
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return trailing + 1;
}

// Skips a run of ASCII bytes, eight at a time where it can.
const unsigned char* skipASCII(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word & highBits) break;
        p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    return p;
}

// The length of the longest well-formed prefix.
std::size_t validPrefixLength(std::string_view bytes) {
    const unsigned char* const begin = bytesOf(bytes);
    const unsigned char* const end = begin + bytes.size();
    const unsigned char* p = begin;
    while (p < end) {
        p = skipASCII(p, end);
        if (p == end) break;
        char32_t scalar;
        const int length = decodeScalar(p, end, scalar);
        if (length < 0) break;
        p += length;
    }
    return static_cast<std::size_t>(p - begin);
}

bool isASCII(std::string_view text) {
    const unsigned char* end = bytesOf(text) + text.size();
    return skipASCII(bytesOf(text), end) == end;
}

// ICU's character break iterator in the root locale, one per thread (creating one is costly, and an
// iterator is not safe to share). Null only if ICU's data is missing.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    return iterator.get();
}

// Points the thread's break iterator at UTF-8 text without copying it; native indices are byte offsets.
// The iterator keeps its own shallow clone of the UText, so the UText itself can be closed at once.
class BreaksOver {
   public:
    explicit BreaksOver(std::string_view text) : iterator_(characterBreaks()) {
        if (!iterator_) return;
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&utext_, text.data(), static_cast<std::int64_t>(text.size()), &status);
        if (U_SUCCESS(status)) iterator_->setText(&utext_, status);
        if (U_FAILURE(status)) iterator_ = nullptr;
    }
    ~BreaksOver() { utext_close(&utext_); }
    BreaksOver(const BreaksOver&) = delete;
    BreaksOver& operator=(const BreaksOver&) = delete;

    icu::BreakIterator* operator->() const { return iterator_; }
    explicit operator bool() const { return iterator_ != nullptr; }

   private:
    icu::BreakIterator* iterator_;
    UText utext_ = UTEXT_INITIALIZER;
};

struct CharacterWalk {
    std::size_t bytes = 0;
    std::size_t characters = 0;
};

// Walks up to `limit` user-perceived characters from the start. Between two ASCII bytes there is always a
// character boundary except inside CR LF, so a leading ASCII run is counted without ICU; the last ASCII byte
// before a non-ASCII one may combine with what follows (a combining mark, say), so ICU takes over there.
CharacterWalk walkCharacters(std::string_view text, std::size_t limit) {
    CharacterWalk walk;
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size && walk.characters < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) break;
        if (i + 1 < size) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80) break;
            if (c == '\r' && next == '\n') {
                i += 2;
                ++walk.characters;
                continue;
            }
        }
        ++i;
        ++walk.characters;
    }
    walk.bytes = i;
    if (i == size || walk.characters == limit) return walk;

    const std::string_view rest = text.substr(i);
    BreaksOver breaks(rest);
    if (!breaks) {
        // Without ICU's data, fall back to one character per scalar rather than failing.
        const unsigned char* p = bytesOf(rest);
        const unsigned char* const end = p + rest.size();
        while (p < end && walk.characters < limit) {
            char32_t scalar;
            const int length = decodeScalar(p, end, scalar);
            p += length < 0 ? -length : length;
            ++walk.characters;
        }
        walk.bytes = i + static_cast<std::size_t>(p - bytesOf(rest));
        return walk;
    }
    std::int32_t position = breaks->first();
    while (walk.characters < limit) {
        const std::int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) break;
        position = next;
        ++walk.characters;
    }
    walk.bytes = i + static_cast<std::size_t>(position);
    return walk;
}

std::string asciiCaseMapped(std::string_view text, bool lower) {
    std::string out(text);
    for (char& c : out) {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
}

std::string caseMapped(std::string_view text, bool lower) {
    if (isASCII(text) || text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return asciiCaseMapped(text, lower);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece source(text.data(), static_cast<std::int32_t>(text.size()));
    // "" is the root locale; a null locale would mean the process's default.
    if (lower) {
        icu::CaseMap::utf8ToLower("", 0, source, sink, nullptr, status);
    } else {
        icu::CaseMap::utf8ToUpper("", 0, source, sink, nullptr, status);
    }
    if (U_FAILURE(status)) return asciiCaseMapped(text, lower);
    return out;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) { return validPrefixLength(bytes) == bytes.size(); }

std::string repairUTF8(std::string_view bytes) {
    std::size_t valid = validPrefixLength(bytes);
    if (valid == bytes.size()) return std::string(bytes);

    std::string out;
    out.reserve(bytes.size() + 16);
    while (true) {
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        char32_t scalar;
        const int length = decodeScalar(bytesOf(bytes), bytesOf(bytes) + bytes.size(), scalar);
        // validPrefixLength stopped here, so this sequence is ill-formed: length is minus its maximal subpart.
        appendUTF8(out, replacementCharacter);
        bytes.remove_prefix(static_cast<std::size_t>(-length));
        valid = validPrefixLength(bytes);
    }
    return out;
}

bool isUnicodeWhitespace(char32_t scalar) {
    return scalar <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(scalar));
}

namespace {

// Trims the scalars for which `trimmed` holds from both ends; an ill-formed sequence ends the trim.
template <typename Trimmed>
std::string_view trimScalars(std::string_view text, Trimmed trimmed) {
    const unsigned char* begin = bytesOf(text);
    const unsigned char* end = begin + text.size();
    while (begin < end) {
        char32_t scalar;
        const int length = decodeScalar(begin, end, scalar);
        if (length < 0 || !trimmed(scalar)) break;
        begin += length;
    }
    while (end > begin) {
        // Back up to the lead byte of the last sequence (at most three continuation bytes).
        const unsigned char* start = end - 1;
        while (start > begin && end - start < 4 && (*start & 0xC0) == 0x80) --start;
        char32_t scalar;
        const int length = decodeScalar(start, end, scalar);
        if (length != end - start || !trimmed(scalar)) break;
        end = start;
    }
    return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

// The white space that breaks a line: LF, VT, FF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) { return trimScalars(text, isUnicodeWhitespace); }

std::string_view trimWhitespaceExceptLineBreaks(std::string_view text) {
    return trimScalars(text, [](char32_t scalar) { return isUnicodeWhitespace(scalar) && !isLineBreak(scalar); });
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return text.substr(text.size());
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::size_t characterCount(std::string_view text) {
    return walkCharacters(text, std::numeric_limits<std::size_t>::max()).characters;
}

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    return text.substr(0, walkCharacters(text, count).bytes);
}

std::string_view prefixBytesAtCharacterBoundary(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    if (maxBytes == 0) return text.substr(0, 0);
    const auto before = static_cast<unsigned char>(text[maxBytes - 1]);
    const auto after = static_cast<unsigned char>(text[maxBytes]);
    if (before < 0x80 && after < 0x80 && !(before == '\r' && after == '\n')) return text.substr(0, maxBytes);

    // Never cut inside a UTF-8 sequence: back up to the start of the scalar the limit falls in.
    std::size_t cut = maxBytes;
    while (cut > 0 && maxBytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    BreaksOver breaks(text);
    if (!breaks) return text.substr(0, cut);
    if (cut == 0 || breaks->isBoundary(static_cast<std::int32_t>(cut))) return text.substr(0, cut);
    const std::int32_t previous = breaks->preceding(static_cast<std::int32_t>(cut));
    return text.substr(0, previous == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(previous));
}

std::string_view prefixBytesAtScalarBoundary(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::u32string decodeUTF8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const unsigned char* p = bytesOf(text);
    const unsigned char* const end = p + text.size();
    while (p < end) {
        char32_t scalar;
        const int length = decodeScalar(p, end, scalar);
        if (length < 0) {
            out.push_back(replacementCharacter);
            p += -length;
        } else {
            out.push_back(scalar);
            p += length;
        }
    }
    return out;
}

void appendUTF8(std::string& out, char32_t scalar) {
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = replacementCharacter;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string encodeUTF8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t scalar : scalars) appendUTF8(out, scalar);
    return out;
}

std::string lowercased(std::string_view text) { return caseMapped(text, true); }

std::string uppercased(std::string_view text) { return caseMapped(text, false); }

std::string asciiLowercased(std::string_view text) { return asciiCaseMapped(text, true); }

}  // namespace orvek::platform
