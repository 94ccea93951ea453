#pragma once
// Text helpers over UTF-8 std::string. "Characters" are user-perceived characters (extended grapheme
// clusters, ICU's character break iterator); scalars are Unicode scalar values; bytes are bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvek::platform {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// Each ill-formed sequence (maximal subpart, as Unicode recommends) becomes one U+FFFD. Valid input comes
// back unchanged; this is cheap when the input is valid.
std::string repairUTF8(std::string_view bytes);

// Trims every Unicode white-space character (White_Space property), line ends included, from both ends.
std::string_view trimWhitespace(std::string_view text);
// Trims spaces (U+0020) and tabs (U+0009) only, from both ends.
std::string_view trimSpacesAndTabs(std::string_view text);
// Trims every Unicode white-space character but the line breaks (LF, VT, FF, CR, U+0085, U+2028 and
// U+2029), from both ends: spaces and tabs, and the no-break, em, ideographic and other spaces.
std::string_view trimWhitespaceExceptLineBreaks(std::string_view text);
// Unicode white space (White_Space property), including line ends.
bool isUnicodeWhitespace(char32_t scalar);

// Number of user-perceived characters. Input must be valid UTF-8 (repair it first).
std::size_t characterCount(std::string_view text);
// The first `count` user-perceived characters (the whole text when it has no more).
std::string_view prefixCharacters(std::string_view text, std::size_t count);
// The longest prefix of at most `maxBytes` bytes that ends on a user-perceived character boundary.
std::string_view prefixBytesAtCharacterBoundary(std::string_view text, std::size_t maxBytes);
// The longest prefix of at most `maxBytes` bytes that ends on a scalar boundary (never inside a UTF-8
// sequence). Input must be valid UTF-8.
std::string_view prefixBytesAtScalarBoundary(std::string_view text, std::size_t maxBytes);

// Number of Unicode scalar values. Input must be valid UTF-8.
std::size_t scalarCount(std::string_view text);

// Decodes UTF-8 into scalars and encodes scalars (invalid input decodes as U+FFFD per sequence).
std::u32string decodeUTF8(std::string_view text);
std::string encodeUTF8(std::u32string_view scalars);
void appendUTF8(std::string& out, char32_t scalar);

// Case mapping in the root locale (never the process locale: no Turkish dotless i surprises).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// ASCII-only lower-casing, for protocol tokens and hosts that are known to be ASCII.
std::string asciiLowercased(std::string_view text);

}  // namespace orvek::platform
