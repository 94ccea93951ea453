/*
 * Runs tables of text through the whole-number and decimal parsers, where an empty optional means
 * the text was refused. Both parsers must use up the entire text: a space on either side is enough
 * to refuse it.
 */
#include "platform/numbers.hpp"

#include <clocale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvek::platform {
namespace {

TEST(Numbers, WholeNumbersAreSignAndDigitsWithin64Bits) {
    // The limits themselves parse, and one step past either of them is refused rather than clamped
    // or wrapped.
    constexpr auto min = std::numeric_limits<std::int64_t>::min(), max = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0}, {"+7", 7}, {"-7", -7}, {"007", 7}, {"9223372036854775807", max}, {"-9223372036854775808", min},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt}, {"", std::nullopt},
        {"-", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
        {"+-1", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseWholeNumber(c.text), c.value) << c.text;
}

TEST(Numbers, DecimalNumbersReadTheSameInEveryLocale) {
    // A locale whose decimal separator is a comma must not change what "2.5" means.
    const bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"2.5", 2.5}, {"-0.25", -0.25}, {"1e3", 1000}, {"0x10", 16}, {"2,5", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimalNumber(c.text), c.value) << c.text;
    // Unlike the whole-number parser, a value too large for a double is still a result: infinity.
    EXPECT_TRUE(std::isinf(parseDecimalNumber("1e999").value()));
    EXPECT_TRUE(std::isnan(parseDecimalNumber("nan").value()));
    // The view is three bytes long with a zero byte in the middle; a parser that stopped there
    // would wrongly return 1.
    EXPECT_EQ(parseDecimalNumber(std::string_view("1\0" "2", 3)), std::nullopt);
    if (commaLocale) std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace orvek::platform
