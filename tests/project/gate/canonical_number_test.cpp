#include "project/gate/canonical_number.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvek::project {
namespace {

TEST(CanonicalNumber, WritesEachValueOneWay) {
    const std::string zeros63(63, '0'), zeros64(64, '0');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"7", "7"}, {"-3", "-3"}, {"2.5", "2.5"}, {"-0.25E+1", "-2.5"}, {"0.0", "0"}, {"-0e-9", "0"},
        {"120", "120"}, {"12e1", "120"}, {"000", std::nullopt},
        // Up to 64 zeros after the digits, or between the point and the first digit, without an exponent.
        {"1e64", "1" + zeros64}, {"1e65", "1e65"}, {"-12.5e64", "-125" + zeros63}, {"12.5e65", "125" + zeros64}, {"12.5e66", "1.25e67"},
        {"1e-65", "0." + zeros64 + "1"}, {"1e-66", "1e-66"}, {"1.5e-66", "1.5e-66"}, {"15e-67", "1.5e-66"},
        // Exponents past 64 bits, with the digits' own shift added exactly.
        {"123e99999999999999999999", "1.23e100000000000000000001"},
        {"0.00123e-100000000000000000000", "1.23e-100000000000000000003"},
        {"99e9999999999999999999", "9.9e10000000000000000000"},
        {"0.99e-99999999999999999999", "9.9e-100000000000000000000"},
        {"1e000000000000000000000000000000002", "100"},
        // JSON number texts only.
        {"", std::nullopt}, {"-", std::nullopt}, {"01", std::nullopt}, {"1.", std::nullopt},
        {".5", std::nullopt}, {"+1", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
        {"0x1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"--1", std::nullopt},
        {"1e5.5", std::nullopt}, {"Infinity", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(canonicalNumberText(text), expected) << text;
        // The canonical text is a number text of the same value.
        if (expected) {
            EXPECT_EQ(canonicalNumberText(*expected), expected) << text;
        }
    }
}

}  // namespace
}  // namespace orvek::project
