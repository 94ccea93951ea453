/*
 * Splits a URL reference into components in one left-to-right pass, and joins them again. Strict
 * parsing takes only a verdict from liburiparser and then runs the lenient splitter, so both entry
 * points give the same fields for a well-formed text. Components are stored undecoded; percent
 * escapes are resolved on request, after the splitting, so an escaped delimiter never moves a
 * boundary.
 */
#include "platform/url.hpp"

#include <uriparser/Uri.h>

#include "platform/text.hpp"

namespace orvek::platform {

namespace {

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Gives -1 for a character that is no hexadecimal digit; percentDecoded tests for that before
// combining two values.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits "userinfo@host:port" the way RFC 3986 reads an authority. The user info runs to the last "@"
// (which a well-formed authority has at most once).
void splitAuthority(std::string_view authority, ParsedURL& url) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userInfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view rest;
    // A bracketed literal is tested first because its own colons do not start a port: "[::1]:80"
    // gives host "[::1]" and rest ":80". Without a closing bracket the whole remainder becomes the
    // host and no port is set.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close != std::string_view::npos) {
            host = authority.substr(0, close + 1);
            rest = authority.substr(close + 1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    url.host = std::string(host);
    // A colon with nothing after it gives an empty port, not an absent one, so text() writes the
    // colon back.
    if (!rest.empty() && rest.front() == ':') url.port = std::string(rest.substr(1));
}

}  // namespace

ParsedURL ParsedURL::splitLeniently(std::string_view text) {
    ParsedURL url;
    // Scheme: letters, digits, "+", "-", "." up to the first ":", before any "/", "?" or "#".
    std::size_t i = 0;
    while (i < text.size() && isSchemeCharacter(text[i], i == 0)) ++i;
    // The scan must have stopped on a colon: in "a/b:c" it stops at the slash and in "1a:b" at
    // once, so neither has a scheme.
    if (i > 0 && i < text.size() && text[i] == ':') {
        url.scheme = std::string(text.substr(0, i));
        text.remove_prefix(i + 1);
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        auto end = text.find_first_of("/?#");
        splitAuthority(text.substr(0, end), url);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    auto pathEnd = text.find_first_of("?#");
    url.path = std::string(text.substr(0, pathEnd));
    text = pathEnd == std::string_view::npos ? std::string_view() : text.substr(pathEnd);
    if (!text.empty() && text.front() == '?') {
        auto end = text.find('#');
        // The position counts the leading "?", hence the minus one: in "?a=1#x" it is 4, and three
        // characters from index 1 give "a=1".
        url.query = std::string(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    if (!text.empty() && text.front() == '#') url.fragment = std::string(text.substr(1));
    return url;
}

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    const int result = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos);
    if (result != URI_SUCCESS) return std::nullopt;
    uriFreeUriMembersA(&uri);
    // A well-formed reference splits the same way under RFC 3986's own expression, and that keeps the
    // brackets of an IP literal, which liburiparser's host text leaves out.
    return splitLeniently(text);
}

std::string ParsedURL::text() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    if (host) {
        out += "//";
        if (userInfo) out += *userInfo + "@";
        out += *host;
        if (port) out += ":" + *port;
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoded output is not read again, so "%2541" becomes "%41" and stays that way.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> ParsedURL::decodedHost() const {
    if (!host) return std::nullopt;
    return orvek::platform::repairUTF8(percentDecoded(*host));
}

std::vector<std::string> ParsedURL::decodedPathComponents() const {
    std::vector<std::string> components;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        // Cutting at slashes comes before decoding, so "/a%2Fb//c" gives "a/b" and "c". Components
        // "." and ".." are kept like any other.
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) components.push_back(orvek::platform::repairUTF8(percentDecoded(piece)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return components;
}

}  // namespace orvek::platform
