#include "memory/store/site_key.hpp"

#include <unicode/uchar.h>

#include <vector>

#include "platform/text.hpp"

namespace orvek::memory::SiteKey {

namespace platform = orvek::platform;

namespace {

// Digits of any script and other number characters count, as the Unicode numeric property has it.
bool isNumberCharacter(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool allNumbers(std::string_view text) {
    for (char32_t scalar : platform::decodeUTF8(text)) {
        if (!isNumberCharacter(scalar)) return false;
    }
    return true;
}

bool allNumbersAndDots(std::string_view text) {
    for (char32_t scalar : platform::decodeUTF8(text)) {
        if (scalar != U'.' && !isNumberCharacter(scalar)) return false;
    }
    return true;
}

}  // namespace

const std::unordered_set<std::string>& twoPartSuffixes() {
    static const std::unordered_set<std::string> suffixes = {
        // Second-level registries of country domains.
        "co.uk", "org.uk", "ac.uk", "gov.uk", "me.uk", "ltd.uk", "plc.uk", "net.uk", "sch.uk", "nhs.uk",
        "com.au", "net.au", "org.au", "edu.au", "gov.au", "id.au", "asn.au", "co.nz", "net.nz", "org.nz",
        "govt.nz", "ac.nz", "co.jp", "ne.jp", "or.jp", "ac.jp", "go.jp", "co.kr", "or.kr", "ac.kr", "go.kr",
        "com.cn", "net.cn", "org.cn", "gov.cn", "com.tw", "com.hk", "com.sg", "com.my", "co.id", "com.ph",
        "com.vn", "co.th", "co.in", "net.in", "org.in", "gov.in", "com.pk", "com.bd", "com.lk", "com.np",
        "com.br", "net.br", "org.br", "gov.br", "com.mx", "com.ar", "com.co", "com.pe", "com.ve", "com.ec",
        "com.uy", "gc.ca", "co.za", "org.za", "co.ke", "co.ug", "com.ng", "com.gh", "com.eg", "co.il",
        "com.sa", "com.tr", "com.ua", "com.pl",
        // Hosting services that give each customer a subdomain of its own.
        "github.io", "gitlab.io", "netlify.app", "vercel.app", "pages.dev", "web.app", "firebaseapp.com",
        "herokuapp.com", "onrender.com", "fly.dev", "blogspot.com", "notion.site", "cloudfront.net",
    };
    return suffixes;
}

std::optional<std::string> registrable(std::string_view rawHost) {
    std::string lowered = platform::lowercased(rawHost);
    std::string host(platform::trimWhitespace(lowered));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') return host;
    if (allNumbersAndDots(host)) return host;

    std::vector<std::string_view> labels;
    std::string_view rest = host;
    for (;;) {
        auto dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    for (auto label : labels) {
        if (label.empty()) return std::nullopt;
    }
    std::size_t first = 0;
    if (labels.size() > 2 && labels[0] == "www") first = 1;
    const std::size_t count = labels.size() - first;
    if (count <= 2) return host.substr(static_cast<std::size_t>(labels[first].data() - host.data()));

    auto join = [&](std::size_t from) {
        return host.substr(static_cast<std::size_t>(labels[from].data() - host.data()));
    };
    const std::size_t n = labels.size();
    if (twoPartSuffixes().count(join(n - 2)) > 0) return join(n - 3);
    return join(n - 2);
}

std::optional<std::string> registrable(const ParsedURL& url) {
    auto host = url.decodedHost();
    if (!host || host->empty()) return std::nullopt;
    return registrable(*host);
}

std::optional<std::string> normalize(std::string_view input) {
    std::string_view text = platform::trimWhitespace(input);
    if (text.empty()) return std::nullopt;

    if (text.find("://") != std::string_view::npos) {
        auto url = ParsedURL::parse(text);
        if (!url) return std::nullopt;
        return registrable(*url);
    }

    // No scheme: what follows the host (a path, a query or a fragment) goes, and so does a user name in
    // front of it, so that every spelling of one site gives the same key.
    text = text.substr(0, text.find_first_of("/?#"));
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);

    // A port after the last ":" goes too; a bracketed IPv6 literal is left whole.
    if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(']') == std::string_view::npos) {
        if (allNumbers(text.substr(colon + 1))) text = text.substr(0, colon);
    }
    return registrable(text);
}

}  // namespace orvek::memory::SiteKey
