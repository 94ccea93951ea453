#include "project/gate/canonical_number.hpp"

#include <algorithm>
#include <cstdint>

namespace orvek::project {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Values of at most this many zeros after their digits, or between the point and their first digit, are
// written without an exponent.
constexpr std::int64_t plainZeros = 64;
// Exponents of more digits than this are added to with decimal arithmetic, beyond any 64-bit sum.
constexpr std::size_t smallExponentDigits = 18;

// `magnitude` (decimal digits, no leading zeros, greater than any |delta| used here) plus delta.
std::string addToDecimal(std::string magnitude, std::int64_t delta) {
    const bool adding = delta >= 0;
    // |delta| without overflow at the lowest value.
    std::uint64_t rest = adding ? static_cast<std::uint64_t>(delta) : 0 - static_cast<std::uint64_t>(delta);
    unsigned carry = 0;  // a carry when adding, a borrow when subtracting
    for (std::size_t i = magnitude.size(); i-- > 0 && (rest != 0 || carry != 0);) {
        const int digit = magnitude[i] - '0';
        const int step = static_cast<int>(rest % 10) + static_cast<int>(carry);
        rest /= 10;
        int result = adding ? digit + step : digit - step;
        carry = 0;
        if (result > 9) {
            result -= 10;
            carry = 1;
        } else if (result < 0) {
            result += 10;
            carry = 1;
        }
        magnitude[i] = static_cast<char>('0' + result);
    }
    // A carry out of the top adds a digit; a borrow never gets there, as the magnitude is the larger.
    if (adding && carry != 0) magnitude.insert(magnitude.begin(), '1');
    const std::size_t first = std::min(magnitude.find_first_not_of('0'), magnitude.size() - 1);
    return magnitude.substr(first);
}

}  // namespace

std::optional<std::string> canonicalNumberText(std::string_view text) {
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;

    const std::size_t integerStart = at;
    if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
    if (text[at] == '0') {
        ++at;
    } else {
        while (at < text.size() && isDigit(text[at])) ++at;
    }
    const std::string_view integerDigits = text.substr(integerStart, at - integerStart);

    std::string_view fractionDigits;
    if (at < text.size() && text[at] == '.') {
        const std::size_t start = ++at;
        while (at < text.size() && isDigit(text[at])) ++at;
        if (at == start) return std::nullopt;
        fractionDigits = text.substr(start, at - start);
    }

    bool negativeExponent = false;
    std::string_view exponentDigits;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
        const std::size_t start = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        if (at == start) return std::nullopt;
        exponentDigits = text.substr(start, at - start);
    }
    if (at != text.size()) return std::nullopt;

    // The significant digits, and where they stand: the digit at index i of integer and fraction digits
    // together weighs 10 to the power (integer digits - 1 - i + written exponent).
    std::string digits;
    digits.reserve(integerDigits.size() + fractionDigits.size());
    digits.append(integerDigits).append(fractionDigits);
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    const std::size_t last = digits.find_last_not_of('0');
    const std::string significant = digits.substr(first, last - first + 1);
    const auto count = static_cast<std::int64_t>(significant.size());
    // The power of ten of the first significant digit, before the written exponent.
    const std::int64_t lead = static_cast<std::int64_t>(integerDigits.size()) - 1 - static_cast<std::int64_t>(first);

    std::string out = negative ? "-" : "";
    auto appendExponentForm = [&](std::string_view power) {
        out += significant[0];
        if (count > 1) out.append(".").append(significant, 1);
        out.append("e").append(power);
    };

    const std::size_t exponentStart = std::min(exponentDigits.find_first_not_of('0'), exponentDigits.size());
    const std::string_view exponentMagnitude = exponentDigits.substr(exponentStart);
    if (exponentMagnitude.size() > smallExponentDigits) {
        // So large a power that the value is far beyond the plain forms: only the exponent needs care.
        const std::string power =
            addToDecimal(std::string(exponentMagnitude), negativeExponent ? -lead : lead);
        appendExponentForm((negativeExponent ? "-" : "") + power);
        return out;
    }

    std::int64_t exponent = 0;
    for (char c : exponentMagnitude) exponent = exponent * 10 + (c - '0');
    if (negativeExponent) exponent = -exponent;
    const std::int64_t power = lead + exponent;  // of the first significant digit
    const std::int64_t trailing = power - (count - 1);  // of the last one
    if (trailing >= 0 && trailing <= plainZeros) {
        out += significant;
        out.append(static_cast<std::size_t>(trailing), '0');
    } else if (trailing < 0 && -power - 1 <= plainZeros) {
        if (power >= 0) {
            const auto point = static_cast<std::size_t>(power + 1);
            out.append(significant, 0, point).append(".").append(significant, point);
        } else {
            out.append("0.").append(static_cast<std::size_t>(-power - 1), '0').append(significant);
        }
    } else {
        appendExponentForm(std::to_string(power));
    }
    return out;
}

}  // namespace orvek::project
