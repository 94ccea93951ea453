#include "project/devserver/dev_server_address.hpp"

#include <optional>
#include <string>

#include "platform/url.hpp"

namespace orvek::project {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether the host text stands for a host alone: a bracketed literal, or a name of unreserved characters,
// sub-delimiters and percent escapes (no "@", ":" or "/" that would make it part of another component). The
// URL reader checks the rest.
bool isHostOnly(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.size() >= 3 && host.back() == ']';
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

// The host of a URL, without the brackets of an IP literal; empty when it has none.
std::string hostOf(std::string_view url) {
    std::optional<std::string> host = platform::ParsedURL::splitLeniently(url).host;
    if (!host) return {};
    if (!host->empty() && host->front() == '[') {
        const std::size_t close = host->find(']');
        if (close == std::string::npos) return {};
        return host->substr(1, close - 1);
    }
    return *host;
}

}  // namespace

DevServerAddress::DevServerAddress(std::string url_, std::int64_t port_) : url(std::move(url_)), port(port_) {
    const std::string host = hostOf(url);
    display = (host.empty() ? std::string("localhost") : host) + ":" + std::to_string(port);
}

DevServerAddress DevServerAddress::fromParts(std::string_view host, std::int64_t port, std::string_view path,
                                             std::string_view scheme) {
    // A bare IPv6 address needs its brackets to stand in a URL.
    std::string urlHost(host);
    if (urlHost.find(':') != std::string::npos && urlHost.front() != '[') urlHost = "[" + urlHost + "]";

    std::string portText = std::to_string(port);
    std::string fullPath = path.empty() ? std::string("/") : std::string(path);
    if (isHostOnly(urlHost) && port >= 0 && port <= 65535 && fullPath.front() == '/') {
        std::string url = std::string(scheme) + "://" + urlHost + ":" + portText + encodePath(fullPath);
        if (std::optional<platform::ParsedURL> parsed = platform::ParsedURL::parse(url); parsed && parsed->host) {
            return DevServerAddress(std::move(url), port);
        }
    }
    // The path is dropped. Should even these parts form no valid URL, the text still says what was meant.
    return DevServerAddress(std::string(scheme) + "://" + urlHost + ":" + portText + "/", port);
}

}  // namespace orvek::project
