#include "memory/policy/tab_url_sanitizer.hpp"

#include "platform/url.hpp"
#include "platform/text.hpp"

namespace orvek::memory {
using orvek::platform::ParsedURL;
}  // namespace orvek::memory

namespace orvek::memory::TabURLSanitizer {

std::optional<std::string> sanitize(std::string_view input) {
    std::string_view text = orvek::platform::trimWhitespace(input);
    if (text.empty()) return std::nullopt;
    auto url = ParsedURL::parse(text);
    if (!url) return std::nullopt;
    url->userInfo.reset();
    url->query.reset();
    url->fragment.reset();
    std::string cleaned = url->text();
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace orvek::memory::TabURLSanitizer
