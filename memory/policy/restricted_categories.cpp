/*
 * Decides whether a host, a parsed URL or a free text belongs to a restricted category, and to
 * which one. A free text is first turned into a URL or a host; a URL is judged by its host and,
 * only if that gives nothing, by its path components. The host check looks for a listed domain
 * before it tries the general rules on the last and first labels. The domain table, the index
 * sorted from it and the word sets are function-local statics, built on first use and then only
 * read.
 */
#include "memory/policy/restricted_categories.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "platform/text.hpp"

namespace orvek::memory {

namespace platform = orvek::platform;

std::string_view rawValue(RestrictedCategory category) {
    switch (category) {
        case RestrictedCategory::finance:
            return "finance";
        case RestrictedCategory::health:
            return "health";
        case RestrictedCategory::governmentID:
            return "government-id";
        case RestrictedCategory::adult:
            return "adult";
        case RestrictedCategory::passwordManager:
            return "password-manager";
        case RestrictedCategory::signIn:
            return "sign-in";
        case RestrictedCategory::checkout:
            return "checkout";
    }
    return "";
}

// Compares through rawValue(), so the two directions cannot disagree. The match is exact:
// "sign-in" gives signIn, while "Sign-In" gives std::nullopt.
std::optional<RestrictedCategory> restrictedCategoryFromRaw(std::string_view raw) {
    for (RestrictedCategory category : allRestrictedCategories) {
        if (rawValue(category) == raw) return category;
    }
    return std::nullopt;
}

namespace RestrictedCategories {

namespace {

using Set = std::unordered_set<std::string_view>;

// Compared with the last label of a host. The sets hold views of string literals, which live as
// long as the program, so no view dangles.
const Set& adultTLDs() {
    static const Set set = {"xxx", "porn", "sex", "adult"};
    return set;
}
// Compared with the first label only, and only on hosts of more than two labels. Entries must be
// lower case, because the host is lowered before the lookup.
const Set& signInSubdomains() {
    static const Set set = {"login", "signin", "sign-in", "auth", "sso", "idp", "accounts", "oauth", "identity"};
    return set;
}
const Set& checkoutSubdomains() {
    static const Set set = {"checkout", "pay", "payments", "payment", "billing"};
    return set;
}
// Matched against whole path components: "/login" is found, "/login-help" is not. Entries must be
// lower case, as categoryOfPath() lowers each component first.
const Set& signInPathComponents() {
    static const Set set = {"login",  "log-in",         "log_in",          "logon",          "signin", "sign-in",
                            "sign_in", "auth",          "authenticate",    "authorize",      "oauth",  "oauth2",
                            "sso",     "password",      "passwords",       "reset-password", "forgot-password",
                            "change-password", "2fa",   "mfa",             "otp",            "verify-identity",
                            "session", "sessions"};
    return set;
}
const Set& checkoutPathComponents() {
    static const Set set = {"checkout",       "payment",        "payments",       "pay",   "billing",
                            "purchase",       "invoice",        "invoices",       "subscribe",
                            "add-payment-method", "payment-method", "payment-methods", "cards", "wallet"};
    return set;
}

using DomainTable = std::array<std::vector<std::string>, std::size(allRestrictedCategories)>;

// The rows are indexed by the numeric value of RestrictedCategory, so their order must follow the
// enum. A new category needs a row at its own position, or the later rows would answer for the
// wrong category.
const DomainTable& domainTable() {
    static const DomainTable table = {{
        // finance
        {
    "chase.com", "bankofamerica.com", "wellsfargo.com", "citi.com", "capitalone.com", "usbank.com", "pnc.com",
    "tdbank.com", "truist.com", "schwab.com", "fidelity.com", "vanguard.com", "etrade.com", "robinhood.com",
    "americanexpress.com", "discover.com", "synchrony.com", "ally.com", "sofi.com", "chime.com", "paypal.com",
    "venmo.com", "wise.com", "revolut.com", "monzo.com", "starlingbank.com", "n26.com", "barclays.co.uk",
    "hsbc.com", "hsbc.co.uk", "lloydsbank.com", "natwest.com", "santander.co.uk", "halifax.co.uk",
    "nationwide.co.uk", "deutsche-bank.de", "ing.com", "bnpparibas.com", "commbank.com.au", "westpac.com.au",
    "anz.com.au", "nab.com.au", "rbcroyalbank.com", "td.com", "scotiabank.com", "bmo.com", "cibc.com",
    "interactivebrokers.com", "coinbase.com", "kraken.com", "binance.com", "gemini.com", "crypto.com",
    "westernunion.com", "moneygram.com", "zellepay.com", "turbotax.intuit.com", "hrblock.com", "creditkarma.com",
    "experian.com", "equifax.com", "transunion.com", "quickbooks.intuit.com", "brex.com", "mercury.com",
    "dashboard.stripe.com", "klarna.com",
        },
        // health
        {
    "mychart.com", "kaiserpermanente.org", "anthem.com", "aetna.com", "cigna.com", "uhc.com",
    "unitedhealthcare.com", "humana.com", "bcbs.com", "optum.com", "cvs.com", "caremark.com", "walgreens.com",
    "riteaid.com", "express-scripts.com", "goodrx.com", "questdiagnostics.com", "labcorp.com", "23andme.com",
    "invitae.com", "color.com", "teladoc.com", "amwell.com", "mdlive.com", "doctorondemand.com", "zocdoc.com",
    "hims.com", "forhers.com", "ro.co", "onemedical.com", "followmyhealth.com", "betterhelp.com", "talkspace.com",
    "webmd.com", "mayoclinic.org", "healthline.com", "medlineplus.gov", "cdc.gov", "nih.gov", "healthcare.gov",
    "medicare.gov", "myhealthrecord.gov.au", "nhs.uk", "nhs.net",
        },
        // governmentID: some entries are a country's whole government domain
        {
    "irs.gov", "ssa.gov", "uscis.gov", "travel.state.gov", "dhs.gov", "cbp.gov", "tsa.gov", "login.gov", "id.me",
    "usa.gov", "dmv.ca.gov", "dmv.ny.gov", "txdmv.gov", "flhsmv.gov", "ftb.ca.gov", "tax.ny.gov", "gov.uk",
    "hmrc.gov.uk", "canada.ca", "gc.ca", "my.gov.au", "ato.gov.au", "servicesaustralia.gov.au", "impots.gouv.fr",
    "ants.gouv.fr", "franceconnect.gouv.fr", "elster.de", "uidai.gov.in", "incometax.gov.in", "digilocker.gov.in",
    "singpass.gov.sg", "iras.gov.sg", "revenue.ie", "mygovid.ie", "gov.ie",
        },
        // adult
        {
    "pornhub.com", "xvideos.com", "xnxx.com", "xhamster.com", "redtube.com", "youporn.com", "tube8.com",
    "spankbang.com", "youjizz.com", "beeg.com", "eporner.com", "tnaflix.com", "chaturbate.com", "stripchat.com",
    "bongacams.com", "livejasmin.com", "cam4.com", "camsoda.com", "myfreecams.com", "onlyfans.com", "fansly.com",
    "manyvids.com", "clips4sale.com", "brazzers.com", "realitykings.com", "adultfriendfinder.com",
    "ashleymadison.com", "fetlife.com", "literotica.com", "asstr.org", "motherless.com",
        },
        // passwordManager: password managers and two-factor services
        {
    "1password.com", "1password.eu", "1password.ca", "lastpass.com", "bitwarden.com", "bitwarden.eu",
    "dashlane.com", "keepersecurity.com", "keepersecurity.eu", "nordpass.com", "roboform.com", "enpass.io",
    "passbolt.com", "stickypassword.com", "logmeonce.com", "pass.proton.me", "authy.com", "duo.com",
    "duosecurity.com", "yubico.com", "vault.zoho.com",
        },
        // signIn: sign-in and account hosts of identity providers
        {
    "accounts.google.com", "login.microsoftonline.com", "login.live.com", "account.live.com", "appleid.apple.com",
    "idmsa.apple.com", "login.yahoo.com", "signin.aws.amazon.com", "auth0.com", "okta.com", "onelogin.com",
    "pingidentity.com", "login.salesforce.com", "accounts.firefox.com", "account.gov.uk", "jumpcloud.com",
    "accounts.zoho.com", "id.atlassian.com",
        },
        // checkout: found by the host and path rules alone
        {},
    }};
    return table;
}

struct IndexEntry {
    std::string suffix;
    RestrictedCategory category;
};

// Every listed host, longest first, so that a more specific entry wins over the domain it lies under.
const std::vector<IndexEntry>& hostIndex() {
    // Built once from the table. Entries with a "/" are left out, since they could not equal a
    // host name.
    static const std::vector<IndexEntry> index = [] {
        std::vector<IndexEntry> entries;
        for (RestrictedCategory category : allRestrictedCategories) {
            for (const std::string& entry : starterDomains(category)) {
                if (entry.find('/') == std::string::npos) entries.push_back({platform::lowercased(entry), category});
            }
        }
        // isRestrictedHost() returns the first entry that fits, so the order decides the category:
        // "account.gov.uk" (14 characters, signIn) must stand before "gov.uk" (6, governmentID).
        // The stable sort keeps category order among equal lengths, so a host listed twice would
        // count for the earlier category.
        std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
            return platform::characterCount(a.suffix) > platform::characterCount(b.suffix);
        });
        return entries;
    }();
    return index;
}

// The first component found in either set decides, so "/billing/login" gives checkout and
// "/login/billing" gives signIn.
std::optional<RestrictedCategory> categoryOfPath(const ParsedURL& url) {
    for (const std::string& component : url.decodedPathComponents()) {
        std::string lowered = platform::lowercased(component);
        if (signInPathComponents().count(lowered) > 0) return RestrictedCategory::signIn;
        if (checkoutPathComponents().count(lowered) > 0) return RestrictedCategory::checkout;
    }
    return std::nullopt;
}

}  // namespace

