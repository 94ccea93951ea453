// Site-key normalisation and the restricted-site check on any text: no crash, no sanitizer report, and a
// key that looks like a host name (lower-case letters, digits, "-" and inner dots) is its own key. Keys of
// other texts need not be: "a:." keeps its colon because the dot after it is no port.

#include "fuzz/fuzz_support.hpp"
#include "memory/policy/restricted_categories.hpp"
#include "memory/store/site_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvek::memory;
    using orvek::fuzz::require;
    const std::string_view text = orvek::fuzz::textOf(data, size);

    const auto key = SiteKey::normalize(text);
    if (key) {
        require(!key->empty(), "an empty site key");
        bool hostLike = key->front() != '.' && key->back() != '.';
        for (char c : *key) hostLike = hostLike && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
        if (hostLike) require(SiteKey::normalize(*key) == key, "a host-like site key is not its own key");
    }
    (void)SiteKey::registrable(text);
    (void)RestrictedCategories::isRestrictedHost(text);
    (void)RestrictedCategories::isRestrictedURLString(text);
    return 0;
}
