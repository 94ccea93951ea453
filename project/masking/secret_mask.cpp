#include "project/masking/secret_mask.hpp"

#include "platform/text.hpp"
#include "project/masking/secret_mask_engine.hpp"

namespace orvek::project {

std::string SecretMask::mask(std::string_view text) {
    if (text.empty()) return std::string();
    // Output of other programs need not be UTF-8, but what is masked is shown and stored as text: each
    // ill-formed sequence becomes one U+FFFD first.
    if (!platform::isValidUTF8(text)) return mask(platform::repairUTF8(text));
    auto masked = SecretMaskEngine::shared().mask(text);
    // An engine that could not finish may have left a secret in place: hide everything instead.
    if (!masked) return std::string(placeholder);
    return std::move(*masked);
}

}  // namespace orvek::project
