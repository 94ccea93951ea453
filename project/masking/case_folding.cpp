/*
 * Folds text for case-insensitive comparison: pure ASCII is lowered byte by byte, while other text
 * goes through ICU as UTF-16 and back, with each conversion run once to measure and once to write.
 */
#include "project/masking/case_folding.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace orvek::project {

std::optional<std::string> foldCase(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Gives what the ICU path would, since default folding changes only A to Z within ASCII.
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // ICU lengths are int32_t. UTF-16 units never outnumber the UTF-8 bytes, so this bound keeps
    // units * 3 + 1 below in range.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;

    // UTF-8 to UTF-16 (ill-formed sequences become U+FFFD), fold, and back.
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    // With no buffer, a nonempty result reports overflow, yet `units` is set.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
    // ICU functions return at once on a failure status, so the sizing call's overflow must be
    // cleared.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), units + 1, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;

    // Full folding grows a text by at most three times.
    std::vector<UChar> folded(static_cast<std::size_t>(units) * 3 + 1);
    status = U_ZERO_ERROR;
    int32_t foldedUnits = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), utf16.data(), units,
                                        U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return std::nullopt;

    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &bytes, folded.data(), foldedUnits, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string result(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    // The buffer has no room for a terminating NUL, which ICU reports as a warning only.
    u_strToUTF8WithSub(result.data(), bytes, &bytes, folded.data(), foldedUnits, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    return result;
}

}  // namespace orvek::project
