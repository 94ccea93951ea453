#include "memory/policy/restricted_categories.hpp"

#include <gtest/gtest.h>

#include "memory/policy/tab_url_sanitizer.hpp"

namespace orvek::memory {
namespace {

using C = RestrictedCategory;
using RestrictedCategories::isRestrictedHost;
using RestrictedCategories::isRestrictedURLString;

TEST(RestrictedCategoriesTest, RawValuesRoundTripExactly) {
    for (C category : allRestrictedCategories) EXPECT_EQ(restrictedCategoryFromRaw(rawValue(category)), category);
    EXPECT_EQ(rawValue(C::governmentID), "government-id");
    EXPECT_EQ(rawValue(C::passwordManager), "password-manager");
    EXPECT_FALSE(restrictedCategoryFromRaw("Finance").has_value());
    EXPECT_FALSE(restrictedCategoryFromRaw("governmentID").has_value());
}

// Every listed entry, and every subdomain of it, gives its own category: no shorter entry of another
// category shadows a longer one.
TEST(RestrictedCategoriesTest, EveryStarterEntryAndItsSubdomainsGiveItsCategory) {
    for (C category : allRestrictedCategories) {
        for (const std::string& entry : RestrictedCategories::starterDomains(category)) {
            EXPECT_EQ(isRestrictedHost(entry), category) << entry;
            EXPECT_EQ(isRestrictedHost("deep.sub." + entry), category) << entry;
        }
    }
    EXPECT_TRUE(RestrictedCategories::starterDomains(C::checkout).empty());
}

TEST(RestrictedCategoriesTest, HostRules) {
    const std::vector<std::pair<std::string, std::optional<C>>> cases = {
        {"  WWW.Chase.COM.  ", C::finance},
        {"notchase.com", std::nullopt},  // a suffix only counts after a dot
        {"chase.com.evil.net", std::nullopt},
        // A sign-in host under a country's whole government domain: the longer entry wins.
        {"account.gov.uk", C::signIn},
        {"signin.account.gov.uk", C::signIn},
        {"www.tax.service.gov.uk", C::governmentID},
        {"gov.uk", C::governmentID},
        {"login.example.com", C::signIn},
        {"accounts.example.co.uk", C::signIn},
        {"login.com", std::nullopt},  // two labels: the first is the name itself
        {"pay.example.com", C::checkout},
        {"billing.example.com", C::checkout},
        {"payments.com", std::nullopt},
        {"anything.xxx", C::adult},
        {"login.something.xxx", C::adult},
        {"porn", C::adult},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(isRestrictedHost(host), expected) << host;
}

TEST(RestrictedCategoriesTest, AddressRules) {
    const std::vector<std::pair<std::string, std::optional<C>>> cases = {
        {"https://example.com/account/Login?next=/", C::signIn},
        {"https://example.com/cart/checkout", C::checkout},
        {"example.com/checkout", C::checkout},  // no scheme: read again with one
        {"example.com/logins", std::nullopt},
        {"https://example.com/%6Cogin", C::signIn},  // percent-encoded path component
        {"https://example.com/pay%2Dment", std::nullopt},
        {"https://example.com/a/b/billing/", C::checkout},
        {"https://example.com/checkout/login", C::checkout},  // first listed component decides
        {"https://user:pw@Chase.com:8443/", C::finance},
        {"https://[2001:db8::1]:8080/login", C::signIn},
        {"http://chase.com./", C::finance},
        {"chase.com", C::finance},
        {"  ", std::nullopt},
        {"https://example.com/", std::nullopt},
        // Addresses that are not well-formed still give their host and path.
        {"https://chase.com/a b", C::finance},
        {"https://chase.com/x|y", C::finance},
        {"https://www.chase.com/caf\xC3\xA9", C::finance},
        {"https://example.com/some page/login", C::signIn},
        {"https://me@chase.com:443/a b", C::finance},
        {"chase.com/a b", C::finance},
        {"example.com/x y/checkout", C::checkout},
        {"a/b c.chase.com", C::finance},  // the whole text still ends in a listed host
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isRestrictedURLString(text), expected) << text;
}

TEST(TabURLSanitizerTest, KeepsSchemeHostPortAndPathOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  https://user:pw@Example.com:8080/a/b;c?q=1&r=2#frag  ", "https://Example.com:8080/a/b;c"},
        {"https://example.com", "https://example.com"},
        {"https://example.com/?", "https://example.com/"},
        {"http://[::1]:3000/path#x", "http://[::1]:3000/path"},
        {"https://me@example.com/p%20q", "https://example.com/p%20q"},
        {"file:///Users/me/a.html", "file:///Users/me/a.html"},
        {"about:blank", "about:blank"},
        {"https://example.com/a b", std::nullopt},  // not RFC 3986
        {"?only=query", std::nullopt},                // nothing left
        {"", std::nullopt},
        {" \t\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(TabURLSanitizer::sanitize(text), expected) << text;
}

}  // namespace
}  // namespace orvek::memory
