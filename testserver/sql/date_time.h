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
    std::int64_t days = 0;  // since 0001-01-01
    std::int64_t ticks = 0; // 100 ns units since midnight
    int fractionDigits = 0; // as written
};

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerDay = 864000000000LL;
constexpr std::int64_t kDaysTo1900 = 693595;

std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int &year, int &month, int &day);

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
