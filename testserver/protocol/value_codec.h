#pragma once
// Conversions between the engine's storage forms (text dates, exact decimal text, GUID
// text) and the binary forms of the TDS types. No allocation on the parse side: these run
// once per cell while a result streams.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tds {

__extension__ typedef unsigned __int128 UInt128;

/// 10^k for k in 0..38.
UInt128 pow10u128(int k);

/// A date and/or time of day parsed from text.
struct DateTimeValue
{
    bool hasDate = false;
    bool hasTime = false;
    std::int64_t days = 0;  // since 0001-01-01
    std::int64_t ticks = 0; // 100 ns units since midnight
    bool hasOffset = false; // a 'Z' or '+hh:mm' followed
    int offsetMinutes = 0;  // east of UTC
};

/// Accepts 'YYYY-MM-DD', 'YYYY-MM-DD hh:mm[:ss[.fffffff]]' (' ' or 'T'), 'hh:mm[:ss[.f]]',
/// with surrounding blanks and a trailing 'Z' or UTC offset (kept in hasOffset/offsetMinutes).
bool parseDateTimeText(const char *s, std::size_t n, DateTimeValue &out);

/// Days since 0001-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(int year, int month, int day)
{
    // Years start on March 1 here, so that a leap day is the last day of its year.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t cycle = (y >= 0 ? y : y - 399) / 400; // 400-year cycles
    const std::int64_t yearOfCycle = y - cycle * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfCycle =
        yearOfCycle * 365 + yearOfCycle / 4 - yearOfCycle / 100 + dayOfYear;
    return cycle * 146097 + dayOfCycle - 306; // 0000-03-01 lies 306 days before 0001-01-01
}

/// The inverse of daysFromCivil.
constexpr void civilFromDays(std::int64_t days, int &year, int &month, int &day)
{
    const std::int64_t z = days + 306;
    const std::int64_t cycle = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfCycle = z - cycle * 146097;
    const std::int64_t yearOfCycle =
        (dayOfCycle - dayOfCycle / 1460 + dayOfCycle / 36524 - dayOfCycle / 146096) / 365;
    const std::int64_t dayOfYear =
        dayOfCycle - (365 * yearOfCycle + yearOfCycle / 4 - yearOfCycle / 100);
    const std::int64_t m = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * m + 2) / 5 + 1);
    month = static_cast<int>(m < 10 ? m + 3 : m - 9);
    year = static_cast<int>(yearOfCycle + cycle * 400 + (month <= 2 ? 1 : 0));
}

/// Days from 0001-01-01 to 1900-01-01, the epoch of the legacy datetime types.
constexpr std::int64_t kDays1900 = 693595;
/// Days from 0001-01-01 to 9999-12-31.
constexpr std::int64_t kDaysMax = 3652058;
constexpr std::int64_t kTicksPerDay = 864000000000LL;

/// Scales 100 ns ticks to units of 10^-scale s, rounding half up.
std::int64_t ticksToScale(std::int64_t ticks, int scale);

/// 'YYYY-MM-DD'; returns the length written (10 for years 1..9999).
std::size_t formatDate(std::int64_t days, char *out);
/// 'hh:mm:ss' plus '.' and `scale` fraction digits when scale > 0, from 100 ns ticks.
std::size_t formatTime(std::int64_t ticks, int scale, char *out);

struct ScaledDecimal
{
    bool negative = false;
    UInt128 magnitude = 0; // value * 10^scale
};

/// Parses decimal text ('-12.5', '1e3', ' 7 ') and scales it to `scale` fraction digits,
/// rounding half away from zero. Fails on malformed text or more than `precision` digits.
bool parseDecimal(const char *s, std::size_t n, int scale, int precision, ScaledDecimal &out);

/// The exact decimal text of magnitude / 10^scale, with a leading '-' when negative.
std::string formatDecimal(bool negative, UInt128 magnitude, int scale);

/// Parses 'XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX' (hyphens and braces optional) into the
/// 16 bytes SQL Server puts on the wire: the first three groups little-endian.
bool parseGuidText(const char *s, std::size_t n, std::uint8_t out[16]);
/// The upper-case text form of a GUID given in wire byte order.
std::string formatGuid(const std::uint8_t wire[16]);

/// Whole-number text with optional blanks and sign.
bool parseInt64(const char *s, std::size_t n, std::int64_t &out);
/// Floating-point text with optional blanks and sign.
bool parseDouble(const char *s, std::size_t n, double &out);

} // namespace tds
