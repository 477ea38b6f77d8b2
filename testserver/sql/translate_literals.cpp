// The literal helpers and word tests the statement families share.

#include "sql/translator_internal.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cstdlib>

namespace tds::sql::detail {

/// A numeric literal SQLite would round: a decimal (or a whole number beyond 64 bits) with
/// more than the 15 significant digits a double keeps. It goes to SQLite as text, which
/// decimal and money columns store and compare exactly (kDecimalCollation) and which the
/// result encoder sends as the literal's decimal(p,s).
bool exactLiteral(const std::string &text)
{
    if (text.find_first_of("eExX") != std::string::npos) {
        return false; // a float, or a binary literal
    }
    const bool hasPoint = text.find('.') != std::string::npos;
    const std::size_t first = text.find_first_not_of("0.");
    if (first == std::string::npos) {
        return false;
    }
    std::size_t significant = 0;
    for (std::size_t k = first; k < text.size(); ++k) {
        significant += text[k] >= '0' && text[k] <= '9' ? 1 : 0;
    }
    if (hasPoint) {
        return significant > 15;
    }
    // Whole numbers up to 9223372036854775807 stay SQLite integers.
    return significant > 19 || (significant == 19 && text.substr(first) > "9223372036854775807");
}

// Keywords after which an expression starts: a word there is a value, not a type.
bool startsExpression(const Token &t)
{
    for (std::string_view k :
         {"SELECT", "WHERE",    "WHEN",   "THEN", "ELSE",    "AND",    "OR",    "NOT",    "RETURN",
          "PRINT",  "ON",       "HAVING", "BY",   "LIKE",    "IN",     "IS",    "VALUES", "SET",
          "TOP",    "DISTINCT", "ALL",    "CASE", "BETWEEN", "EXISTS", "ESCAPE"}) {
        if (t.is(k)) {
            return true;
        }
    }
    return false;
}

std::optional<ColumnInfo> globalVariableType(std::string_view name)
{
    const std::string n = toLower(name);
    ColumnInfo c;
    auto nvarchar = [&](int len) {
        c.type = SqlType::NVarChar;
        c.maxLength = len;
        return c;
    };
    if (n == "@@version") {
        return nvarchar(300);
    }
    if (n == "@@servername" || n == "@@servicename" || n == "@@language") {
        return nvarchar(128);
    }
    if (n == "@@spid" || n == "@@langid") {
        c.type = SqlType::SmallInt;
        return c;
    }
    if (n == "@@identity") {
        c.type = SqlType::Decimal;
        c.precision = 38;
        return c;
    }
    if (n == "@@max_precision" || n == "@@datefirst") {
        c.type = SqlType::TinyInt;
        return c;
    }
    c.type = SqlType::Int;
    return c;
}

/// Length of UTF-8 text in UTF-16 code units, as SQL Server counts nvarchar.
int utf16Length(std::string_view s)
{
    int n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            n += c >= 0xF0 ? 2 : 1;
        }
    }
    return n;
}

std::optional<ColumnInfo> literalNumberType(const std::string &text)
{
    ColumnInfo c;
    if (text.find_first_of("eE") != std::string::npos) {
        c.type = SqlType::Float;
        return c;
    }
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) {
        // SQL Server types integer literals beyond int as numeric(p,0).
        if (text.size() <= 10 && std::strtoll(text.c_str(), nullptr, 10) <= 2147483647LL) {
            c.type = SqlType::Int;
        } else if (text.size() <= 18 || (text.size() == 19 && text <= "9223372036854775807")) {
            c.type = SqlType::BigInt;
        } else {
            c.type = SqlType::Decimal;
            c.precision = std::min<int>(38, static_cast<int>(text.size()));
        }
        return c;
    }
    std::string intPart = text.substr(0, dot);
    while (!intPart.empty() && intPart.front() == '0') {
        intPart.erase(intPart.begin());
    }
    const int scale = static_cast<int>(text.size() - dot - 1);
    c.type = SqlType::Decimal;
    c.scale = scale;
    c.precision = std::clamp(static_cast<int>(intPart.size()) + scale, std::max(1, scale), 38);
    return c;
}

} // namespace tds::sql::detail
