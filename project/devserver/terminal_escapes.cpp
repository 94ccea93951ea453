#include "project/devserver/terminal_escapes.hpp"

namespace orvek::project {

std::string stripTerminalEscapes(std::string_view text) {
    constexpr char esc = '\x1b';
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c != esc) {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        char kind = text[i + 1];
        if (kind == '[') {
            // Parameters and intermediates, then one final byte in 0x40-0x7E.
            std::size_t j = i + 2;
            while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x3F) ++j;
            if (j < n && static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E) ++j;
            i = j;
        } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            // Runs to BEL or to the string terminator ESC "\".
            std::size_t j = i + 2;
            while (j < n) {
                if (text[j] == '\x07') {
                    ++j;
                    break;
                }
                if (text[j] == esc && j + 1 < n && text[j + 1] == '\\') {
                    j += 2;
                    break;
                }
                ++j;
            }
            i = j;
        } else if (static_cast<unsigned char>(kind) >= 0x20 && static_cast<unsigned char>(kind) <= 0x2F) {
            // ESC, intermediates, final byte (character-set selection and the like).
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x2F) ++j;
            if (j < n) ++j;
            i = j;
        } else if (static_cast<unsigned char>(kind) >= 0x80) {
            // Not a sequence: drop the ESC and keep the character after it whole.
            i += 1;
        } else {
            i += 2;
        }
    }
    return out;
}

}  // namespace orvek::project
