/*
 * Checks how SiteKey reduces an address or a bare host to the site it belongs to, or to no value
 * when there is no usable host. One table of address cases runs under the default locale and again
 * under a Turkish one, so both runs must agree on the same answers. Separate tests feed the host
 * step directly and hold the suffix table to the shape that step needs.
 */
#include "memory/store/site_key.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <clocale>

namespace orvek::memory {
namespace {

using Cases = std::vector<std::pair<std::string, std::optional<std::string>>>;

const Cases& normalizeCases() {
    static const Cases cases = {
        {"https://Shop.Example.co.uk:8080/cart", "example.co.uk"},
        {"www.example.com", "example.com"},
        {"a.b.example.com/path", "example.com"},
        {"localhost:3000", "localhost"},
        {"192.168.0.10:8080", "192.168.0.10"},
        {"[::1]:8080", "[::1]:8080"},
        {"example..com", std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"Example.COM.", "example.com"},
        {"www.co.uk", "co.uk"},
        {"example.com:abc", "example.com:abc"},
        {"example.com:", "example.com"},
        {"example.com:\u0663\u0660", "example.com"},  // digits of another script are a port too
        {"http://EXAMPLE.com./", "example.com"},
        {"https://user:pw@mail.example.com:443/inbox", "example.com"},
        {"https://[::1]:8080/x", "[::1]"},
        {"https://[2001:DB8::1]/", "[2001:db8::1]"},
        {"https://exa mple.com/", std::nullopt},  // not a URL
        {"https://a.b.github.io/", "b.github.io"},
        {"INDIA.gov.in", "india.gov.in"},
        // Without a scheme, everything from "?" or "#" on, and any user name, goes.
        {"example.com?x", "example.com"},
        {"example.com#top", "example.com"},
        {"me@example.com", "example.com"},
        {"a@b@shop.example.com:8080/x", "example.com"},
        {"user:pw@example.com", "example.com"},
        {"shop.example.com?next=/a@b.com", "example.com"},
    };
    return cases;
}

TEST(SiteKeyTest, Normalize) {
    for (const auto& [text, expected] : normalizeCases()) EXPECT_EQ(SiteKey::normalize(text), expected) << text;
}

TEST(SiteKeyTest, RegistrableHost) {
    // Dots at the end are dropped, but an empty label at the start or in the middle gives no
    // value. "com.au" keeps one more label in front, while "com.de" is itself the answer for
    // "a.b.c.com.de".
    const Cases cases = {
        {"www.com", "www.com"},
        {".example.com", std::nullopt},
        {"a..b", std::nullopt},
        {"10.0.0.1", "10.0.0.1"},
        {"a.b.c.com.au", "c.com.au"},
        {"a.b.c.com.de", "com.de"},
        {"www.example.co.uk...", "example.co.uk"},
        {"[FE80::1]", "[fe80::1]"},
        {"\u0661\u0662.\u0663", "\u0661\u0662.\u0663"},
        {"ISTANBUL.COM", "istanbul.com"},
        {"..", std::nullopt},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(SiteKey::registrable(host), expected) << host;
    // A mailto address parses as a URL but has no host, so there is nothing to register.
    EXPECT_FALSE(SiteKey::registrable(ParsedURL::parse("mailto:me@example.com").value()).has_value());
    EXPECT_EQ(SiteKey::registrable(ParsedURL::parse("http://www.Example.org/").value()), "example.org");
}

TEST(SiteKeyTest, SuffixTable) {
    const auto& suffixes = SiteKey::twoPartSuffixes();
    for (const char* listed : {"co.uk", "com.pl", "gc.ca", "github.io", "blogspot.com"}) {
        EXPECT_EQ(suffixes.count(listed), 1u) << listed;
    }
    for (const auto& suffix : suffixes) {
        EXPECT_EQ(std::count(suffix.begin(), suffix.end(), '.'), 1) << suffix;
        EXPECT_EQ(SiteKey::registrable("www.shop." + suffix), "shop." + suffix);
    }
}

// Case mapping must not follow the process's locale: a Turkish one maps "I" to a dotless "ı".
TEST(SiteKeyTest, TurkishDefaultLocaleChangesNothing) {
    UErrorCode status = U_ZERO_ERROR;
    // Copied into a string, because the default it names is replaced on the next line.
    const std::string previous = uloc_getDefault();
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::setlocale(LC_ALL, "tr_TR.UTF-8");  // when the system has it
    // "INDIA.gov.in" shows the danger: Turkish rules would lower its "I" to "ı" and give a
    // different key.
    for (const auto& [text, expected] : normalizeCases()) EXPECT_EQ(SiteKey::normalize(text), expected) << text;
    EXPECT_EQ(SiteKey::normalize("MAIL.GOOGLE.COM"), "google.com");
    // Both locales are process-wide, so they are put back for the tests that run afterwards.
    uloc_setDefault(previous.c_str(), &status);
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace orvek::memory