// The returned reference points into the static table and stays valid. The index is not
// range-checked, so the argument must be one of the enumerators. For checkout the list is empty.
const std::vector<std::string>& starterDomains(RestrictedCategory category) {
    return domainTable()[static_cast<std::size_t>(category)];
}

// Letter case, surrounding white space and trailing dots are removed first, so " Chase.COM." is
// compared as "chase.com". Listed domains come before the label rules, which makes
// "login.chase.com" finance rather than signIn.
std::optional<RestrictedCategory> isRestrictedHost(std::string_view rawHost) {
    std::string lowered = platform::lowercased(rawHost);
    std::string host(platform::trimWhitespace(lowered));
    while (!host.empty() && host.back() == '.') host.pop_back();
    // A host of nothing but dots or white space ends here with no category.
    if (host.empty()) return std::nullopt;

    for (const IndexEntry& entry : hostIndex()) {
        // Keeps the subtraction for cut from wrapping around, as the sizes are unsigned.
        if (host.size() < entry.suffix.size()) continue;
        if (host == entry.suffix) return entry.category;
        const std::size_t cut = host.size() - entry.suffix.size();
        // The suffix must begin at a label boundary. For "secure.chase.com", cut is 16 - 9 = 7 and
        // host[6] is a dot, so it matches; "mychase.com" has a "y" there and does not. With equal
        // lengths cut is 0, but the comparison has then already failed and host[cut - 1] is not
        // read.
        if (host.compare(cut, std::string::npos, entry.suffix) == 0 && host[cut - 1] == '.') return entry.category;
    }

    std::vector<std::string_view> labels;
    std::string_view rest = host;
    for (;;) {
        auto dot = rest.find('.');
        // Empty labels are dropped and do not count towards the length test below:
        // "login..example.com" has three labels. The labels are views into host, which must stay
        // unchanged while they are in use.
        if (auto label = rest.substr(0, dot); !label.empty()) labels.push_back(label);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.empty()) return std::nullopt;
    if (adultTLDs().count(labels.back()) > 0) return RestrictedCategory::adult;
    // With two labels the first is the site's own name, so "pay.com" is not caught by this rule,
    // while "pay.example.com" gives checkout.
    if (labels.size() > 2) {
        if (signInSubdomains().count(labels.front()) > 0) return RestrictedCategory::signIn;
        if (checkoutSubdomains().count(labels.front()) > 0) return RestrictedCategory::checkout;
    }
    return std::nullopt;
}

