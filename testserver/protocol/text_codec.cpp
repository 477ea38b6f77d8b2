#include "protocol/text_codec.h"

#include <cstring>

namespace tds {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// CP1252 bytes 0x80..0x9F; 0 marks the five bytes Windows leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

/// Decodes one UTF-8 character starting at src[i] (not ASCII); advances i.
char32_t decodeMultiByte(const unsigned char *s, std::size_t n, std::size_t &i)
{
    const unsigned char c = s[i];
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (n - i <= static_cast<std::size_t>(extra)) {
        // Truncated sequence: swallow what there is.
        i = n;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char cc = s[i + static_cast<std::size_t>(k)];
        if ((cc & 0xC0) != 0x80) {
            i += static_cast<std::size_t>(k);
            return kReplacement;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kReplacement;
    }
    return cp;
}

void appendUtf8(char32_t cp, std::string &out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::size_t utf8ToUtf16Le(const char *src, std::size_t n, std::uint8_t *dst)
{
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    std::uint8_t *out = dst;
    std::size_t i = 0;
    while (i < n) {
        // Most text is ASCII: widen eight bytes at a time while it lasts.
        while (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ULL) != 0) {
                break;
            }
            for (int k = 0; k < 8; ++k) {
                out[2 * k] = s[i + static_cast<std::size_t>(k)];
                out[2 * k + 1] = 0;
            }
            out += 16;
            i += 8;
        }
        if (i >= n) {
            break;
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            out[0] = c;
            out[1] = 0;
            out += 2;
            ++i;
            continue;
        }
        char32_t cp = decodeMultiByte(s, n, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            const auto hi = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
            const auto lo = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
            out[0] = static_cast<std::uint8_t>(hi);
            out[1] = static_cast<std::uint8_t>(hi >> 8);
            out[2] = static_cast<std::uint8_t>(lo);
            out[3] = static_cast<std::uint8_t>(lo >> 8);
            out += 4;
        } else {
            out[0] = static_cast<std::uint8_t>(cp);
            out[1] = static_cast<std::uint8_t>(cp >> 8);
            out += 2;
        }
    }
    return static_cast<std::size_t>(out - dst) / 2;
}

void appendUtf16LeAsUtf8(const std::uint8_t *src, std::size_t units, std::string &out)
{
    out.reserve(out.size() + units);
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = static_cast<char32_t>(src[2 * k] | (src[2 * k + 1] << 8));
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 < units) {
                const char32_t lo = static_cast<char32_t>(src[2 * k + 2] | (src[2 * k + 3] << 8));
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    ++k;
                } else {
                    u = kReplacement;
                }
            } else {
                u = kReplacement;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            u = kReplacement;
        }
        appendUtf8(u, out);
    }
}

std::size_t utf8ToCp1252(const char *src, std::size_t n, std::uint8_t *dst)
{
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    std::size_t o = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            dst[o++] = c;
            ++i;
            continue;
        }
        const char32_t cp = decodeMultiByte(s, n, i);
        std::uint8_t b = '?';
        if (cp >= 0xA0 && cp <= 0xFF) {
            b = static_cast<std::uint8_t>(cp);
        } else {
            for (int k = 0; k < 32; ++k) {
                if (kCp1252High[k] != 0 && kCp1252High[k] == cp) {
                    b = static_cast<std::uint8_t>(0x80 + k);
                    break;
                }
            }
        }
        dst[o++] = b;
    }
    return o;
}

void appendCp1252AsUtf8(const std::uint8_t *src, std::size_t n, std::string &out)
{
    out.reserve(out.size() + n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t b = src[k];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b < 0xA0) {
            const char16_t m = kCp1252High[b - 0x80];
            appendUtf8(m != 0 ? m : b, out);
        } else {
            appendUtf8(b, out);
        }
    }
}

std::size_t utf16SafeCut(const std::uint8_t *src, std::size_t units)
{
    if (units == 0) {
        return 0;
    }
    const unsigned last = src[2 * (units - 1)] | (src[2 * (units - 1) + 1] << 8);
    return (last >= 0xD800 && last <= 0xDBFF) ? units - 1 : units;
}

} // namespace tds
