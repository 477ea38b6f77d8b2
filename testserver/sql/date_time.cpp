#include "sql/date_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tds::sql {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && isLeap(y)) ? 29 : kDays[m - 1];
}

class Reader
{
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return pos_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const
    {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }
    bool take(char c)
    {
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    /// Between min and max digits.
    bool number(int minDigits, int maxDigits, int &value, int *digitsRead = nullptr)
    {
        int v = 0;
        int n = 0;
        while (n < maxDigits && isDigit(peek())) {
            v = v * 10 + (peek() - '0');
            ++pos_;
            ++n;
        }
        if (digitsRead != nullptr) {
            *digitsRead = n;
        }
        value = v;
        return n >= minDigits;
    }
    std::size_t pos() const { return pos_; }
    void skipBlanks()
    {
        while (peek() == ' ' || peek() == '\t') {
            ++pos_;
        }
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool readTime(Reader &r, DateTimeParts &out)
{
    int hh = 0;
    int mi = 0;
    int ss = 0;
    if (!r.number(1, 2, hh) || !r.take(':') || !r.number(2, 2, mi)) {
        return false;
    }
    std::int64_t frac = 0;
    if (r.take(':')) {
        if (!r.number(2, 2, ss)) {
            return false;
        }
        if (r.take('.')) {
            int digits = 0;
            while (isDigit(r.peek())) {
                if (digits < 7) {
                    frac = frac * 10 + (r.peek() - '0');
                }
                ++digits;
                r.take(r.peek());
            }
            out.fractionDigits = digits > 7 ? 7 : digits;
            out.writtenFractionDigits = digits;
            for (int k = digits; k < 7; ++k) {
                frac *= 10;
            }
        }
    }
    r.skipBlanks();
    // 12-hour clock suffixes.
    if ((r.peek() == 'A' || r.peek() == 'a' || r.peek() == 'P' || r.peek() == 'p') &&
        (r.peek(1) == 'M' || r.peek(1) == 'm')) {
        const bool pm = r.peek() == 'P' || r.peek() == 'p';
        r.take(r.peek());
        r.take(r.peek());
        if (hh < 1 || hh > 12) {
            return false;
        }
        hh = hh % 12 + (pm ? 12 : 0);
    }
    if (hh > 23 || mi > 59 || ss > 59) {
        return false;
    }
    out.hasTime = true;
    out.ticks = ((static_cast<std::int64_t>(hh) * 60 + mi) * 60 + ss) * kTicksPerSecond + frac;
    return true;
}

} // namespace

std::optional<DateTimeParts> parseDateTime(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == 'Z')) {
        text.remove_suffix(1);
    }
    DateTimeParts out;
    Reader r(text);
    // A time alone: digits then ':'.
    if ((isDigit(r.peek()) && r.peek(1) == ':') ||
        (isDigit(r.peek()) && isDigit(r.peek(1)) && r.peek(2) == ':')) {
        if (!readTime(r, out)) {
            return std::nullopt;
        }
        r.skipBlanks();
        return r.done() ? std::optional(out) : std::nullopt;
    }
    int y = 0;
    int m = 0;
    int d = 0;
    int digits = 0;
    int first = 0;
    if (!r.number(1, 8, first, &digits)) {
        return std::nullopt;
    }
    if (digits == 8 && (r.done() || r.peek() == ' ' || r.peek() == 'T')) {
        y = first / 10000;
        m = first / 100 % 100;
        d = first % 100;
    } else if (digits == 4 && (r.peek() == '-' || r.peek() == '/' || r.peek() == '.')) {
        const char sep = r.peek();
        r.take(sep);
        y = first;
        if (!r.number(1, 2, m) || !r.take(sep) || !r.number(1, 2, d)) {
            return std::nullopt;
        }
    } else if (digits <= 2 && (r.peek() == '/' || r.peek() == '-' || r.peek() == '.')) {
        // mdy, the us_english date format.
        const char sep = r.peek();
        r.take(sep);
        m = first;
        int yearDigits = 0;
        if (!r.number(1, 2, d) || !r.take(sep) || !r.number(2, 4, y, &yearDigits)) {
            return std::nullopt;
        }
        if (yearDigits == 2) {
            y += y < 50 ? 2000 : 1900;
        }
    } else {
        return std::nullopt;
    }
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) {
        return std::nullopt;
    }
    out.hasDate = true;
    out.days = daysFromCivil(y, m, d);
    if (r.take('T') || r.take(' ')) {
        r.skipBlanks();
        if (!r.done()) {
            if (!readTime(r, out)) {
                return std::nullopt;
            }
        }
    }
    r.skipBlanks();
    // An offset ('+01:00') is accepted and ignored, as for the datetimeoffset forms.
    if ((r.peek() == '+' || r.peek() == '-') && text.size() - r.pos() == 6) {
        return out;
    }
    return r.done() ? std::optional(out) : std::nullopt;
}

