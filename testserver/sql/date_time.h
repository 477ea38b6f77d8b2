#pragma once
// Date and time text as the engine stores it ('YYYY-MM-DD hh:mm:ss.fffffff'), read from
// the many forms T-SQL accepts and written back in one canonical form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tds::sql {

struct DateTimeParts
{
    bool hasDate = false;
    bool hasTime = false;
    std::int64_t days = 0;         // since 0001-01-01
    std::int64_t ticks = 0;        // 100 ns units since midnight
    int fractionDigits = 0;        // as written, at most 7
    int writtenFractionDigits = 0; // as written, however many
};

/// The most fraction digits a date and time text may carry for a type: SQL Server refuses
/// '2024-01-02 03:04:05.1234' as datetime and smalldatetime (error 241; their string forms
/// end in [.fff]) and takes up to 7 digits for datetime2, time and datetimeoffset.
/// https://learn.microsoft.com/en-us/sql/t-sql/data-types/datetime-transact-sql
constexpr int kLegacyFractionDigits = 3;
constexpr int kFractionDigits = 7;

/// A smalldatetime's value: ticks rounded to the minute, 29.998 seconds and less down,
/// 29.999 and more up (the day moves on past midnight).
void roundToMinute(std::int64_t &days, std::int64_t &ticks);

/// Whether a datetime (smalldatetime when small) can hold the day and time: 1753-01-01 to
/// 9999-12-31 23:59:59.997, or 1900-01-01 to 2079-06-06 23:59 once rounded to the minute.
bool inLegacyRange(std::int64_t days, std::int64_t ticks, bool small);

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerDay = 864000000000LL;
constexpr std::int64_t kDaysTo1900 = 693595;

// Inline: the protocol converts every date cell of a streamed row with these.

/// Days since 0001-01-01 of a proleptic Gregorian date.
inline std::int64_t daysFromCivil(int year, int month, int day)
{
    // Counted from 0000-03-01 so that the leap day ends each 4/100/400-year cycle.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 306 days lie between 0000-03-01 and 0001-01-01.
    return era * 146097 + doe - 306;
}

inline void civilFromDays(std::int64_t days, int &year, int &month, int &day)
{
    const std::int64_t z = days + 306;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

/// 'YYYY-MM-DD', 'YYYYMMDD', 'MM/DD/YYYY', each with an optional time ('hh:mm[:ss[.f]]',
/// after ' ' or 'T'), or a time alone.
std::optional<DateTimeParts> parseDateTime(std::string_view text);

/// Canonical text: date 'YYYY-MM-DD', then ' hh:mm:ss' and `scale` fraction digits when the
/// value has a time. scale -1 writes a datetime (milliseconds rounded to 1/300 s).
std::string formatDateTime(std::int64_t days, std::int64_t ticks, bool withDate, bool withTime,
                           int scale);

/// Now, local or UTC, as days and ticks.
DateTimeParts now(bool utc);

} // namespace tds::sql
