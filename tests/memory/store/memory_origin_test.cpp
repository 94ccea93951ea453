// Origins: trimming on construction, their JSON form, how an origin fits the current Space, and the
// provenance sentence with its name look-ups.

#include "memory/store/memory_origin.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/json.hpp"

namespace orvek::memory {
namespace {

using std::nullopt;

// Sets the fields directly and so goes round the trimming in `MemoryOrigin::make`. Tests can thus
// hold blank or padded values and state exactly what `make` should give.
MemoryOrigin origin(std::optional<std::string> spaceID, std::optional<std::string> spaceName,
                    std::optional<std::string> profileID, std::optional<std::string> profileName,
                    std::optional<std::string> site) {
    MemoryOrigin o;
    o.spaceID = std::move(spaceID);
    o.spaceName = std::move(spaceName);
    o.profileID = std::move(profileID);
    o.profileName = std::move(profileName);
    o.site = std::move(site);
    return o;
}

TEST(MemoryOriginTest, ConstructionTrimsAndDropsBlankTexts) {
    // Trimming covers more than ASCII blanks: U+00A0 goes as well, and U+2003 further down. A text
    // that is blank throughout becomes absent, not empty.
    auto made = MemoryOrigin::make("  ", nullopt, "\u00A0p1\n", "\t", " example.com ");
    EXPECT_EQ(made, origin(nullopt, nullopt, "p1", nullopt, "example.com"));
    // Has a profile ID and no Space, so it doesn't count as made before profiles; a Space without
    // a profile ID does.
    EXPECT_FALSE(made.predatesProfiles());

    const MemorySpaceInfo space{" s1 ", "Work\n", nullopt, ""};
    EXPECT_EQ(space.spaceID, " s1 ");  // a Space itself is stored as given
    EXPECT_EQ(MemoryOrigin::make(space, "\u2003"), origin("s1", "Work", nullopt, nullopt, nullopt));
    EXPECT_TRUE(MemoryOrigin::make(space, nullopt).predatesProfiles());

    // Names alone leave an origin unknown, since they identify nothing without an ID. A site is
    // enough to make it known.
    EXPECT_TRUE(origin(nullopt, "Work", nullopt, "Personal", nullopt).isUnknown());
    EXPECT_FALSE(origin(nullopt, nullopt, nullopt, nullopt, "example.com").isUnknown());
    EXPECT_TRUE(MemoryOrigin().isUnknown());
}

TEST(MemoryOriginTest, JSONFormTakesValuesAsTheyAre) {
    using platform::parseJSON;
    using platform::writeJSON;
    // Absent fields are left out, not written as null, so an empty origin is `{}`.
    EXPECT_EQ(writeJSON(MemoryOrigin().toJSON()), "{}");
    EXPECT_EQ(writeJSON(origin("s", nullopt, "p", nullopt, "example.com").toJSON()),
              R"({"profile_id":"p","site":"example.com","space_id":"s"})");

    // Reading doesn't trim, unlike `make`: padding and the empty name stay. Null reads as absent,
    // but a value of another type, such as `false`, is an error.
    auto read = MemoryOrigin::fromJSON(*parseJSON(R"({"space_id":" s ","space_name":"","profile_id":null})"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), origin(" s ", "", nullopt, nullopt, nullopt));
    EXPECT_FALSE(MemoryOrigin::fromJSON(*parseJSON(R"({"profile_name":false})")).ok());

    const MemorySpaceInfo space{"s1", "Work", "p1", nullopt};
    EXPECT_EQ(writeJSON(space.toJSON()), R"({"profile_id":"p1","space_id":"s1","space_name":"Work"})");
    auto back = MemorySpaceInfo::fromJSON(space.toJSON());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), space);
    // A Space needs both its ID and its name, so leaving out either fails, as does a name that is
    // a number.
    for (const char* bad :
         {R"({"space_id":"s1"})", R"({"space_name":"Work"})", R"({"space_id":"s1","space_name":3})"}) {
        EXPECT_FALSE(MemorySpaceInfo::fromJSON(*parseJSON(bad)).ok()) << bad;
    }
}

