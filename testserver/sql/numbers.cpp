#include "sql/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tds::sql {

std::string trimmed(std::string_view s)
{
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

bool parseInteger(std::string_view text, std::int64_t &out)
{
    const std::string s = trimmed(text);
    if (s.empty()) {
        return false;
    }
    std::size_t k = 0;
    bool neg = false;
    if (s[k] == '+' || s[k] == '-') {
        neg = s[k] == '-';
        ++k;
    }
    if (k >= s.size()) {
        return false;
    }
    unsigned long long v = 0;
    for (; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') {
            return false;
        }
        const unsigned d = static_cast<unsigned>(s[k] - '0');
        if (v > (18446744073709551615ULL - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    if (neg) {
        if (v > 9223372036854775808ULL) {
            return false;
        }
        out = v == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(v);
    } else {
        if (v > 9223372036854775807ULL) {
            return false;
        }
        out = static_cast<std::int64_t>(v);
    }
    return true;
}

bool parseReal(std::string_view text, double &out)
{
    const std::string s = trimmed(text);
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(out);
}

std::string formatReal(double d)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

bool roundDecimal(std::string_view text, int precision, int scale, std::string &out)
{
    std::string s = trimmed(text);
    std::size_t k = 0;
    bool neg = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
        neg = s[k] == '-';
        ++k;
    }
    std::string digits;
    int exponent = 0;
    bool sawDigit = false;
    bool fraction = false;
    for (; k < s.size(); ++k) {
        const char c = s[k];
        if (c >= '0' && c <= '9') {
            sawDigit = true;
            digits.push_back(c);
            if (fraction) {
                --exponent;
            }
        } else if (c == '.' && !fraction) {
            fraction = true;
        } else {
            break;
        }
    }
    if (!sawDigit) {
        return false;
    }
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        ++k;
        std::int64_t e = 0;
        if (!parseInteger(std::string_view(s).substr(k), e) || e > 400 || e < -400) {
            return false;
        }
        exponent += static_cast<int>(e);
        k = s.size();
    }
    if (k != s.size()) {
        return false;
    }
    // value = digits * 10^exponent; want digits * 10^(exponent + scale) as an integer.
    const int shift = exponent + scale;
    if (shift >= 0) {
        digits.append(static_cast<std::size_t>(shift), '0');
    } else {
        const std::size_t drop = static_cast<std::size_t>(-shift);
        bool roundUp = false;
        if (drop > digits.size()) {
            digits = "0";
        } else {
            roundUp = drop > 0 && digits[digits.size() - drop] >= '5';
            digits.resize(digits.size() - drop);
            if (digits.empty()) {
                digits = "0";
            }
        }
        if (roundUp) {
            int pos = static_cast<int>(digits.size()) - 1;
            while (pos >= 0 && digits[static_cast<std::size_t>(pos)] == '9') {
                digits[static_cast<std::size_t>(pos)] = '0';
                --pos;
            }
            if (pos < 0) {
                digits.insert(digits.begin(), '1');
            } else {
                ++digits[static_cast<std::size_t>(pos)];
            }
        }
    }
    const std::size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    if (digits != "0" && static_cast<int>(digits.size()) > precision) {
        return false;
    }
    while (static_cast<int>(digits.size()) <= scale) {
        digits.insert(digits.begin(), '0');
    }
    out.clear();
    if (neg && digits.find_first_not_of('0') != std::string::npos) {
        out.push_back('-');
    }
    out += digits.substr(0, digits.size() - static_cast<std::size_t>(scale));
    if (scale > 0) {
        out.push_back('.');
        out += digits.substr(digits.size() - static_cast<std::size_t>(scale));
    }
    return true;
}

} // namespace tds::sql
