#pragma once
// Site keys: the registrable domain of a host (the part one owner registers), so that every page and
// subdomain of one site shares its memories, policy and counts. Computed over a fixed table of two-label
// public suffixes; no IDNA and no public-suffix library.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/url.hpp"

namespace orvek::memory {
using orvek::platform::ParsedURL;
}  // namespace orvek::memory

namespace orvek::memory::SiteKey {

// Two-label suffixes under which a registrable domain has three labels ("co.uk", "github.io", ...).
const std::unordered_set<std::string>& twoPartSuffixes();

// A site key from a bare host, a host with port, path, query or user name, or a URL; none when no key can
// be made.
std::optional<std::string> normalize(std::string_view text);

// The registrable domain of a host name; none for an unusable host.
std::optional<std::string> registrable(std::string_view host);
// The registrable domain of a URL's host; none without a host.
std::optional<std::string> registrable(const ParsedURL& url);

}  // namespace orvek::memory::SiteKey
