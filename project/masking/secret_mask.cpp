#include "project/masking/secret_mask.hpp"

#include "project/masking/secret_mask_engine.hpp"

namespace orvek::project {

std::string SecretMask::mask(std::string_view text) {
    if (text.empty()) return std::string();
    auto masked = SecretMaskEngine::shared().mask(text);
    // An engine that could not finish may have left a secret in place: hide everything instead.
    if (!masked) return std::string(placeholder);
    return std::move(*masked);
}

}  // namespace orvek::project
