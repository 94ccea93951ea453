#pragma once
// The pieces the differential tests of the compile-error code mix into their lines.

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace orvek::testing {

// Every character the regex engine counts as white space (Unicode white space), the line ends among them.
inline std::vector<std::string> whiteSpaceCharacters() {
    std::vector<std::string> out;
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                       0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                       0x3000}) {
        out.push_back(platform::encodeUTF8(std::u32string(1, c)));
    }
    return out;
}

}  // namespace orvek::testing
