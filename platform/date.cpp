/*
 * Converts between seconds since 1970 and ISO 8601 text, by way of a count of days. Formatting
 * floors to a whole second, splits off the days and turns them into a date with civilFromDays;
 * parsing checks the fields at their fixed positions and goes back through daysFromCivil. The two
 * day functions are inverses and count years from March, so that a leap day falls at the end of a
 * year.
 */
#include "platform/date.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace orvek::platform {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil-days algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    // Day of the year counted from 1 March: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5
    // = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {std::int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t width, unsigned& out) {
    if (at + width > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (!isDigit(text[i])) return false;
        out = out * 10 + unsigned(text[i] - '0');
    }
    return true;
}

}  // namespace

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> formatISO8601(double secondsSince1970) {
    if (!std::isfinite(secondsSince1970)) return std::nullopt;
    const double whole = std::floor(secondsSince1970);
    // Checked before the cast, as a double outside the integer's range has no defined conversion.
    if (whole < double(minISO8601Seconds) || whole > double(maxISO8601Seconds)) return std::nullopt;
    const auto t = std::int64_t(whole);
    std::int64_t days = t / 86400, rest = t % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
    // -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(c.year), c.month, c.day,
                  int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
    return std::string(buffer);
}

std::optional<double> parseISO8601(std::string_view text) {
    unsigned year, month, day, hour, minute, second;
    // The size test precedes the fixed positions, so that none is read past the end.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // The month is checked before daysInMonth uses it as an index. A leap second (60) is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        const std::size_t first = at;
        while (at < text.size() && isDigit(text[at])) {
            fraction += scale * (text[at] - '0');
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool negative = text[at] == '-';
        unsigned offsetHours, offsetMinutes;
        if (!digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        offsetSeconds = (std::int64_t(offsetHours) * 3600 + offsetMinutes * 60) * (negative ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00. The fraction is then
    // added forward, also before 1970, so 1969-12-31T23:59:59.5Z gives -1 + 0.5 = -0.5.
    const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + std::int64_t(hour) * 3600 +
                                 std::int64_t(minute) * 60 + second - offsetSeconds;
    return double(seconds) + fraction;
}

}  // namespace orvek::platform
