/*
 * Turns origins and Spaces into JSON and back, sorts an origin by its relation to the current
 * Space, and words it as a sentence. Outside text enters through make, which normalises it;
 * fromJSON skips that step, so a decoded origin can hold a present but empty text. Absence carries
 * meaning throughout: an absent field is left out of the JSON, steers originFit and describe to
 * other branches, and hashes differently from an empty one. Nothing here keeps state between
 * calls.
 */
#include "memory/store/memory_origin.hpp"

#include "platform/text.hpp"

namespace orvek::memory {

namespace {

// The result owns a copy, so an origin never points into the caller's text. For example, "
// Work\n" becomes "Work", while "   " becomes absent, just as if no text had been given.
std::optional<std::string> trimmedOrAbsent(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = orvek::platform::trimWhitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// An absent value adds no key at all, not a null, so optionalText finds the key missing when the
// object is read back.
void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

MemoryOrigin MemoryOrigin::make(std::optional<std::string_view> spaceID, std::optional<std::string_view> spaceName,
                                std::optional<std::string_view> profileID,
                                std::optional<std::string_view> profileName, std::optional<std::string_view> site) {
    MemoryOrigin origin;
    origin.spaceID = trimmedOrAbsent(spaceID);
    origin.spaceName = trimmedOrAbsent(spaceName);
    origin.profileID = trimmedOrAbsent(profileID);
    origin.profileName = trimmedOrAbsent(profileName);
    origin.site = trimmedOrAbsent(site);
    return origin;
}

MemoryOrigin MemoryOrigin::make(const MemorySpaceInfo& space, std::optional<std::string_view> site) {
    // The lambda takes its argument by reference because the returned view points into it; a
    // parameter taken by value would be gone before make reads the view. The views last for this
    // call only, and the other make copies what it keeps.
    auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    return make(space.spaceID, space.spaceName, view(space.profileID), view(space.profileName), site);
}

Json MemoryOrigin::toJSON() const {
    Json object = Json::object();
    putOptional(object, "space_id", spaceID);
    putOptional(object, "space_name", spaceName);
    putOptional(object, "profile_id", profileID);
    putOptional(object, "profile_name", profileName);
    putOptional(object, "site", site);
    return object;
}

Decoded<MemoryOrigin> MemoryOrigin::fromJSON(const Json& json) {
    return detail::decodeWith<MemoryOrigin>([&] {
        // The date form plays no part: an origin holds no dates.
        detail::JSONFields fields(json, JSONDateForm::secondsSince1970);
        MemoryOrigin origin;
        origin.spaceID = fields.optionalText("space_id");
        origin.spaceName = fields.optionalText("space_name");
        origin.profileID = fields.optionalText("profile_id");
        origin.profileName = fields.optionalText("profile_name");
        origin.site = fields.optionalText("site");
        return origin;
    });
}

Json MemorySpaceInfo::toJSON() const {
    // Both keys are written even when the texts are empty, because fromJSON asks for them as
    // required.
    Json object = {{"space_id", spaceID}, {"space_name", spaceName}};
    putOptional(object, "profile_id", profileID);
    putOptional(object, "profile_name", profileName);
    return object;
}

Decoded<MemorySpaceInfo> MemorySpaceInfo::fromJSON(const Json& json) {
    return detail::decodeWith<MemorySpaceInfo>([&] {
        // No field read here is a date, so the date form given has no effect.
        detail::JSONFields fields(json, JSONDateForm::secondsSince1970);
        MemorySpaceInfo space;
        space.spaceID = fields.requiredText("space_id");
        space.spaceName = fields.requiredText("space_name");
        space.profileID = fields.optionalText("profile_id");
        space.profileName = fields.optionalText("profile_name");
        return space;
    });
}

std::string_view rawValue(MemoryOriginFit fit) {
    switch (fit) {
        case MemoryOriginFit::thisSpace:
            return "this_space";
        case MemoryOriginFit::sameProfile:
            return "same_profile";
        case MemoryOriginFit::otherProfile:
            return "other_profile";
        case MemoryOriginFit::unknown:
            return "unknown";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "unknown";
}

std::optional<MemoryOriginFit> memoryOriginFitFromRaw(std::string_view raw) {
    using F = MemoryOriginFit;
    // Compares with rawValue, so each spelling is kept in one place and the match is exact,
    // including case. A new enumerator has to join this list too, or its text would not parse
    // back.
    for (F fit : {F::thisSpace, F::sameProfile, F::otherProfile, F::unknown}) {
        if (rawValue(fit) == raw) return fit;
    }
    return std::nullopt;
}

// The order of the tests decides the result. Take a current Space "s1" in profile "A": an origin
// with "s1" and profile "B" is otherProfile, "s1" without a profile is thisSpace, "s2" with "A" is
// sameProfile, and "s2" without a profile is unknown.
MemoryOriginFit originFit(const MemoryOrigin& origin, const std::optional<MemorySpaceInfo>& current) {
    if (!current) return MemoryOriginFit::unknown;
    // Another profile's memory stays another profile's, even under the same Space identifier.
    if (origin.profileID && current->profileID && *origin.profileID != *current->profileID) {
        return MemoryOriginFit::otherProfile;
    }
    // The profiles are equal here, or at least one side has none, so a matching Space identifier
    // is enough.
    if (origin.spaceID && *origin.spaceID == current->spaceID) return MemoryOriginFit::thisSpace;
    if (origin.profileID) {
        // Two differing profiles have returned above, so unknown results here only when the
        // current Space has no profile.
        return current->profileID && *current->profileID == *origin.profileID ? MemoryOriginFit::sameProfile
                                                                              : MemoryOriginFit::unknown;
    }
    return MemoryOriginFit::unknown;
}

namespace MemoryOriginText {

std::string describe(const MemoryOrigin& origin, const NameLookup& spaceName, const NameLookup& profileName) {
    std::optional<std::string> space = origin.spaceName;
    // A stored name wins over the look-up, so a renamed Space keeps the name it had when the
    // memory was made. An empty look-up function is skipped, since calling it would throw
    // std::bad_function_call.
    if (!space && origin.spaceID && spaceName) space = spaceName(*origin.spaceID);

    std::optional<std::string> profile = origin.profileName;
    if (!profile && origin.profileID && profileName) profile = profileName(*origin.profileID);
    // A stored profile name without a profile identifier is not shown.
    const bool showProfile = origin.profileID.has_value() && profile.has_value();

    std::string sentence;
    // Only the identifier decides whether a Space is mentioned; a Space name stored without one is
    // ignored.
    if (!origin.spaceID) {
        if (showProfile) {
            sentence = "From profile " + *profile;
        } else {
            sentence = origin.site ? "Made" : "Where it was made is not recorded";
        }
    } else if (!space) {
        sentence = showProfile ? "From a Space that is gone (profile " + *profile + ")" : "From a Space that is gone";
    } else if (!origin.profileID) {
        sentence = "From Space " + *space + ", before profiles";
    } else if (profile) {
        // The identifier is known to be present in this branch, so testing the name alone matches
        // showProfile.
        sentence = "From Space " + *space + " (profile " + *profile + ")";
    } else {
        // The profile is recorded but no name was found for it; the sentence leaves it out and
        // does not show the raw identifier.
        sentence = "From Space " + *space;
    }

    // Gives "Made on example.com" but "From Space Work, on example.com". The sentence saying that
    // nothing is recorded is chosen only without a site, so it is never extended here.
    if (origin.site) sentence += (sentence == "Made" ? " on " : ", on ") + *origin.site;
    return sentence;
}

}  // namespace MemoryOriginText

}  // namespace orvek::memory

namespace {

// An absent field hashes apart from a present empty text.
void combine(std::size_t& seed, const std::optional<std::string>& value) {
    // A present text gives an odd number and an absent one gives 0, so the two can't coincide.
    // Overflow in the doubling wraps, as unsigned arithmetic allows.
    const std::size_t h = value ? std::hash<std::string>{}(*value) * 2 + 1 : 0;
    // The added constant makes an absent field change even a zero seed, and mixing in the shifted
    // seed makes the result depend on field order.
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t std::hash<orvek::memory::MemoryOrigin>::operator()(const orvek::memory::MemoryOrigin& origin) const noexcept {
    std::size_t seed = 0;
    // Covers the same five fields that the defaulted equality compares, so equal origins hash
    // alike. The list holds pointers to avoid copying the texts.
    for (const auto* field : {&origin.spaceID, &origin.spaceName, &origin.profileID, &origin.profileName, &origin.site}) {
        combine(seed, *field);
    }
    return seed;
}

std::size_t std::hash<orvek::memory::MemorySpaceInfo>::operator()(
    const orvek::memory::MemorySpaceInfo& space) const noexcept {
    std::size_t seed = 0;
    // The two plain strings convert to present optionals, so an empty one still hashes as present.
    combine(seed, space.spaceID);
    combine(seed, space.spaceName);
    combine(seed, space.profileID);
    combine(seed, space.profileName);
    return seed;
}