std::optional<RestrictedCategory> isRestrictedURL(const ParsedURL& url) {
    if (auto host = url.decodedHost()) {
        if (auto category = isRestrictedHost(*host)) return category;
    }
    return categoryOfPath(url);
}

// Tries the strictest reading first and loosens it step by step. A successful parse is final, even
// when it yields no category; only a text that fails to parse moves on to the next reading.
std::optional<RestrictedCategory> isRestrictedURLString(std::string_view input) {
    std::string_view text = platform::trimWhitespace(input);
    if (text.empty()) return std::nullopt;
    const bool hasScheme = text.find("://") != std::string_view::npos;
    if (hasScheme) {
        if (auto url = ParsedURL::parse(text)) return isRestrictedURL(*url);
    }
    // Without a scheme, the host of "chase.com/login" would not be recognised as a host, so one is
    // put in front before parsing.
    const std::string withScheme = "https://" + std::string(text);
    if (auto url = ParsedURL::parse(withScheme); url && url->host && !url->host->empty()) return isRestrictedURL(*url);
    // Only a found category ends the search here. "chase.com/a b" taken whole as a host matches
    // nothing, and the lenient split below then finds "chase.com".
    if (auto category = isRestrictedHost(text)) return category;
    // Not well-formed (a space or "|" in the path, a non-ASCII character): the host and path are still
    // where RFC 3986 puts them, and a restricted site must not escape the rule by a malformed address.
    return isRestrictedURL(ParsedURL::splitLeniently(hasScheme ? text : std::string_view(withScheme)));
}

}  // namespace RestrictedCategories
}  // namespace orvek::memory
