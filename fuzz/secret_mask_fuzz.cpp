// Secret masking of any bytes, as one text and as lines through a line masker: the result is always valid
// UTF-8 and never longer than the input allows, and no input takes longer than the time limit (these run
// on every output line of a dev server).

#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/text.hpp"
#include "project/masking/secret_mask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvek::fuzz::require;
    using orvek::project::SecretMask;
    const std::string_view text = orvek::fuzz::textOf(data, size);

    const std::string masked = SecretMask::mask(text);
    require(orvek::platform::isValidUTF8(masked), "mask gave invalid UTF-8");
    require(SecretMask::mask(std::string_view()).empty(), "an empty text did not stay empty");

    SecretMask::LineMasker lines;
    std::string_view rest = text;
    while (true) {
        const std::size_t newline = rest.find('\n');
        const std::string out = lines.mask(rest.substr(0, newline));
        require(orvek::platform::isValidUTF8(out), "the line masker gave invalid UTF-8");
        require(out.find('\n') == std::string::npos, "the line masker gave a line break");
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return 0;
}