TEST(MemoryOriginTest, AbsentAndEmptyDifferInEqualityAndHash) {
    const MemoryOrigin absent;
    const MemoryOrigin empty = origin("", nullopt, nullopt, nullopt, nullopt);
    const MemoryOrigin inSite = origin(nullopt, nullopt, nullopt, nullopt, "");
    EXPECT_NE(absent, empty);
    EXPECT_NE(empty, inSite);
    // Four values go in and the repeated `empty` is dropped, which leaves three.
    const std::unordered_set<MemoryOrigin> origins = {absent, empty, inSite, empty};
    EXPECT_EQ(origins.size(), 3u);
    // Equal hashes for unequal values would be legal in C++, but the test asks for more: the hash
    // must depend on which field holds the empty text.
    EXPECT_NE(std::hash<MemoryOrigin>{}(empty), std::hash<MemoryOrigin>{}(inSite));
    const std::unordered_set<MemorySpaceInfo> spaces = {
        {"s", "n", nullopt, nullopt}, {"s", "n", "", nullopt}, {"s", "n", nullopt, ""}};
    EXPECT_EQ(spaces.size(), 3u);
}

TEST(MemoryOriginFitTest, FirstMatchingRuleWins) {
    using F = MemoryOriginFit;
    // The Spaces differ in ID and profile, so each row can make one rule apply or fail while the
    // rest stay the same.
    const MemorySpaceInfo spaceAofP2{"A", "Work", "P2", nullopt};
    const MemorySpaceInfo spaceAnoProfile{"A", "Work", nullopt, nullopt};
    const MemorySpaceInfo spaceBofP1{"B", "Home", "P1", nullopt};
    struct Row {
        MemoryOrigin origin;
        std::optional<MemorySpaceInfo> current;
        F fit;
    };
    // Profiles are compared first, and only when both sides have one: P1 against P2 is
    // `otherProfile` even in the same Space A. If either is missing, the Space ID decides.
    // `sameProfile` is left for a different Space under an equal profile, such as C and B under
    // P1. Without a current Space nothing can be compared.
    const Row rows[] = {
        {origin("A", nullopt, "P1", nullopt, nullopt), nullopt, F::unknown},
        {origin("A", nullopt, "P1", nullopt, nullopt), spaceAofP2, F::otherProfile},  // beats the same Space
        {origin("A", nullopt, nullopt, nullopt, nullopt), spaceAofP2, F::thisSpace},
        {origin("A", nullopt, nullopt, nullopt, nullopt), spaceAnoProfile, F::thisSpace},
        {origin("A", nullopt, "P1", nullopt, nullopt), spaceAnoProfile, F::thisSpace},
        {origin("C", nullopt, "P1", nullopt, nullopt), spaceBofP1, F::sameProfile},
        {origin("C", nullopt, "P1", nullopt, nullopt), spaceAnoProfile, F::unknown},
        {origin("C", nullopt, nullopt, nullopt, nullopt), spaceBofP1, F::unknown},
        {origin(nullopt, nullopt, nullopt, nullopt, "example.com"), spaceBofP1, F::unknown},
        {origin("a", nullopt, nullopt, nullopt, nullopt), spaceAnoProfile, F::unknown},  // exact text equality
    };
    for (const auto& row : rows) {
        // `writeJSON` may give no text, so the message falls back to an empty one.
        EXPECT_EQ(originFit(row.origin, row.current), row.fit) << platform::writeJSON(row.origin.toJSON()).value_or("")
                                                               << " in " << (row.current ? row.current->spaceID : "-");
    }
    for (F fit : {F::thisSpace, F::sameProfile, F::otherProfile, F::unknown}) {
        // Names must convert back to the same value. They use underscores, so the C++ spelling
        // `thisSpace` is not accepted.
        EXPECT_EQ(memoryOriginFitFromRaw(rawValue(fit)), fit);
    }
    EXPECT_EQ(rawValue(F::otherProfile), "other_profile");
    EXPECT_FALSE(memoryOriginFitFromRaw("thisSpace"));
}

