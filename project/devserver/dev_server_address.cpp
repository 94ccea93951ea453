#include "project/devserver/dev_server_address.hpp"

#include <string>

namespace orvek::project {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// A host as it may stand in a URL: a bracketed IPv6 literal, or a name or IPv4 address of unreserved
// characters, sub-delimiters and percent escapes.
bool isValidHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
        }
        return true;
    }
    for (char c : host) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != '%') return false;
    }
    return true;
}

// Percent-encodes what may not appear in a URL path as it is.
std::string encodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%') {
            out += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

// The host of an absolute URL, without brackets around an IPv6 literal; empty when it has none.
std::string_view hostOf(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return {};
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return {};
        return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

DevServerAddress::DevServerAddress(std::string url_, std::int64_t port_) : url(std::move(url_)), port(port_) {
    std::string_view host = hostOf(url);
    display = std::string(host.empty() ? std::string_view("localhost") : host) + ":" + std::to_string(port);
}

DevServerAddress DevServerAddress::fromParts(std::string_view host, std::int64_t port, std::string_view path,
                                             std::string_view scheme) {
    // A bare IPv6 address needs its brackets to stand in a URL.
    std::string urlHost(host);
    if (urlHost.find(':') != std::string::npos && urlHost.front() != '[') urlHost = "[" + urlHost + "]";

    std::string portText = std::to_string(port);
    std::string fullPath = path.empty() ? std::string("/") : std::string(path);
    bool valid = isValidScheme(scheme) && isValidHost(urlHost) && port >= 0 && port <= 65535 &&
                 fullPath.front() == '/';
    if (valid) {
        return DevServerAddress(std::string(scheme) + "://" + urlHost + ":" + portText + encodePath(fullPath), port);
    }
    // The path is dropped. Should even these parts form no valid URL, the text still says what was meant.
    return DevServerAddress(std::string(scheme) + "://" + urlHost + ":" + portText + "/", port);
}

}  // namespace orvek::project
