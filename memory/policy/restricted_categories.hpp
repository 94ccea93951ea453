#pragma once
// Sensitive kinds of site (banks, health, government identity, adult, password managers, sign-in and
// checkout pages) on which the memory tools never remember anything.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace orvek::memory {

using orvek::platform::ParsedURL;

enum class RestrictedCategory { finance, health, governmentID, adult, passwordManager, signIn, checkout };
inline constexpr RestrictedCategory allRestrictedCategories[] = {
    RestrictedCategory::finance,         RestrictedCategory::health, RestrictedCategory::governmentID,
    RestrictedCategory::adult,           RestrictedCategory::passwordManager, RestrictedCategory::signIn,
    RestrictedCategory::checkout};

// "finance", "health", "government-id", "adult", "password-manager", "sign-in", "checkout".
std::string_view rawValue(RestrictedCategory category);
std::optional<RestrictedCategory> restrictedCategoryFromRaw(std::string_view raw);

namespace RestrictedCategories {

// The registrable domains and host names known to belong to each category (lower case).
const std::vector<std::string>& starterDomains(RestrictedCategory category);

// A host name: a listed domain or any subdomain of one (the longest listed suffix wins), an adult
// top-level domain, or a sign-in or checkout first label on a host of three or more labels.
std::optional<RestrictedCategory> isRestrictedHost(std::string_view host);
// An address: its host, then its path components (percent-decoded, any letter case).
std::optional<RestrictedCategory> isRestrictedURL(const ParsedURL& url);
// A text: a URL, a host with a path and no scheme, or a bare host. A text that is not a well-formed URL is
// still split into host and path, so that a restricted site's address is never missed.
std::optional<RestrictedCategory> isRestrictedURLString(std::string_view text);

}  // namespace RestrictedCategories
}  // namespace orvek::memory
