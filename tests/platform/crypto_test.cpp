/*
 * Checks SHA-256, hex and random text, and UUIDs against published digests and fixed forms. Random
 * results have no known value, so the tests look at their length, alphabet, fixed digits and lack
 * of repeats.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "platform/uuid.hpp"

namespace orvek::platform {
namespace {

TEST(Crypto, Sha256KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-byte input no longer fits one 64-byte block once the padding byte and 8-byte length
    // are added, so it exercises a second block. The million letters run through many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.substr(0, 20);
    }
    // Zero bytes are hashed, not taken for the end of the text.
    EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
}

TEST(Crypto, HexAndRandom) {
    const std::array<std::uint8_t, 4> bytes = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexLower(bytes), "000fa0ff");
    EXPECT_EQ(hexLower({}), "");

    const std::string a = randomHex(32), b = randomHex(32);
    // The argument counts bytes, and each byte gives two digits: 32 become 64.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(randomHex(0), "");
}

TEST(Uuid, VersionFourLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = makeUUID();
        ASSERT_TRUE(isUUID(id)) << id;
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        // Index 14 holds the version digit. Index 19 holds the variant, whose top bits are 10,
        // which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, RecognisesOnlyTheCanonicalForm) {
    EXPECT_TRUE(isUUID("123e4567-e89b-12d3-a456-426614174000"));
    EXPECT_TRUE(isUUID("123E4567-E89B-12D3-A456-426614174000"));
    // Both letter cases pass above, but hyphens, length and digits are strict and braces are
    // refused.
    for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                            "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                            "g23e4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000}"}) {
        EXPECT_FALSE(isUUID(bad)) << bad;
    }
}

}  // namespace
}  // namespace orvek::platform
