// The request side of the static site server: parsing a head, the Host and Origin rules, mapping a target
// to a file inside the folder, and the response head.

#include <algorithm>
#include <string>
#include <unordered_map>

#include "platform/directory_listing.hpp"
#include "platform/file_paths.hpp"
#include "platform/process_info.hpp"
#include "platform/text.hpp"
#include "project/site/static_site_server.hpp"

namespace orvek::project {

namespace {

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Headers are almost always ASCII; only the rare other text goes through the full case mapping.
std::string lower(std::string_view text) {
    return isASCII(text) ? platform::asciiLowercased(text) : platform::lowercased(text);
}

std::optional<std::string> header(const std::map<std::string, std::string>& headers, const std::string& name) {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; none for a malformed escape or when the bytes decoded are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!platform::isValidUTF8(out)) return std::nullopt;
    return out;
}

bool anyPieceHidden(std::string_view path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        if (end > begin && path[begin] == '.') return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace

StaticSiteServer::Response StaticSiteServer::Response::text(std::int64_t status) {
    Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::to_string(status) + " " + std::string(reason(status)) + "\n";
    return response;
}

std::string_view StaticSiteServer::reason(std::int64_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        default: return "Error";
    }
}

std::string_view StaticSiteServer::contentType(std::string_view fileName) {
    static const std::unordered_map<std::string, std::string_view> mimeTypes = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
    };
    std::string_view name = fileName.substr(fileName.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    // A name that is all extension (".txt") has none, as a file-name extension is understood.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    auto found = mimeTypes.find(lower(name.substr(dot + 1)));
    return found == mimeTypes.end() ? std::string_view("application/octet-stream") : found->second;
}

std::map<std::string, std::string> StaticSiteServer::headers(std::string_view head) {
    std::map<std::string, std::string> result;
    std::size_t begin = head.find("\r\n");
    while (begin != std::string_view::npos) {
        begin += 2;
        std::size_t end = head.find("\r\n", begin);
        std::string_view line = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lower(platform::trimSpacesAndTabs(line.substr(0, colon)));
            result.emplace(std::move(name), std::string(platform::trimSpacesAndTabs(line.substr(colon + 1))));
        }
        begin = end;
    }
    return result;
}

std::optional<StaticSiteServer::Request> StaticSiteServer::parseHead(std::string_view head) {
    std::string_view requestLine = head.substr(0, head.find("\r\n"));
    std::size_t first = requestLine.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = requestLine.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view version = requestLine.substr(second + 1);
    if (version.find(' ') != std::string_view::npos || version.substr(0, 7) != "HTTP/1.") return std::nullopt;
    Request request;
    request.method = std::string(requestLine.substr(0, first));
    request.target = std::string(requestLine.substr(first + 1, second - first - 1));
    request.headers = headers(head);
    return request;
}

bool StaticSiteServer::isAllowed(const std::optional<std::string>& host, const std::optional<std::string>& origin,
                                 const std::optional<std::string>& fetchSite, int port) {
    const std::string suffix = ":" + std::to_string(port);
    auto isOwnAuthority = [&](std::string_view authority) {
        return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix || authority == "[::1]" + suffix;
    };
    if (!host || !isOwnAuthority(lower(*host))) return false;
    if (origin) {
        std::string value = lower(*origin);
        if (value.substr(0, 7) != "http://" || !isOwnAuthority(std::string_view(value).substr(7))) return false;
    }
    // A page of another site sends no Origin when it loads a script, stylesheet or image; the browser marks
    // those loads instead.
    if (fetchSite && lower(*fetchSite) == "cross-site") return false;
    return true;
}

std::variant<std::vector<std::string>, std::int64_t> StaticSiteServer::pathPieces(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::int64_t{400};
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::optional<std::string> decoded = percentDecoded(path);
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
        return std::int64_t{400};
    }
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin <= decoded->size()) {
        std::size_t end = decoded->find('/', begin);
        if (end == std::string::npos) end = decoded->size();
        if (end > begin) pieces.push_back(decoded->substr(begin, end - begin));
        begin = end + 1;
    }
    for (const std::string& piece : pieces) {
        if (piece == "..") return std::int64_t{400};
    }
    for (const std::string& piece : pieces) {
        if (piece.front() == '.') return std::int64_t{404};
    }
    return pieces;
}

std::optional<std::string> StaticSiteServer::realpathInside(const std::string& path, const std::string& root) {
    std::optional<std::string> resolved = platform::realPath(path);
    if (!resolved) return std::nullopt;
    if (*resolved == root) return resolved;
    // The root "/" is its own prefix with the separator.
    std::string prefix = root.ends_with('/') ? root : root + "/";
    if (resolved->starts_with(prefix)) return resolved;
    return std::nullopt;
}

