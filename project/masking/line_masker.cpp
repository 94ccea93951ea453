#include <unicode/uchar.h>

#include "platform/text.hpp"
#include "project/masking/secret_mask.hpp"
#include "project/masking/secret_mask_engine.hpp"

namespace orvek::project {

namespace {

constexpr std::string_view endBoundaryStart = "-----END ";
constexpr std::string_view labelEnd = "PRIVATE KEY-----";
// Lines of a key body hidden after its begin line when no end line comes.
constexpr int maxKeyLines = 200;

// Spaces in the Unicode sense (space separators) and tabs only.
bool holdsOnlySpaces(std::string_view text) {
    for (char32_t scalar : platform::decodeUTF8(text)) {
        if (scalar == U'\t') continue;
        if (u_charType(static_cast<UChar32>(scalar)) != U_SPACE_SEPARATOR) return false;
    }
    return true;
}

}  // namespace

std::string SecretMask::LineMasker::mask(std::string_view line) {
    const SecretMaskEngine& engine = SecretMaskEngine::shared();
    if (!keyLines_) {
        auto begins = engine.endsWithPrivateKeyBegin(line);
        // Unsure whether a key starts here: hide the line, and the lines after it as a key body.
        if (!begins) {
            keyLines_ = 0;
            return std::string(placeholder);
        }
        if (*begins) keyLines_ = 0;
        return SecretMask::mask(line);
    }

    std::size_t split = line.find(endBoundaryStart);
    if (split != std::string_view::npos && line.find(labelEnd) != std::string_view::npos) {
        // The block ends here, unless the same line begins the next key.
        auto begins = engine.endsWithPrivateKeyBegin(line);
        if (begins && !*begins) {
            keyLines_.reset();
        } else {
            keyLines_ = 0;
        }
        std::string out = holdsOnlySpaces(line.substr(0, split)) ? std::string() : std::string(placeholder);
        out += SecretMask::mask(line.substr(split));
        return out;
    }

    int seen = *keyLines_ + 1;
    if (seen >= maxKeyLines) {
        keyLines_.reset();
    } else {
        keyLines_ = seen;
    }
    return std::string(placeholder);
}

}  // namespace orvek::project