// Counts the calls of a name look-up and answers from a fixed table.
struct CountingLookup {
    std::optional<std::string> answer;
    int calls = 0;
    MemoryOriginText::NameLookup function() {
        // Captures `this`, so the object must stay in place for as long as the function is used.
        // The ID passed in is ignored: each call gets the same answer.
        return [this](const std::string&) {
            ++calls;
            return answer;
        };
    }
};

TEST(MemoryOriginTextTest, EverySentence) {
    // Besides the sentence, each row states how many name look-ups it may cost.
    struct Row {
        MemoryOrigin origin;
        std::optional<std::string> currentSpaceName;
        std::optional<std::string> currentProfileName;
        std::string sentence;
        int spaceLookups;
        int profileLookups;
    };
    // A look-up happens only when an ID is there and its name isn't stored: profile `p` with the
    // name `Stored` costs none, and `Live` is not used. A Space whose name can't be found is
    // called gone, while a profile without a name is just left out. "Before profiles" depends on
    // the missing profile ID, so a stored profile name doesn't prevent it, but a Space that is
    // gone never gets that addition.
    const Row rows[] = {
        {MemoryOrigin(), "X", "Y", "Where it was made is not recorded", 0, 0},
        {origin(nullopt, nullopt, nullopt, "Personal", nullopt), "X", "Y", "Where it was made is not recorded", 0, 0},
        {origin(nullopt, nullopt, nullopt, nullopt, "example.com"), "X", "Y", "Made on example.com", 0, 0},
        {origin(nullopt, nullopt, "p", nullopt, nullopt), nullopt, "Personal", "From profile Personal", 0, 1},
        {origin(nullopt, nullopt, "p", nullopt, "example.com"), nullopt, nullopt, "Made on example.com", 0, 1},
        {origin(nullopt, nullopt, "p", "Stored", "a.com"), nullopt, "Live", "From profile Stored, on a.com", 0, 0},
        {origin("s", nullopt, nullopt, nullopt, nullopt), nullopt, nullopt, "From a Space that is gone", 1, 0},
        {origin("s", nullopt, "p", "Personal", nullopt), nullopt, "Other",
         "From a Space that is gone (profile Personal)", 1, 0},
        {origin("s", nullopt, "p", nullopt, "a.com"), nullopt, nullopt, "From a Space that is gone, on a.com", 1, 1},
        {origin("s", "Work", nullopt, nullopt, nullopt), "Live", nullopt, "From Space Work, before profiles", 0, 0},
        {origin("s", nullopt, nullopt, "Personal", nullopt), "Live", "Y", "From Space Live, before profiles", 1, 0},
        {origin("s", "Work", "p", "Personal", "example.com"), "X", "Y",
         "From Space Work (profile Personal), on example.com", 0, 0},
        {origin("s", nullopt, "p", nullopt, nullopt), "Live", "Me", "From Space Live (profile Me)", 1, 1},
        {origin("s", "Work", "p", nullopt, "a.com"), nullopt, nullopt, "From Space Work, on a.com", 0, 1},
    };
    for (const auto& row : rows) {
        // Fresh counters for each row, so calls from earlier rows don't add up.
        CountingLookup spaces{row.currentSpaceName};
        CountingLookup profiles{row.currentProfileName};
        EXPECT_EQ(MemoryOriginText::describe(row.origin, spaces.function(), profiles.function()), row.sentence);
        EXPECT_EQ(spaces.calls, row.spaceLookups) << row.sentence;
        EXPECT_EQ(profiles.calls, row.profileLookups) << row.sentence;
    }
}

}  // namespace
}  // namespace orvek::memory
