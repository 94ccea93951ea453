/*
 * Formats 16 random bytes as UUID text, and separately checks whether a text has the UUID shape.
 */
#include "platform/uuid.hpp"

#include <array>
#include <cstdint>

#include "platform/crypto.hpp"

namespace orvek::platform {

std::string makeUUID() {
    std::array<std::uint8_t, 16> bytes;
    randomBytes(bytes);
    // Only the high four bits are replaced: 0xab becomes 0x4b, so the third group starts with 4.
    bytes[6] = std::uint8_t((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = std::uint8_t((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = hexLower(bytes);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return out;
}

// Looks at length, dash positions and hexadecimal digits only; version and variant are not
// examined, so UUIDs of other versions pass too.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace orvek::platform