void roundToMinute(std::int64_t &days, std::int64_t &ticks)
{
    constexpr std::int64_t minute = 60 * kTicksPerSecond;
    // Decided on the datetime value (1/300 s): 29.998 s is the last one that rounds down.
    const std::int64_t within = ticks % minute;
    ticks -= within;
    if (within >= 29999 * (kTicksPerSecond / 1000)) {
        ticks += minute;
    }
    if (ticks >= kTicksPerDay) {
        ticks -= kTicksPerDay;
        ++days;
    }
}

bool inLegacyRange(std::int64_t days, std::int64_t ticks, bool small)
{
    if (small) {
        roundToMinute(days, ticks);
        return days >= kDaysTo1900 && days <= daysFromCivil(2079, 6, 6);
    }
    // 23:59:59.999 rounds to the next day's 00:00:00.000, past 9999-12-31.
    const std::int64_t t300 = (ticks * 3 + 50000) / 100000;
    if (t300 >= 86400 * 300) {
        ++days;
    }
    return days >= daysFromCivil(1753, 1, 1) && days <= daysFromCivil(9999, 12, 31);
}

std::string formatDateTime(std::int64_t days, std::int64_t ticks, bool withDate, bool withTime,
                           int scale)
{
    std::int64_t units = 0;
    int digits = scale;
    if (withTime) {
        if (scale < 0) {
            // datetime keeps 1/300 s: round to the tick, then show milliseconds.
            const std::int64_t t300 = (ticks * 3 + 50000) / 100000;
            units = (t300 * 10 + 1) / 3; // milliseconds
            digits = 3;
        } else {
            static constexpr std::int64_t kDiv[8] = {10000000, 1000000, 100000, 10000,
                                                     1000,     100,     10,     1};
            units = (ticks + kDiv[scale] / 2) / kDiv[scale];
        }
        std::int64_t perDay = 86400;
        for (int k = 0; k < digits; ++k) {
            perDay *= 10;
        }
        if (units >= perDay) {
            units -= perDay;
            ++days;
        }
    }
    char buf[48];
    int len = 0;
    if (withDate) {
        int y = 0;
        int m = 0;
        int d = 0;
        civilFromDays(days, y, m, d);
        len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    }
    if (withTime) {
        std::int64_t pow = 1;
        for (int k = 0; k < digits; ++k) {
            pow *= 10;
        }
        const std::int64_t secs = units / pow;
        const std::int64_t frac = units % pow;
        len += std::snprintf(buf + len, sizeof buf - static_cast<std::size_t>(len),
                             "%s%02d:%02d:%02d", withDate ? " " : "", static_cast<int>(secs / 3600),
                             static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
        if (digits > 0) {
            len += std::snprintf(buf + len, sizeof buf - static_cast<std::size_t>(len), ".%0*lld",
                                 digits, static_cast<long long>(frac));
        }
    }
    return std::string(buf, static_cast<std::size_t>(len));
}

DateTimeParts now(bool utc)
{
    const auto tp = std::chrono::system_clock::now();
    const auto sinceEpoch = tp.time_since_epoch();
    const std::time_t secs = std::chrono::system_clock::to_time_t(tp);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count() % 1000000;
    std::tm tm{};
    if (utc) {
        gmtime_r(&secs, &tm);
    } else {
        localtime_r(&secs, &tm);
    }
    DateTimeParts p;
    p.hasDate = true;
    p.hasTime = true;
    p.days = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    p.ticks = ((static_cast<std::int64_t>(tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec) *
                  kTicksPerSecond +
              micros * 10;
    p.fractionDigits = 7;
    return p;
}

} // namespace tds::sql