StaticSiteServer::Response StaticSiteServer::resolve(std::string_view target, const std::string& root) {
    auto pieces = pathPieces(target);
    if (auto* status = std::get_if<std::int64_t>(&pieces)) return Response::text(*status);

    const std::string rootPath = platform::realPath(root).value_or(root);
    std::string joined = rootPath;
    for (const std::string& piece : std::get<std::vector<std::string>>(pieces)) {
        if (!joined.ends_with('/')) joined += '/';
        joined += piece;
    }
    std::optional<std::string> resolved = realpathInside(joined, rootPath);
    if (!resolved) return Response::text(404);

    platform::PathKind kind = platform::pathKind(*resolved);
    if (kind == platform::PathKind::missing) return Response::text(404);
    if (kind == platform::PathKind::directory) {
        resolved = realpathInside(*resolved + "/index.html", rootPath);
        if (!resolved || platform::pathKind(*resolved) != platform::PathKind::regular) return Response::text(404);
    } else if (kind != platform::PathKind::regular) {
        // A FIFO, socket or device: opening or reading it could block the whole server.
        return Response::text(404);
    }

    std::string_view relative;
    if (resolved->size() > rootPath.size()) {
        relative = std::string_view(*resolved).substr(rootPath.ends_with('/') ? rootPath.size() : rootPath.size() + 1);
    }
    if (anyPieceHidden(relative)) return Response::text(404);

    // The file opened is the one just checked: it is opened from the folder along that same path, with no
    // link followed at any step, so a name swapped for a link since the check fails to open instead of
    // leading out of the folder or into a hidden one. Its size and bytes then come from that descriptor.
    // The folders are only walked through, so one the server may enter but not list serves its files, as
    // the check by path does. A root that is itself a file is opened by its name from its own folder.
    // Read, not mapped: a mapped file truncated by someone else would kill the host app with SIGBUS.
    std::string folder = rootPath;
    std::string below(relative);
    if (below.empty()) {
        const std::size_t slash = rootPath.rfind('/');
        if (slash == std::string::npos) return Response::text(404);
        folder = slash == 0 ? "/" : rootPath.substr(0, slash);
        below = rootPath.substr(slash + 1);
    }
    auto opened = platform::DirectoryListing::openDescendantFile(folder, below, maxFileBytes);
    if (auto* failure = std::get_if<platform::FileReadFailure>(&opened)) {
        return Response::text(*failure == platform::FileReadFailure::tooLarge ? 413 : 404);
    }
    platform::OpenedFile& file = std::get<platform::OpenedFile>(opened);
    // The first piece now, while a file that cannot be read can still be answered 404. A file that holds more
    // than its reported size (it grew, or its file system reports none, as /proc does) is read to its end
    // now and served whole as read, within the same limit: the Content-Length must be what is sent. A larger
    // one is sent, a piece at a time as the client takes it, for the size it had when opened.
    Response response;
    response.status = 200;
    response.contentType = std::string(contentType(*resolved));
    std::string& piece = response.body;
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size + 1, sendChunk)));
    std::optional<std::size_t> filled = platform::readInto(file.fd.get(), piece);
    if (!filled) return Response::text(404);
    if (*filled == piece.size() && piece.size() > file.size) {
        if (!platform::readToEnd(file.fd.get(), piece, maxFileBytes)) return Response::text(404);
        if (piece.size() > maxFileBytes) return Response::text(413);
    } else if (*filled < piece.size()) {
        piece.resize(*filled);
    } else if (file.size <= piece.size()) {
        piece.resize(static_cast<std::size_t>(file.size));
    } else {
        response.file = std::move(file.fd);
        response.fileLength = file.size;
    }
    return response;
}

StaticSiteServer::Answer StaticSiteServer::answer(std::string_view head, std::optional<int> boundPort,
                                                  const std::string& root) {
    const std::string text = platform::repairUTF8(head);
    std::optional<Request> request = parseHead(text);
    if (!request) return Answer{Response::text(400), "GET", "?"};
    Answer result{Response{}, request->method, request->target};
    if (!boundPort || !isAllowed(header(request->headers, "host"), header(request->headers, "origin"),
                                 header(request->headers, "sec-fetch-site"), *boundPort)) {
        result.response = Response::text(403);
    } else if (request->method == "GET" || request->method == "HEAD") {
        result.response = resolve(request->target, root);
    } else {
        result.response = Response::text(405);
    }
    return result;
}

std::string StaticSiteServer::responseHead(const Response& response) {
    std::string head;
    head.reserve(200);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason(response.status);
    head += "\r\nContent-Type: ";
    head += response.contentType;
    head += "\r\nContent-Length: ";
    head += std::to_string(response.contentLength());
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    return head;
}

}  // namespace orvek::project
