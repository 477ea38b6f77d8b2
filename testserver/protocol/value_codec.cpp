#include "protocol/value_codec.h"

#include <charconv>

namespace tds {

namespace {

struct Pow10Table
{
    UInt128 v[39];
    constexpr Pow10Table() : v()
    {
        v[0] = 1;
        for (int k = 1; k < 39; ++k) {
            v[k] = v[k - 1] * 10;
        }
    }
};
constexpr Pow10Table kPow10;

constexpr std::int64_t kTickDivisors[8] = {10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};

void trim(const char *&s, std::size_t &n)
{
    while (n > 0 && (*s == ' ' || *s == '\t')) {
        ++s;
        --n;
    }
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\0')) {
        --n;
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Reads exactly `count` digits at s[pos].
bool readDigits(const char *s, std::size_t n, std::size_t &pos, int count, int &value)
{
    if (n - pos < static_cast<std::size_t>(count)) {
        return false;
    }
    int v = 0;
    for (int k = 0; k < count; ++k) {
        const char c = s[pos + static_cast<std::size_t>(k)];
        if (!isDigit(c)) {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    value = v;
    return true;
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

/// hh:mm[:ss[.fffffff]] at s[pos]; leaves pos after it.
bool parseTimePart(const char *s, std::size_t n, std::size_t &pos, std::int64_t &ticks)
{
    int hh = 0;
    int mi = 0;
    int ss = 0;
    // A one-digit hour ('9:05') is accepted as SQL Server does.
    if (pos + 1 < n && s[pos + 1] == ':') {
        if (!readDigits(s, n, pos, 1, hh)) {
            return false;
        }
    } else if (!readDigits(s, n, pos, 2, hh)) {
        return false;
    }
    if (pos >= n || s[pos] != ':') {
        return false;
    }
    ++pos;
    if (!readDigits(s, n, pos, 2, mi)) {
        return false;
    }
    std::int64_t frac = 0;
    if (pos < n && s[pos] == ':') {
        ++pos;
        if (!readDigits(s, n, pos, 2, ss)) {
            return false;
        }
        if (pos < n && s[pos] == '.') {
            ++pos;
            int digits = 0;
            while (pos < n && isDigit(s[pos])) {
                if (digits < 7) {
                    frac = frac * 10 + (s[pos] - '0');
                    ++digits;
                }
                ++pos;
            }
            for (; digits < 7; ++digits) {
                frac *= 10;
            }
        }
    }
    if (hh > 23 || mi > 59 || ss > 59) {
        return false;
    }
    ticks = ((static_cast<std::int64_t>(hh) * 60 + mi) * 60 + ss) * 10000000LL + frac;
    return true;
}

/// A UTC marker or offset: 'Z', '+hh:mm', '-hh:mm', optionally after a blank; the offset
/// must lie within the +-14:00 that datetimeoffset allows.
bool parseZoneSuffix(const char *s, std::size_t n, std::size_t pos, int &minutes)
{
    if (pos < n && s[pos] == ' ') {
        ++pos;
    }
    if (n - pos == 1 && (s[pos] == 'Z' || s[pos] == 'z')) {
        minutes = 0;
        return true;
    }
    if (n - pos == 6 && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':' &&
        isDigit(s[pos + 1]) && isDigit(s[pos + 2]) && isDigit(s[pos + 4]) && isDigit(s[pos + 5])) {
        const int hh = (s[pos + 1] - '0') * 10 + (s[pos + 2] - '0');
        const int mi = (s[pos + 4] - '0') * 10 + (s[pos + 5] - '0');
        if (mi > 59 || hh * 60 + mi > 14 * 60) {
            return false;
        }
        minutes = (s[pos] == '-' ? -1 : 1) * (hh * 60 + mi);
        return true;
    }
    return false;
}

char *putTwo(char *p, int v)
{
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

UInt128 pow10u128(int k)
{
    return kPow10.v[k];
}

bool parseDateTimeText(const char *s, std::size_t n, DateTimeValue &out)
{
    trim(s, n);
    out = DateTimeValue{};
    std::size_t pos = 0;
    if (n >= 10 && s[4] == '-') {
        int y = 0;
        int m = 0;
        int d = 0;
        if (!readDigits(s, n, pos, 4, y) || s[pos++] != '-' || !readDigits(s, n, pos, 2, m) ||
            pos >= n || s[pos++] != '-' || !readDigits(s, n, pos, 2, d)) {
            return false;
        }
        if (y < 1 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) {
            return false;
        }
        out.hasDate = true;
        out.days = daysFromCivil(y, m, d);
        if (pos < n && (s[pos] == ' ' || s[pos] == 'T') && pos + 1 < n && isDigit(s[pos + 1])) {
            ++pos;
            if (!parseTimePart(s, n, pos, out.ticks)) {
                return false;
            }
            out.hasTime = true;
        }
    } else {
        if (!parseTimePart(s, n, pos, out.ticks)) {
            return false;
        }
        out.hasTime = true;
    }
    if (pos == n) {
        return true;
    }
    out.hasOffset = parseZoneSuffix(s, n, pos, out.offsetMinutes);
    return out.hasOffset;
}

std::int64_t ticksToScale(std::int64_t ticks, int scale)
{
    const std::int64_t div = kTickDivisors[scale];
    return div == 1 ? ticks : (ticks + div / 2) / div;
}

std::size_t formatDate(std::int64_t days, char *out)
{
    int y = 0;
    int m = 0;
    int d = 0;
    civilFromDays(days, y, m, d);
    char *p = out;
    p = putTwo(p, y / 100 % 100);
    p = putTwo(p, y % 100);
    *p++ = '-';
    p = putTwo(p, m);
    *p++ = '-';
    p = putTwo(p, d);
    return static_cast<std::size_t>(p - out);
}

std::size_t formatTime(std::int64_t ticks, int scale, char *out)
{
    const std::int64_t secs = ticks / 10000000;
    std::int64_t frac = ticks % 10000000;
    char *p = out;
    p = putTwo(p, static_cast<int>(secs / 3600 % 24));
    *p++ = ':';
    p = putTwo(p, static_cast<int>(secs / 60 % 60));
    *p++ = ':';
    p = putTwo(p, static_cast<int>(secs % 60));
    if (scale > 0) {
        *p++ = '.';
        frac /= kTickDivisors[scale];
        for (int k = scale - 1; k >= 0; --k) {
            p[k] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        p += scale;
    }
    return static_cast<std::size_t>(p - out);
}

bool parseDecimal(const char *s, std::size_t n, int scale, int precision, ScaledDecimal &out)
{
    trim(s, n);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < n && (s[pos] == '-' || s[pos] == '+')) {
        negative = s[pos] == '-';
        ++pos;
    }
    constexpr int kMaxDigits = 96;
    char digits[kMaxDigits];
    int nd = 0;
    int fracCount = 0;
    bool sawDigit = false;
    bool inFraction = false;
    for (; pos < n; ++pos) {
        const char c = s[pos];
        if (isDigit(c)) {
            sawDigit = true;
            if (inFraction) {
                ++fracCount;
            }
            if (nd == 0 && c == '0') {
                continue; // leading zeros carry no value
            }
            if (nd == kMaxDigits) {
                return false;
            }
            digits[nd++] = c;
        } else if (c == '.' && !inFraction) {
            inFraction = true;
        } else {
            break;
        }
    }
    if (!sawDigit) {
        return false;
    }
    int exponent = 0;
    if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        bool expNegative = false;
        if (pos < n && (s[pos] == '-' || s[pos] == '+')) {
            expNegative = s[pos] == '-';
            ++pos;
        }
        if (pos >= n || !isDigit(s[pos])) {
            return false;
        }
        for (; pos < n && isDigit(s[pos]); ++pos) {
            if (exponent < 1000) {
                exponent = exponent * 10 + (s[pos] - '0');
            }
        }
        if (expNegative) {
            exponent = -exponent;
        }
    }
    if (pos != n) {
        return false;
    }
    // value = digits * 10^(exponent - fracCount); we want it * 10^scale.
    const int shift = exponent - fracCount + scale;
    const UInt128 limit = kPow10.v[precision];
    UInt128 mag = 0;
    int keep = nd;
    int roundDigit = 0;
    if (shift < 0) {
        keep = nd + shift;
        if (keep >= 0 && keep < nd) {
            roundDigit = digits[keep] - '0';
        }
        if (keep < 0) {
            keep = 0;
        }
    }
    for (int k = 0; k < keep; ++k) {
        if (mag >= limit) {
            return false;
        }
        mag = mag * 10 + static_cast<unsigned>(digits[k] - '0');
    }
    if (shift > 0 && mag != 0) {
        for (int k = 0; k < shift; ++k) {
            if (mag >= limit) {
                return false;
            }
            mag *= 10;
        }
    }
    if (roundDigit >= 5) {
        ++mag;
    }
    if (mag >= limit) {
        return false;
    }
    out.negative = negative && mag != 0;
    out.magnitude = mag;
    return true;
}

std::string formatDecimal(bool negative, UInt128 magnitude, int scale)
{
    char buf[48];
    int len = 0;
    do {
        buf[len++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    while (len <= scale) {
        buf[len++] = '0';
    }
    std::string s;
    s.reserve(static_cast<std::size_t>(len) + 2);
    if (negative) {
        s.push_back('-');
    }
    for (int k = len - 1; k >= 0; --k) {
        s.push_back(buf[k]);
        if (k == scale && scale > 0) {
            s.push_back('.');
        }
    }
    return s;
}

bool parseGuidText(const char *s, std::size_t n, std::uint8_t out[16])
{
    trim(s, n);
    if (n >= 2 && s[0] == '{' && s[n - 1] == '}') {
        ++s;
        n -= 2;
    }
    std::uint8_t text[16];
    int nibbles = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char c = s[k];
        if (c == '-') {
            // Only at the usual places: after 8, 12, 16 and 20 hex digits.
            if (nibbles != 8 && nibbles != 12 && nibbles != 16 && nibbles != 20) {
                return false;
            }
            continue;
        }
        const int h = hexValue(c);
        if (h < 0 || nibbles == 32) {
            return false;
        }
        if (nibbles % 2 == 0) {
            text[nibbles / 2] = static_cast<std::uint8_t>(h << 4);
        } else {
            text[nibbles / 2] = static_cast<std::uint8_t>(text[nibbles / 2] | h);
        }
        ++nibbles;
    }
    if (nibbles != 32) {
        return false;
    }
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k = 0; k < 16; ++k) {
        out[k] = text[kOrder[k]];
    }
    return true;
}

std::string formatGuid(const std::uint8_t wire[16])
{
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) {
            s.push_back('-');
        }
        const std::uint8_t b = wire[kOrder[k]];
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0xF]);
    }
    return s;
}

namespace {

/// from_chars over the whole text, with blanks around it and a leading '+' allowed.
template <typename Number> bool parseNumber(const char *s, std::size_t n, Number &out)
{
    trim(s, n);
    if (n > 0 && s[0] == '+') {
        ++s;
        --n;
    }
    if (n == 0) {
        return false;
    }
    const auto r = std::from_chars(s, s + n, out);
    return r.ec == std::errc() && r.ptr == s + n;
}

} // namespace

bool parseInt64(const char *s, std::size_t n, std::int64_t &out)
{
    return parseNumber(s, n, out);
}

bool parseDouble(const char *s, std::size_t n, double &out)
{
    return parseNumber(s, n, out);
}

} // namespace tds
