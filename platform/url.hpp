#pragma once
// The URL reader: a URL reference split into its RFC 3986 components. `parse` accepts only what RFC 3986 allows (checked by
// liburiparser); `splitLeniently` splits any text the same way without checking it, for rules that must not
// let a malformed address slip past them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::platform {

struct ParsedURL {
    std::optional<std::string> scheme;
    std::optional<std::string> userInfo;  // "user:password", without the "@"
    // The authority's host as written (not decoded); an IP literal keeps its brackets. Absent when the
    // reference has no authority.
    std::optional<std::string> host;
    std::optional<std::string> port;  // the digits after the host's ":" (may be empty)
    std::string path;                 // as written, not decoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // A URI or relative reference in RFC 3986 syntax; std::nullopt for anything else (spaces, "|",
    // non-ASCII characters and so on).
    static std::optional<ParsedURL> parse(std::string_view text);
    // The components of RFC 3986's splitting expression, for any text.
    static ParsedURL splitLeniently(std::string_view text);

    // The text recomposed from the components.
    std::string text() const;
    // The host with percent escapes decoded (ill-formed UTF-8 repaired); absent without a host.
    std::optional<std::string> decodedHost() const;
    // The path's non-empty components between "/", each percent-decoded.
    std::vector<std::string> decodedPathComponents() const;

    bool operator==(const ParsedURL&) const = default;
};

// Decodes %XX escapes; a "%" without two hexadecimal digits stays as it is. The result may need repair.
std::string percentDecoded(std::string_view text);

}  // namespace orvek::platform
