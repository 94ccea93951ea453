#pragma once
// Where a memory was made (browser Space, profile, site), the Spaces as the store knows them, how a
// memory's origin relates to the Space an agent works in now, and the one-line provenance sentence.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "memory/store/record_json.hpp"

namespace orvek::memory {

struct MemorySpaceInfo;

// The record of where a memory was made. Each field is optional; all five absent is the empty origin.
struct MemoryOrigin {
    std::optional<std::string> spaceID;
    std::optional<std::string> spaceName;
    std::optional<std::string> profileID;
    std::optional<std::string> profileName;
    std::optional<std::string> site;

    // The plain value: every field absent. Use make() to build one from outside texts.
    MemoryOrigin() = default;

    // Trims each text of Unicode white space and line breaks; a text empty after trimming becomes absent.
    static MemoryOrigin make(std::optional<std::string_view> spaceID = std::nullopt,
                             std::optional<std::string_view> spaceName = std::nullopt,
                             std::optional<std::string_view> profileID = std::nullopt,
                             std::optional<std::string_view> profileName = std::nullopt,
                             std::optional<std::string_view> site = std::nullopt);
    // The Space's four fields and a site, trimmed the same way.
    static MemoryOrigin make(const MemorySpaceInfo& space, std::optional<std::string_view> site);

    // Nothing identifies where it was made: no Space, no profile, no site (names are not consulted).
    bool isUnknown() const { return !spaceID && !profileID && !site; }
    // Made in a Space before the browser recorded profiles.
    bool predatesProfiles() const { return spaceID && !profileID; }

    // Keys "space_id", "space_name", "profile_id", "profile_name", "site"; absent fields are left out.
    Json toJSON() const;
    // Every key optional; values are taken as they are (no trimming).
    static Decoded<MemoryOrigin> fromJSON(const Json& json);

    bool operator==(const MemoryOrigin&) const = default;
};

// A browser Space as the store mirrors it.
struct MemorySpaceInfo {
    std::string spaceID;
    std::string spaceName;
    std::optional<std::string> profileID;
    std::optional<std::string> profileName;

    // "space_id" and "space_name" required; the profile keys optional and left out when absent.
    Json toJSON() const;
    static Decoded<MemorySpaceInfo> fromJSON(const Json& json);

    bool operator==(const MemorySpaceInfo&) const = default;
};

// How a memory's origin relates to the Space the agent works in now.
enum class MemoryOriginFit { thisSpace, sameProfile, otherProfile, unknown };

std::string_view rawValue(MemoryOriginFit fit);
std::optional<MemoryOriginFit> memoryOriginFitFromRaw(std::string_view raw);
MemoryOriginFit originFit(const MemoryOrigin& origin, const std::optional<MemorySpaceInfo>& current);

// The provenance sentence shown beside a memory.
namespace MemoryOriginText {

// Looks up the current name of a Space or a profile by its identifier.
using NameLookup = std::function<std::optional<std::string>(const std::string& id)>;

// Each look-up runs at most once, and only when the origin lacks the stored name.
std::string describe(const MemoryOrigin& origin, const NameLookup& spaceName, const NameLookup& profileName);

}  // namespace MemoryOriginText

}  // namespace orvek::memory

// Hashing over every field, so that origins and Spaces can key sets and maps.
template <>
struct std::hash<orvek::memory::MemoryOrigin> {
    std::size_t operator()(const orvek::memory::MemoryOrigin& origin) const noexcept;
};
template <>
struct std::hash<orvek::memory::MemorySpaceInfo> {
    std::size_t operator()(const orvek::memory::MemorySpaceInfo& space) const noexcept;
};
