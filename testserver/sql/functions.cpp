#include "sql/functions.h"

#include "sql/database_files.h"
#include "sql/date_time.h"
#include "sql/exact_arith.h"
#include "sql/exact_sum.h"
#include "sql/numbers.h"
#include "sql/tokenizer.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <string_view>
#include <vector>

namespace tds::sql {

namespace {

SessionState *stateOf(sqlite3_context *ctx)
{
    return static_cast<SessionState *>(sqlite3_user_data(ctx));
}

std::string_view textOf(sqlite3_value *v)
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void resultText(sqlite3_context *ctx, const std::string &s)
{
    sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

/// number: "8115", or "8115/2" with SQL Server's state.
void resultError(sqlite3_context *ctx, const std::string &number, const std::string &text)
{
    const std::string msg = std::string(kErrorPrefix) + number + ":" + text;
    sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
}

void resultError(sqlite3_context *ctx, int number, const std::string &text)
{
    resultError(ctx, std::to_string(number), text);
}

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

/// Byte offsets of each character start, plus the end.
std::vector<std::size_t> charOffsets(std::string_view s)
{
    std::vector<std::size_t> o;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (!isContinuation(static_cast<unsigned char>(s[k]))) {
            o.push_back(k);
        }
    }
    o.push_back(s.size());
    return o;
}

std::size_t charCount(std::string_view s)
{
    std::size_t n = 0;
    for (unsigned char c : s) {
        n += isContinuation(c) ? 0 : 1;
    }
    return n;
}

/// Integer targets by name; any other type, bit among them, is reported as int.
const char *typeWord(SqlType t)
{
    switch (t) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt:
    case SqlType::Money:
        return baseTypeName(t);
    case SqlType::Decimal:
        return "numeric";
    default:
        return "int";
    }
}

bool isCharType(SqlType t)
{
    return t == SqlType::Char || t == SqlType::VarChar || t == SqlType::NChar ||
           t == SqlType::NVarChar;
}

/// CONVERT(varchar, date, style) for the common styles.
std::string styledDate(const DateTimeParts &p, int style)
{
    int y = 0;
    int m = 0;
    int d = 0;
    civilFromDays(p.days, y, m, d);
    // The fraction as stored (7 digits for datetime2(7)), never rounded up: a value at
    // 23:59:59.9999999 must not print as the next day.
    const std::string full =
        formatDateTime(p.days, p.ticks, true, true, std::max(3, p.fractionDigits));
    const std::string time = full.substr(11);
    char buf[64];
    switch (style) {
    case 1:
    case 101:
        std::snprintf(buf, sizeof buf, style == 1 ? "%02d/%02d/%02d" : "%02d/%02d/%04d", m, d,
                      style == 1 ? y % 100 : y);
        return buf;
    case 3:
    case 103:
        std::snprintf(buf, sizeof buf, style == 3 ? "%02d/%02d/%02d" : "%02d/%02d/%04d", d, m,
                      style == 3 ? y % 100 : y);
        return buf;
    case 4:
    case 104:
        std::snprintf(buf, sizeof buf, style == 4 ? "%02d.%02d.%02d" : "%02d.%02d.%04d", d, m,
                      style == 4 ? y % 100 : y);
        return buf;
    case 8:
    case 108:
        return time.substr(0, 8);
    case 112:
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
        return buf;
    case 23:
        return full.substr(0, 10);
    case 20:
    case 120:
        return full.substr(0, 19);
    case 21:
    case 121:
        return full;
    case 126:
    case 127: {
        std::string iso = full;
        iso[10] = 'T';
        return iso;
    }
    default:
        return full;
    }
}

} // namespace

std::string serverVersionText()
{
    return std::string("Microsoft SQL Server compatible TDS test server over SQLite ") +
           sqlite3_libversion();
}

namespace {

/// The value a CAST starts from, as each target type's helper reads it.
struct CastSource
{
    sqlite3_value *v = nullptr;
    int type = SQLITE_NULL;
    std::string_view text;              // SQLITE_TEXT only
    const char *sourceName = "numeric"; // as SQL Server names the source in messages
    bool typeGiven = true;              // "varchar(10)", not a bare "varchar" (30)
    int style = 0;                      // CONVERT's style
};

/// The states SQL Server gives its conversion errors: 8114 state 5, 8115 state 2 (8 from
/// numeric to numeric), 8169 and 529 state 2, the others state 1.
int castErrorState(int number)
{
    switch (number) {
    case 8114:
        return 5;
    case 8115:
    case 8169:
    case 529:
        return 2;
    default:
        return 1;
    }
}

CastResult castFailure(int number, std::string text)
{
    CastResult r;
    r.errorNumber = number;
    r.errorState = castErrorState(number);
    r.errorText = std::move(text);
    return r;
}

/// CAST to tinyint, smallint, int, bigint and bit.
CastResult castToInteger(const CastSource &src, const ColumnInfo &target)
{
    sqlite3_value *v = src.v;
    const int type = src.type;
    const std::string_view text = src.text;
    CastResult r;
    std::int64_t i = 0;
    if (type == SQLITE_INTEGER) {
        i = sqlite3_value_int64(v);
    } else if (type == SQLITE_FLOAT) {
        const double d = sqlite3_value_double(v);
        if (!(d > -9.3e18 && d < 9.3e18)) {
            return castFailure(8115, std::string("Arithmetic overflow error converting "
                                                 "expression to data type ") +
                                         typeWord(target.type) + ".");
        }
        i = static_cast<std::int64_t>(d);
    } else if (type == SQLITE_TEXT) {
        const std::string t = toLower(trimmed(text));
        if (target.type == SqlType::Bit && (t == "true" || t == "false")) {
            i = t == "true" ? 1 : 0;
        } else if (!parseInteger(text, i)) {
            double d = 0;
            if (target.type == SqlType::Bit && parseReal(text, d)) {
                i = d != 0 ? 1 : 0;
            } else {
                return castFailure(
                    245, "Conversion failed when converting the varchar value '" +
                             std::string(text) + "' to data type " +
                             (target.type == SqlType::Bit ? "bit" : typeWord(target.type)) + ".");
            }
        }
    } else {
        return castFailure(529, "Explicit conversion from data type varbinary to " +
                                    std::string(typeWord(target.type)) + " is not allowed.");
    }
    if (target.type == SqlType::Bit) {
        r.kind = CastResult::Integer;
        r.i = i != 0 ? 1 : 0;
        return r;
    }
    const bool fits = target.type == SqlType::TinyInt    ? (i >= 0 && i <= 255)
                      : target.type == SqlType::SmallInt ? (i >= -32768 && i <= 32767)
                      : target.type == SqlType::Int      ? (i >= -2147483648LL && i <= 2147483647LL)
                                                         : true;
    if (!fits) {
        return castFailure(8115, std::string("Arithmetic overflow error converting expression to "
                                             "data type ") +
                                     typeWord(target.type) + ".");
    }
    r.kind = CastResult::Integer;
    r.i = i;
    return r;
}

/// CAST to real and float.
CastResult castToReal(const CastSource &src, const ColumnInfo &target)
{
    sqlite3_value *v = src.v;
    const int type = src.type;
    const std::string_view text = src.text;
    const char *sourceName = src.sourceName;
    CastResult r;
    double d = 0;
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        d = sqlite3_value_double(v);
    } else if (type != SQLITE_TEXT || !parseReal(text, d)) {
        return castFailure(8114,
                           std::string("Error converting data type ") + sourceName + " to float.");
    }
    if (target.type == SqlType::Real) {
        d = static_cast<double>(static_cast<float>(d));
    }
    r.kind = CastResult::Real;
    r.d = d;
    return r;
}

/// CAST to decimal, numeric and money: exact text rounded to the scale.
CastResult castToDecimal(const CastSource &src, const ColumnInfo &target)
{
    sqlite3_value *v = src.v;
    const int type = src.type;
    const std::string_view text = src.text;
    const char *sourceName = src.sourceName;
    CastResult r;
    std::string source;
    if (type == SQLITE_INTEGER) {
        source = std::to_string(sqlite3_value_int64(v));
    } else if (type == SQLITE_FLOAT) {
        source = formatReal(sqlite3_value_double(v));
    } else if (type == SQLITE_TEXT) {
        source = std::string(text);
    } else {
        return castFailure(8114, "Error converting data type varbinary to numeric.");
    }
    std::string exact;
    if (!roundDecimal(source, target.precision, target.scale, exact)) {
        double probe = 0;
        if (type == SQLITE_TEXT && !parseReal(text, probe)) {
            return castFailure(8114, "Error converting data type varchar to numeric.");
        }
        CastResult overflow =
            castFailure(8115, std::string("Arithmetic overflow error converting ") + sourceName +
                                  " to data type numeric.");
        overflow.errorState = std::string_view(sourceName) == "numeric" ? 8 : 2;
        return overflow;
    }
    // Numbers that a double holds exactly enough stay numbers, so that comparisons and
    // arithmetic keep working; longer ones stay exact text.
    std::size_t significant = 0;
    for (char c : exact) {
        significant += (c >= '0' && c <= '9') ? 1 : 0;
    }
    if (target.scale == 0 && significant <= 18) {
        r.kind = CastResult::Integer;
        r.i = std::strtoll(exact.c_str(), nullptr, 10);
    } else if (significant <= 15) {
        r.kind = CastResult::Real;
        r.d = std::strtod(exact.c_str(), nullptr);
    } else {
        r.kind = CastResult::Text;
        r.s = exact;
    }
    return r;
}

/// CAST to datetime, datetime2, date and time: the canonical text of each.
CastResult castToDateTime(const CastSource &src, const ColumnInfo &target)
{
    sqlite3_value *v = src.v;
    const int type = src.type;
    const std::string_view text = src.text;
    CastResult r;
    DateTimeParts p;
    const bool legacy = target.type == SqlType::DateTime;
    const bool small = target.variant == TypeVariant::SmallDateTime;
    if (type == SQLITE_TEXT) {
        auto parsed = parseDateTime(text);
        if (!parsed ||
            parsed->writtenFractionDigits > (legacy ? kLegacyFractionDigits : kFractionDigits)) {
            return castFailure(241, "Conversion failed when converting date and/or time from "
                                    "character string.");
        }
        p = *parsed;
    } else if ((type == SQLITE_INTEGER || type == SQLITE_FLOAT) &&
               target.type == SqlType::DateTime) {
        // Numbers count days since 1900-01-01 for datetime.
        const double days = sqlite3_value_double(v);
        const double whole = std::floor(days);
        p.hasDate = true;
        p.hasTime = true;
        p.days = kDaysTo1900 + static_cast<std::int64_t>(whole);
        p.ticks = static_cast<std::int64_t>(std::llround((days - whole) * kTicksPerDay));
    } else {
        return castFailure(529, "Explicit conversion to a date or time type from this value is "
                                "not allowed.");
    }
    if (!p.hasDate) {
        p.days = kDaysTo1900;
    }
    if (legacy && !inLegacyRange(p.days, p.ticks, small) && type != SQLITE_TEXT) {
        return castFailure(8115, std::string("Arithmetic overflow error converting expression "
                                             "to data type ") +
                                     (small ? "smalldatetime." : "datetime."));
    }
    if (legacy && !inLegacyRange(p.days, p.ticks, small)) {
        CastResult range =
            castFailure(242, std::string("The conversion of a varchar data type to a ") +
                                 (small ? "smalldatetime" : "datetime") +
                                 " data type resulted in an out-of-range value.");
        range.errorState = 3;
        return range;
    }
    if (small) {
        // The value itself is rounded, not only its form on the wire: it compares, converts
        // and computes as the minute it became.
        roundToMinute(p.days, p.ticks);
    }
    r.kind = CastResult::Text;
    switch (target.type) {
    case SqlType::DateTime:
        r.s = formatDateTime(p.days, p.ticks, true, true, -1);
        break;
    case SqlType::DateTime2:
        r.s = formatDateTime(p.days, p.ticks, true, true, target.scale);
        break;
    case SqlType::Date:
        r.s = formatDateTime(p.days, 0, true, false, 0);
        break;
    default:
        r.s = formatDateTime(0, p.ticks, false, true, target.scale);
        break;
    }
    return r;
}

/// CAST to uniqueidentifier: the 36-character text, upper case.
CastResult castToGuid(const CastSource &src)
{
    const int type = src.type;
    const std::string_view text = src.text;
    CastResult r;
    if (type != SQLITE_TEXT) {
        return castFailure(529, "Explicit conversion to uniqueidentifier is not allowed.");
    }
    std::string s = trimmed(text);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    }
    bool ok = s.size() == 36;
    for (std::size_t k = 0; ok && k < s.size(); ++k) {
        const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        ok = dash ? s[k] == '-' : std::isxdigit(static_cast<unsigned char>(s[k])) != 0;
    }
    if (!ok) {
        return castFailure(8169, "Conversion failed when converting from a character string to "
                                 "uniqueidentifier.");
    }
    r.kind = CastResult::Text;
    r.s = toUpper(s);
    return r;
}

/// CAST to char, varchar, nchar and nvarchar, cut or padded to the length.
CastResult castToText(const CastSource &src, const ColumnInfo &target)
{
    sqlite3_value *v = src.v;
    const int type = src.type;
    const std::string_view text = src.text;
    const bool typeGiven = src.typeGiven;
    const int style = src.style;
    CastResult r;
    std::string s;
    if (type == SQLITE_INTEGER) {
        s = std::to_string(sqlite3_value_int64(v));
    } else if (type == SQLITE_FLOAT) {
        s = formatReal(sqlite3_value_double(v));
    } else if (type == SQLITE_BLOB) {
        s.assign(static_cast<const char *>(sqlite3_value_blob(v)),
                 static_cast<std::size_t>(sqlite3_value_bytes(v)));
    } else {
        s = std::string(text);
        if (style != 0) {
            if (auto p = parseDateTime(s); p && p->hasDate) {
                s = styledDate(*p, style);
            }
        }
    }
    int limit = target.maxLength;
    if (!typeGiven) {
        limit = 30; // CAST(x AS varchar) is varchar(30)
    }
    if (limit > 0) {
        const auto offs = charOffsets(s);
        if (offs.size() - 1 > static_cast<std::size_t>(limit)) {
            s.resize(offs[static_cast<std::size_t>(limit)]);
        }
        if ((target.type == SqlType::Char || target.type == SqlType::NChar) && typeGiven) {
            const std::size_t have = charCount(s);
            if (have < static_cast<std::size_t>(limit)) {
                s.append(static_cast<std::size_t>(limit) - have, ' ');
            }
        }
    }
    r.kind = CastResult::Text;
    r.s = std::move(s);
    return r;
}

/// CAST to binary and varbinary, cut or padded to the length.
CastResult castToBinary(const CastSource &src, const ColumnInfo &target)
{
    sqlite3_value *v = src.v;
    const int type = src.type;
    const std::string_view text = src.text;
    const bool typeGiven = src.typeGiven;
    CastResult r;
    std::string bytes;
    if (type == SQLITE_INTEGER) {
        const std::int64_t i = sqlite3_value_int64(v);
        const int width = (i >= INT32_MIN && i <= INT32_MAX) ? 4 : 8;
        for (int k = width - 1; k >= 0; --k) {
            bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(i) >> (8 * k)) & 0xFF));
        }
    } else if (type == SQLITE_BLOB) {
        bytes.assign(static_cast<const char *>(sqlite3_value_blob(v)),
                     static_cast<std::size_t>(sqlite3_value_bytes(v)));
    } else if (type == SQLITE_TEXT) {
        bytes = std::string(text);
    } else {
        return castFailure(529, "Explicit conversion from data type float to varbinary is not "
                                "allowed.");
    }
    int limit = typeGiven ? target.maxLength : 30;
    if (limit > 0 && bytes.size() > static_cast<std::size_t>(limit)) {
        bytes.resize(static_cast<std::size_t>(limit));
    }
    if (target.type == SqlType::Binary && limit > 0 &&
        bytes.size() < static_cast<std::size_t>(limit)) {
        bytes.append(static_cast<std::size_t>(limit) - bytes.size(), '\0');
    }
    r.kind = CastResult::Blob;
    r.s = std::move(bytes);
    return r;
}

} // namespace

/// A money value as CONVERT to text writes it in `style`:
/// https://learn.microsoft.com/en-us/sql/t-sql/functions/cast-and-convert-transact-sql#money-and-smallmoney-styles
std::optional<std::string> moneyText(sqlite3_value *v, int style)
{
    std::string source;
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        source = std::to_string(sqlite3_value_int64(v));
        break;
    case SQLITE_FLOAT:
        source = formatReal(sqlite3_value_double(v));
        break;
    case SQLITE_TEXT:
        source = std::string(textOf(v));
        break;
    default:
        return std::nullopt;
    }
    std::string out;
    if (!roundDecimal(source, 38, style == 2 || style == 126 ? 4 : 2, out)) {
        return std::nullopt;
    }
    if (style == 1) {
        const std::size_t start = out[0] == '-' ? 1 : 0;
        const std::size_t point = out.find('.');
        for (std::size_t k = point; k > start + 3; k -= 3) {
            out.insert(k - 3, ",");
        }
    }
    return out;
}

CastResult castValue(sqlite3_value *v, const ColumnInfo &target, bool typeGiven, int style,
                     bool numberSource, bool moneySource)
{
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) {
        return {};
    }
    CastSource src;
    src.v = v;
    src.type = type;
    src.text = type == SQLITE_TEXT ? textOf(v) : std::string_view();
    src.sourceName = type == SQLITE_TEXT && !numberSource ? "varchar" : "numeric";
    std::string whole;
    if (numberSource && type == SQLITE_TEXT &&
        (target.type == SqlType::TinyInt || target.type == SqlType::SmallInt ||
         target.type == SqlType::Int || target.type == SqlType::BigInt)) {
        // A number to an integer type: its fraction is cut off.
        whole = std::string(trimmed(src.text));
        const std::size_t dot = whole.find('.');
        if (dot != std::string::npos) {
            whole.resize(dot);
        }
        if (whole.empty() || whole == "-" || whole == "+") {
            whole = "0";
        }
        src.text = whole;
    }
    src.typeGiven = typeGiven;
    src.style = style;
    std::string money;
    if (moneySource && (target.type == SqlType::Char || target.type == SqlType::VarChar ||
                        target.type == SqlType::NChar || target.type == SqlType::NVarChar)) {
        if (auto t = moneyText(v, style)) {
            money = std::move(*t);
            src.type = SQLITE_TEXT;
            src.text = money;
            src.style = 0;
        }
    }
    switch (target.type) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt:
    case SqlType::Bit:
        return castToInteger(src, target);
    case SqlType::Real:
    case SqlType::Float:
        return castToReal(src, target);
    case SqlType::Decimal:
    case SqlType::Money:
        return castToDecimal(src, target);
    case SqlType::DateTime:
    case SqlType::DateTime2:
    case SqlType::Date:
    case SqlType::Time:
        return castToDateTime(src, target);
    case SqlType::UniqueIdentifier:
        return castToGuid(src);
    case SqlType::Char:
    case SqlType::VarChar:
    case SqlType::NChar:
    case SqlType::NVarChar:
        return castToText(src, target);
    case SqlType::Binary:
    case SqlType::VarBinary:
        return castToBinary(src, target);
    }
    return {};
}

namespace {

/// The value inside a sql_variant made by tds_variant, as an SQLite value of its own; null
/// for any other value.
std::unique_ptr<sqlite3_value, void (*)(sqlite3_value *)> variantInner(sqlite3_context *ctx,
                                                                       sqlite3_value *v)
{
    std::unique_ptr<sqlite3_value, void (*)(sqlite3_value *)> none(nullptr, sqlite3_value_free);
    if (sqlite3_value_type(v) != SQLITE_BLOB) {
        return none;
    }
    Cell c;
    c.kind = Cell::Blob;
    c.p = static_cast<const char *>(sqlite3_value_blob(v));
    c.n = static_cast<std::size_t>(sqlite3_value_bytes(v));
    ColumnInfo base;
    Cell inner;
    if (!decodeVariantCell(c, base, inner)) {
        return none;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(sqlite3_context_db_handle(ctx), "select ?1", -1, &st, nullptr) !=
        SQLITE_OK) {
        return none;
    }
    switch (inner.kind) {
    case Cell::Integer:
        sqlite3_bind_int64(st, 1, inner.i);
        break;
    case Cell::Real:
        sqlite3_bind_double(st, 1, inner.d);
        break;
    case Cell::Blob:
        sqlite3_bind_blob(st, 1, inner.p, static_cast<int>(inner.n), SQLITE_TRANSIENT);
        break;
    default:
        sqlite3_bind_text(st, 1, inner.p, static_cast<int>(inner.n), SQLITE_TRANSIENT);
        break;
    }
    std::unique_ptr<sqlite3_value, void (*)(sqlite3_value *)> value(nullptr, sqlite3_value_free);
    if (sqlite3_step(st) == SQLITE_ROW) {
        value.reset(sqlite3_value_dup(sqlite3_column_value(st, 0)));
    }
    sqlite3_finalize(st);
    return value;
}

void applyCast(sqlite3_context *ctx, int argc, sqlite3_value **argv, bool tryMode,
               bool numberSource = false, bool moneySource = false)
{
    const std::string typeText(textOf(argv[1]));
    const auto target = parseTypeName(typeText);
    if (!target) {
        resultError(ctx, 243, "Type " + typeText + " is not a defined system type.");
        return;
    }
    if (target->variant == TypeVariant::SqlVariant) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    // CONVERT(nvarchar(128), SERVERPROPERTY(...)) converts the value, not its wrapping.
    const auto inner = variantInner(ctx, argv[0]);
    const int style = argc > 2 ? sqlite3_value_int(argv[2]) : 0;
    const CastResult r =
        castValue(inner ? inner.get() : argv[0], *target, typeText.find('(') != std::string::npos,
                  style, numberSource, moneySource);
    if (r.errorNumber != 0) {
        if (tryMode) {
            sqlite3_result_null(ctx);
        } else {
            resultError(ctx, std::to_string(r.errorNumber) + "/" + std::to_string(r.errorState),
                        r.errorText);
        }
        return;
    }
    switch (r.kind) {
    case CastResult::Null:
        sqlite3_result_null(ctx);
        break;
    case CastResult::Integer:
        sqlite3_result_int64(ctx, r.i);
        break;
    case CastResult::Real:
        sqlite3_result_double(ctx, r.d);
        break;
    case CastResult::Text:
        resultText(ctx, r.s);
        break;
    case CastResult::Blob:
        sqlite3_result_blob(ctx, r.s.data(), static_cast<int>(r.s.size()), SQLITE_TRANSIENT);
        break;
    }
}

/// tds_divisor(x): x, unless it is zero, which SQL Server refuses as a divisor.
void fnDivisor(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_value *v = argv[0];
    const int type = sqlite3_value_type(v);
    const bool zero = (type == SQLITE_INTEGER && sqlite3_value_int64(v) == 0) ||
                      (type == SQLITE_FLOAT && sqlite3_value_double(v) == 0.0);
    if (!zero) {
        sqlite3_result_value(ctx, v);
    } else if (stateOf(ctx)->ansiWarnings || stateOf(ctx)->arithAbort) {
        resultError(ctx, 8134, "Divide by zero error encountered.");
    } else {
        sqlite3_result_null(ctx);
    }
}

void resultVariant(sqlite3_context *ctx, std::string_view baseSpec, const Cell &value)
{
    const std::string blob = encodeVariantCell(baseSpec, value);
    sqlite3_result_blob(ctx, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

/// tds_variant(x, base): CAST(x AS sql_variant), x kept with the base type the statement
/// gave it (see encodeVariantCell).
void fnVariant(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_value *v = argv[0];
    Cell c;
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
        sqlite3_result_null(ctx);
        return;
    case SQLITE_INTEGER:
        c.kind = Cell::Integer;
        c.i = sqlite3_value_int64(v);
        break;
    case SQLITE_FLOAT:
        c.kind = Cell::Real;
        c.d = sqlite3_value_double(v);
        break;
    case SQLITE_BLOB:
        c.kind = Cell::Blob;
        c.p = static_cast<const char *>(sqlite3_value_blob(v));
        c.n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        break;
    default: {
        const std::string_view text = textOf(v);
        c.kind = Cell::Text;
        c.p = text.data();
        c.n = text.size();
        break;
    }
    }
    ColumnInfo inner;
    Cell innerValue;
    if (decodeVariantCell(c, inner, innerValue)) {
        // Already a sql_variant: it keeps its base type.
        sqlite3_result_value(ctx, v);
        return;
    }
    resultVariant(ctx, textOf(argv[1]), c);
}

void fnCast(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    applyCast(ctx, argc, argv, false);
}

void fnTryCast(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    applyCast(ctx, argc, argv, true);
}

/// tds_num(x): a decimal or money column's exact text as an SQLite number, so that it
/// compares and sorts with numbers; beyond the 15 digits a double keeps it stays text.
void fnNum(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_value *v = argv[0];
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, v);
        return;
    }
    const std::string_view text = textOf(v);
    const auto x = parseDecimalText(text);
    if (!x || x->digits.size() > 15) {
        sqlite3_result_value(ctx, v);
        return;
    }
    std::int64_t i = 0;
    if (x->point >= static_cast<int>(x->digits.size()) && x->point <= 15) {
        std::string whole = x->digits;
        whole.append(static_cast<std::size_t>(x->point) - x->digits.size(), '0');
        if (parseInteger((x->negative ? "-" : "") + whole, i)) {
            sqlite3_result_int64(ctx, i);
            return;
        }
    }
    double d = 0;
    if (parseReal(text, d)) {
        sqlite3_result_double(ctx, d);
    } else {
        sqlite3_result_value(ctx, v);
    }
}

/// tds_cast and tds_try_cast of a decimal or money column's value.
void fnCastNumber(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    applyCast(ctx, argc, argv, false, true);
}

void fnTryCastNumber(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    applyCast(ctx, argc, argv, true, true);
}

/// tds_cast and tds_try_cast of a money or smallmoney value.
void fnCastMoney(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    applyCast(ctx, argc, argv, false, true, true);
}

void fnTryCastMoney(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    applyCast(ctx, argc, argv, true, true, true);
}

void resultNow(sqlite3_context *ctx, bool utc, int scale)
{
    const DateTimeParts p = now(utc);
    resultText(ctx, formatDateTime(p.days, p.ticks, true, true, scale));
}

void fnGetDate(sqlite3_context *ctx, int, sqlite3_value **)
{
    resultNow(ctx, false, -1);
}

void fnGetUtcDate(sqlite3_context *ctx, int, sqlite3_value **)
{
    resultNow(ctx, true, -1);
}

void fnSysDateTime(sqlite3_context *ctx, int, sqlite3_value **)
{
    resultNow(ctx, false, 7);
}

void fnSysUtcDateTime(sqlite3_context *ctx, int, sqlite3_value **)
{
    resultNow(ctx, true, 7);
}

void fnGlobal(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const SessionState *s = stateOf(ctx);
    const std::string name = toLower(textOf(argv[0]));
    if (name == "version") {
        resultText(ctx, serverVersionText());
    } else if (name == "spid") {
        sqlite3_result_int(ctx, s->spid);
    } else if (name == "trancount") {
        sqlite3_result_int(ctx, s->trancount);
    } else if (name == "rowcount") {
        sqlite3_result_int64(ctx, s->rowcount);
    } else if (name == "error") {
        sqlite3_result_int(ctx, s->lastError);
    } else if (name == "servername" || name == "servicename") {
        resultText(ctx, name == "servername" ? "tds-test-server" : "MSSQLSERVER");
    } else if (name == "language") {
        resultText(ctx, "us_english");
    } else if (name == "max_precision") {
        sqlite3_result_int(ctx, 38);
    } else if (name == "textsize") {
        sqlite3_result_int(ctx, s->textSize);
    } else if (name == "datefirst") {
        sqlite3_result_int(ctx, 7);
    } else if (name == "lock_timeout" || name == "fetch_status") {
        sqlite3_result_int(ctx, -1);
    } else if (name == "microsoftversion") {
        sqlite3_result_int(ctx, 0x100003E8);
    } else if (name == "options") {
        // The bits of SET options as @@OPTIONS documents them.
        sqlite3_result_int(ctx, (s->ansiWarnings ? 8 : 0) | (s->ansiNulls ? 32 : 0) |
                                    (s->arithAbort ? 64 : 0) | (s->nocount ? 512 : 0) |
                                    (s->concatNullYieldsNull ? 4096 : 0) |
                                    (s->xactAbort ? 16384 : 0));
    } else if (name == "nestlevel" || name == "procid" || name == "langid" ||
               name == "connections" || name == "cursor_rows") {
        sqlite3_result_int(ctx, 0);
    } else {
        sqlite3_result_null(ctx);
    }
}

void fnDbName(sqlite3_context *ctx, int, sqlite3_value **)
{
    resultText(ctx, stateOf(ctx)->database);
}

void fnDbId(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    const std::string name = argc > 0 && sqlite3_value_type(argv[0]) != SQLITE_NULL
                                 ? std::string(textOf(argv[0]))
                                 : stateOf(ctx)->database;
    sqlite3_result_int(ctx, iequals(name, "master") ? 1 : 5);
}

void fnUserName(sqlite3_context *ctx, int, sqlite3_value **)
{
    resultText(ctx, "dbo");
}

void fnNewId(sqlite3_context *ctx, int, sqlite3_value **)
{
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uint8_t b[16];
    for (int k = 0; k < 16; k += 8) {
        const std::uint64_t r = gen();
        std::memcpy(b + k, &r, 8);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char s[40];
    std::snprintf(s, sizeof s,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    resultText(ctx, s);
}

/// The last part of a possibly qualified, possibly bracketed object name.
std::string lastNamePart(std::string_view name)
{
    std::vector<Token> tokens;
    if (tokenize(name, tokens) || tokens.empty()) {
        return std::string(name);
    }
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        if (it->isName()) {
            return it->text;
        }
    }
    return std::string(name);
}

void fnObjectId(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string name = lastNamePart(textOf(argv[0]));
    std::string kind = argc > 1 ? toUpper(trimmed(textOf(argv[1]))) : std::string();
    const bool temp = !name.empty() && name.front() == '#';
    const std::string sql = std::string("SELECT rowid, type FROM ") +
                            (temp ? "temp.sqlite_schema" : "main.sqlite_schema") +
                            " WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view')";
    sqlite3 *db = sqlite3_context_db_handle(ctx);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    bool found = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const std::string type = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        found = kind.empty() || (kind == "U" && type == "table") || (kind == "V" && type == "view");
        if (found) {
            // Object ids are positive and distinct from the small database ids.
            sqlite3_result_int64(ctx, sqlite3_column_int64(st, 0) * 1000 + (temp ? 7 : 3));
        }
    }
    sqlite3_finalize(st);
    if (!found) {
        sqlite3_result_null(ctx);
    }
}

void fnLen(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string_view s = textOf(argv[0]);
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1); // LEN ignores trailing blanks
    }
    sqlite3_result_int64(ctx, static_cast<std::int64_t>(charCount(s)));
}

void fnDataLength(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
        sqlite3_result_null(ctx);
        return;
    case SQLITE_INTEGER:
        sqlite3_result_int(ctx, 4);
        return;
    case SQLITE_FLOAT:
        sqlite3_result_int(ctx, 8);
        return;
    default:
        sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    }
}

void fnLeftRight(sqlite3_context *ctx, sqlite3_value **argv, bool left)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string_view s = textOf(argv[0]);
    const std::int64_t n = sqlite3_value_int64(argv[1]);
    if (n < 0) {
        resultError(ctx, 536,
                    "Invalid length parameter passed to the " +
                        std::string(left ? "left" : "right") + " function.");
        return;
    }
    const auto offs = charOffsets(s);
    const std::size_t count = offs.size() - 1;
    const std::size_t take = std::min<std::size_t>(count, static_cast<std::size_t>(n));
    if (left) {
        resultText(ctx, std::string(s.substr(0, offs[take])));
    } else {
        resultText(ctx, std::string(s.substr(offs[count - take])));
    }
}

void fnLeft(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    fnLeftRight(ctx, argv, true);
}

void fnRight(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    fnLeftRight(ctx, argv, false);
}

void fnCharIndex(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The server collation ignores case.
    const std::string needle = toLower(textOf(argv[0]));
    const std::string hay = toLower(textOf(argv[1]));
    const auto offs = charOffsets(hay);
    std::int64_t start = argc > 2 ? sqlite3_value_int64(argv[2]) : 1;
    if (start < 1) {
        start = 1;
    }
    if (needle.empty() || static_cast<std::size_t>(start) > offs.size() - 1) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const std::size_t at = hay.find(needle, offs[static_cast<std::size_t>(start - 1)]);
    if (at == std::string::npos) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const auto pos = std::lower_bound(offs.begin(), offs.end(), at) - offs.begin();
    sqlite3_result_int64(ctx, pos + 1);
}

void fnConcat(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    std::string s;
    for (int k = 0; k < argc; ++k) {
        if (sqlite3_value_type(argv[k]) != SQLITE_NULL) {
            s += textOf(argv[k]);
        }
    }
    resultText(ctx, s);
}

void fnReplicate(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string_view s = textOf(argv[0]);
    const std::int64_t n = sqlite3_value_int64(argv[1]);
    if (n < 0) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string r;
    for (std::int64_t k = 0; k < n && r.size() < 100000000; ++k) {
        r += s;
    }
    resultText(ctx, r);
}

void fnSpace(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const std::int64_t n = sqlite3_value_int64(argv[0]);
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || n < 0) {
        sqlite3_result_null(ctx);
        return;
    }
    resultText(ctx, std::string(static_cast<std::size_t>(std::min<std::int64_t>(n, 8000)), ' '));
}

// UTF-8 of one code point.
std::string utf8Of(std::uint32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// NCHAR(n): the UTF-16 unit n, 0 to 65535 under a collation without supplementary
// characters (the server's); NULL outside. NCHAR(0) is a real character, not an end.
// https://learn.microsoft.com/sql/t-sql/functions/nchar-transact-sql
void fnNchar(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const std::int64_t n = sqlite3_value_int64(argv[0]);
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || n < 0 || n > 0xFFFF ||
        (n >= 0xD800 && n <= 0xDFFF)) {
        sqlite3_result_null(ctx);
        return;
    }
    resultText(ctx, utf8Of(static_cast<std::uint32_t>(n)));
}

// CHAR(n): the byte n of the collation's code page (1252), 0 to 255; NULL outside.
// https://learn.microsoft.com/sql/t-sql/functions/char-transact-sql
void fnChar(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    // 0x80..0x9F of code page 1252; the five bytes it leaves out stay as they are.
    static constexpr std::uint16_t cp1252[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    const std::int64_t n = sqlite3_value_int64(argv[0]);
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || n < 0 || n > 255) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto byte = static_cast<std::uint32_t>(n);
    resultText(ctx, utf8Of(byte >= 0x80 && byte <= 0x9F ? cp1252[byte - 0x80] : byte));
}

void fnStr(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const int length = argc > 1 ? sqlite3_value_int(argv[1]) : 10;
    const int decimals = argc > 2 ? sqlite3_value_int(argv[2]) : 0;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%*.*f", std::clamp(length, 1, 100), std::clamp(decimals, 0, 16),
                  sqlite3_value_double(argv[0]));
    std::string s = buf;
    if (static_cast<int>(s.size()) > length) {
        s.assign(static_cast<std::size_t>(std::max(length, 0)), '*');
    }
    resultText(ctx, s);
}

/// A sql_variant of base nvarchar(128), as SERVERPROPERTY and DATABASEPROPERTYEX give
/// their texts.
void variantText(sqlite3_context *ctx, const char *value)
{
    ColumnInfo base;
    base.type = SqlType::NVarChar;
    base.maxLength = 128;
    Cell c;
    c.kind = Cell::Text;
    c.p = value;
    c.n = std::strlen(value);
    resultVariant(ctx, variantBaseSpec(base), c);
}

/// A sql_variant of base int, as they give their numbers.
void variantNumber(sqlite3_context *ctx, int value)
{
    ColumnInfo base;
    base.type = SqlType::Int;
    Cell c;
    c.kind = Cell::Integer;
    c.i = value;
    resultVariant(ctx, variantBaseSpec(base), c);
}

/// SERVERPROPERTY: a sql_variant, of base nvarchar(128) for the texts and int for the
/// numbers, as SQL Server answers.
void fnServerProperty(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const std::string p = toLower(textOf(argv[0]));
    const auto text = [ctx](const char *value) { variantText(ctx, value); };
    const auto number = [ctx](int value) { variantNumber(ctx, value); };
    if (p == "productversion") {
        text("16.0.1000.0");
    } else if (p == "productmajorversion") {
        text("16");
    } else if (p == "productlevel") {
        text("RTM");
    } else if (p == "edition") {
        text("TDS test server over SQLite");
    } else if (p == "engineedition") {
        number(3);
    } else if (p == "servername" || p == "machinename") {
        text("tds-test-server");
    } else if (p == "collation") {
        text("SQL_Latin1_General_CP1_CI_AS");
    } else if (p == "isintegratedsecurityonly" || p == "isclustered" || p == "ishadrenabled") {
        number(0);
    } else {
        sqlite3_result_null(ctx);
    }
}

/// DATABASEPROPERTYEX: a sql_variant like SERVERPROPERTY's, NULL for a database that does
/// not exist or a property not kept here. A database here has no collation of its own, so
/// it reports the server's, as SQL Server does for a database created without COLLATE.
/// https://learn.microsoft.com/en-us/sql/t-sql/functions/databasepropertyex-transact-sql
void fnDatabasePropertyEx(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string database(textOf(argv[0]));
    if (!findDatabase(stateOf(ctx)->dataDir, database)) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string p = toLower(textOf(argv[1]));
    const auto text = [ctx](const char *value) { variantText(ctx, value); };
    const auto number = [ctx](int value) { variantNumber(ctx, value); };
    if (p == "collation") {
        text("SQL_Latin1_General_CP1_CI_AS");
    } else if (p == "status") {
        text("ONLINE");
    } else if (p == "updateability") {
        text("READ_WRITE");
    } else if (p == "useraccess") {
        text("MULTI_USER");
    } else if (p == "recovery") {
        text("SIMPLE");
    } else if (p == "version") {
        number(957);
    } else if (p == "isautoclose" || p == "isautoshrink" || p == "isinstandby" ||
               p == "isfulltextenabled") {
        number(0);
    } else if (p == "isansinullsenabled" || p == "isautocreatestatistics" ||
               p == "isautoupdatestatistics") {
        number(1);
    } else {
        sqlite3_result_null(ctx);
    }
}

// The facts of the client's link that CONNECTIONPROPERTY reports on SQL Server.
void fnConnectionProperty(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const std::string p = toLower(textOf(argv[0]));
    if (p == "encrypt_option") {
        // As SQL Server says it: FALSE when only the login packet was encrypted.
        resultText(ctx, stateOf(ctx)->encrypted ? "TRUE" : "FALSE");
    } else if (p == "net_transport") {
        resultText(ctx, "TCP");
    } else if (p == "protocol_type") {
        resultText(ctx, "TSQL");
    } else if (p == "auth_scheme") {
        resultText(ctx, "SQL");
    } else {
        sqlite3_result_null(ctx);
    }
}

std::optional<DateTimeParts> dateArg(sqlite3_value *v)
{
    if (sqlite3_value_type(v) == SQLITE_TEXT) {
        auto p = parseDateTime(textOf(v));
        if (p && !p->hasDate) {
            p->days = kDaysTo1900;
        }
        return p;
    }
    if (sqlite3_value_type(v) == SQLITE_INTEGER || sqlite3_value_type(v) == SQLITE_FLOAT) {
        DateTimeParts p;
        const double days = sqlite3_value_double(v);
        p.hasDate = true;
        p.hasTime = true;
        p.days = kDaysTo1900 + static_cast<std::int64_t>(std::floor(days));
        p.ticks = static_cast<std::int64_t>((days - std::floor(days)) * kTicksPerDay);
        return p;
    }
    return std::nullopt;
}

enum class Part {
    Year,
    Quarter,
    Month,
    DayOfYear,
    Day,
    Week,
    Weekday,
    Hour,
    Minute,
    Second,
    Millisecond,
    Microsecond,
    Nanosecond,
    Unknown
};

Part partOf(std::string_view name)
{
    struct Alias
    {
        std::string_view name;
        Part part;
    };
    static constexpr Alias aliases[] = {
        {"year", Part::Year},       {"yy", Part::Year},
        {"yyyy", Part::Year},       {"quarter", Part::Quarter},
        {"qq", Part::Quarter},      {"q", Part::Quarter},
        {"month", Part::Month},     {"mm", Part::Month},
        {"m", Part::Month},         {"dayofyear", Part::DayOfYear},
        {"dy", Part::DayOfYear},    {"y", Part::DayOfYear},
        {"day", Part::Day},         {"dd", Part::Day},
        {"d", Part::Day},           {"week", Part::Week},
        {"wk", Part::Week},         {"ww", Part::Week},
        {"weekday", Part::Weekday}, {"dw", Part::Weekday},
        {"w", Part::Weekday},       {"hour", Part::Hour},
        {"hh", Part::Hour},         {"minute", Part::Minute},
        {"mi", Part::Minute},       {"n", Part::Minute},
        {"second", Part::Second},   {"ss", Part::Second},
        {"s", Part::Second},        {"millisecond", Part::Millisecond},
        {"ms", Part::Millisecond},  {"microsecond", Part::Microsecond},
        {"mcs", Part::Microsecond}, {"nanosecond", Part::Nanosecond},
        {"ns", Part::Nanosecond},
    };
    const std::string n = toLower(name);
    for (const Alias &a : aliases) {
        if (a.name == n) {
            return a.part;
        }
    }
    return Part::Unknown;
}

std::int64_t partValue(Part part, const DateTimeParts &p)
{
    int y = 0;
    int m = 0;
    int d = 0;
    civilFromDays(p.days, y, m, d);
    switch (part) {
    case Part::Year:
        return y;
    case Part::Quarter:
        return (m - 1) / 3 + 1;
    case Part::Month:
        return m;
    case Part::DayOfYear:
        return p.days - daysFromCivil(y, 1, 1) + 1;
    case Part::Day:
        return d;
    case Part::Week: {
        const std::int64_t jan1 = daysFromCivil(y, 1, 1);
        const std::int64_t jan1Weekday = (jan1 + 1) % 7; // 0 = Sunday; 0001-01-01 was a Monday
        return (p.days - jan1 + jan1Weekday) / 7 + 1;
    }
    case Part::Weekday:
        return (p.days + 1) % 7 + 1; // DATEFIRST 7: Sunday is 1
    case Part::Hour:
        return p.ticks / (3600 * kTicksPerSecond);
    case Part::Minute:
        return p.ticks / (60 * kTicksPerSecond) % 60;
    case Part::Second:
        return p.ticks / kTicksPerSecond % 60;
    case Part::Millisecond:
        return p.ticks / 10000 % 1000;
    case Part::Microsecond:
        return p.ticks / 10 % 1000000;
    case Part::Nanosecond:
        return p.ticks % kTicksPerSecond * 100;
    case Part::Unknown:
        break;
    }
    return 0;
}

void fnDatePart(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const Part part = partOf(textOf(argv[0]));
    const auto p = dateArg(argv[1]);
    if (part == Part::Unknown) {
        resultError(ctx, 155,
                    "'" + std::string(textOf(argv[0])) + "' is not a recognized datepart option.");
        return;
    }
    if (!p) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_int64(ctx, partValue(part, *p));
}

void fnDateName(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    static constexpr const char *kMonths[] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
    static constexpr const char *kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    const Part part = partOf(textOf(argv[0]));
    const auto p = dateArg(argv[1]);
    if (!p) {
        sqlite3_result_null(ctx);
        return;
    }
    if (part == Part::Month) {
        resultText(ctx, kMonths[partValue(part, *p) - 1]);
    } else if (part == Part::Weekday) {
        resultText(ctx, kDays[partValue(part, *p) - 1]);
    } else if (part == Part::Unknown) {
        fnDatePart(ctx, argc, argv);
    } else {
        resultText(ctx, std::to_string(partValue(part, *p)));
    }
}

void fnYear(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const auto p = dateArg(argv[0]);
    p ? sqlite3_result_int64(ctx, partValue(Part::Year, *p)) : sqlite3_result_null(ctx);
}

void fnMonth(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const auto p = dateArg(argv[0]);
    p ? sqlite3_result_int64(ctx, partValue(Part::Month, *p)) : sqlite3_result_null(ctx);
}

void fnDay(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const auto p = dateArg(argv[0]);
    p ? sqlite3_result_int64(ctx, partValue(Part::Day, *p)) : sqlite3_result_null(ctx);
}

void fnDateAdd(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const Part part = partOf(textOf(argv[0]));
    auto p = dateArg(argv[2]);
    if (!p || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::int64_t n = sqlite3_value_int64(argv[1]);
    std::int64_t totalTicks = p->days * kTicksPerDay + p->ticks;
    auto addMonths = [&](std::int64_t months) {
        int y = 0;
        int m = 0;
        int d = 0;
        civilFromDays(p->days, y, m, d);
        std::int64_t idx = static_cast<std::int64_t>(y) * 12 + (m - 1) + months;
        const int ny = static_cast<int>(idx / 12);
        const int nm = static_cast<int>(idx % 12) + 1;
        static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int maxDay = kDaysIn[nm - 1];
        if (nm == 2 && ((ny % 4 == 0 && ny % 100 != 0) || ny % 400 == 0)) {
            maxDay = 29;
        }
        totalTicks = daysFromCivil(ny, nm, std::min(d, maxDay)) * kTicksPerDay + p->ticks;
    };
    switch (part) {
    case Part::Year:
        addMonths(n * 12);
        break;
    case Part::Quarter:
        addMonths(n * 3);
        break;
    case Part::Month:
        addMonths(n);
        break;
    case Part::DayOfYear:
    case Part::Day:
    case Part::Weekday:
        totalTicks += n * kTicksPerDay;
        break;
    case Part::Week:
        totalTicks += n * 7 * kTicksPerDay;
        break;
    case Part::Hour:
        totalTicks += n * 3600 * kTicksPerSecond;
        break;
    case Part::Minute:
        totalTicks += n * 60 * kTicksPerSecond;
        break;
    case Part::Second:
        totalTicks += n * kTicksPerSecond;
        break;
    case Part::Millisecond:
        totalTicks += n * 10000;
        break;
    case Part::Microsecond:
        totalTicks += n * 10;
        break;
    case Part::Nanosecond:
        totalTicks += n / 100;
        break;
    case Part::Unknown:
        resultError(ctx, 155,
                    "'" + std::string(textOf(argv[0])) + "' is not a recognized dateadd option.");
        return;
    }
    const std::int64_t days = totalTicks / kTicksPerDay;
    const std::int64_t ticks = totalTicks % kTicksPerDay;
    const bool withTime = p->hasTime || (part >= Part::Hour && part <= Part::Nanosecond);
    const int scale = p->fractionDigits > 0 ? p->fractionDigits : (p->hasTime ? 3 : 3);
    resultText(ctx, formatDateTime(days, ticks, true, withTime, scale));
}

void fnDateDiff(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const Part part = partOf(textOf(argv[0]));
    const auto a = dateArg(argv[1]);
    const auto b = dateArg(argv[2]);
    if (!a || !b) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::int64_t ta = a->days * kTicksPerDay + a->ticks;
    const std::int64_t tb = b->days * kTicksPerDay + b->ticks;
    // DATEDIFF counts boundaries crossed, so each side is truncated to the unit first.
    auto floorDiv = [](std::int64_t x, std::int64_t y) {
        return x >= 0 ? x / y : -((-x + y - 1) / y);
    };
    std::int64_t r = 0;
    switch (part) {
    case Part::Year:
        r = partValue(Part::Year, *b) - partValue(Part::Year, *a);
        break;
    case Part::Quarter:
        r = (partValue(Part::Year, *b) * 4 + partValue(Part::Quarter, *b)) -
            (partValue(Part::Year, *a) * 4 + partValue(Part::Quarter, *a));
        break;
    case Part::Month:
        r = (partValue(Part::Year, *b) * 12 + partValue(Part::Month, *b)) -
            (partValue(Part::Year, *a) * 12 + partValue(Part::Month, *a));
        break;
    case Part::DayOfYear:
    case Part::Day:
    case Part::Weekday:
        r = b->days - a->days;
        break;
    case Part::Week:
        r = floorDiv(b->days + 1, 7) - floorDiv(a->days + 1, 7);
        break;
    case Part::Hour:
        r = floorDiv(tb, 3600 * kTicksPerSecond) - floorDiv(ta, 3600 * kTicksPerSecond);
        break;
    case Part::Minute:
        r = floorDiv(tb, 60 * kTicksPerSecond) - floorDiv(ta, 60 * kTicksPerSecond);
        break;
    case Part::Second:
        r = floorDiv(tb, kTicksPerSecond) - floorDiv(ta, kTicksPerSecond);
        break;
    case Part::Millisecond:
        r = floorDiv(tb, 10000) - floorDiv(ta, 10000);
        break;
    case Part::Microsecond:
        r = floorDiv(tb, 10) - floorDiv(ta, 10);
        break;
    case Part::Nanosecond:
        r = (tb - ta) * 100;
        break;
    case Part::Unknown:
        resultError(ctx, 155,
                    "'" + std::string(textOf(argv[0])) + "' is not a recognized datediff option.");
        return;
    }
    sqlite3_result_int64(ctx, r);
}

void fnIsDate(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_result_int(ctx, sqlite3_value_type(argv[0]) == SQLITE_TEXT &&
                                    parseDateTime(textOf(argv[0])).has_value()
                                ? 1
                                : 0);
}

void fnIsNumeric(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const int t = sqlite3_value_type(argv[0]);
    double d = 0;
    sqlite3_result_int(ctx, t == SQLITE_INTEGER || t == SQLITE_FLOAT ||
                                    (t == SQLITE_TEXT && parseReal(textOf(argv[0]), d))
                                ? 1
                                : 0);
}

void fnTypeInfo(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    // Backs the INFORMATION_SCHEMA.COLUMNS view: (declared type, what) -> a property.
    const ColumnInfo c = columnInfoForDeclaredType(textOf(argv[0]));
    const std::string what(textOf(argv[1]));
    const std::string full = typeNameOf(c);
    if (what == "name") {
        resultText(ctx, full.substr(0, full.find('(')));
        return;
    }
    const bool character = isCharType(c.type);
    const bool binary = c.type == SqlType::Binary || c.type == SqlType::VarBinary;
    if (what == "length") {
        if (character || binary) {
            sqlite3_result_int(ctx, c.maxLength);
        } else {
            sqlite3_result_null(ctx);
        }
        return;
    }
    if (what == "octets") {
        if (character || binary) {
            const bool wide = c.type == SqlType::NChar || c.type == SqlType::NVarChar;
            sqlite3_result_int(ctx, c.maxLength < 0 ? (wide ? 2147483647 : 2147483647)
                                                    : c.maxLength * (wide ? 2 : 1));
        } else {
            sqlite3_result_null(ctx);
        }
        return;
    }
    int precision = -1;
    int scale = -1;
    switch (c.type) {
    case SqlType::TinyInt:
        precision = 3;
        scale = 0;
        break;
    case SqlType::SmallInt:
        precision = 5;
        scale = 0;
        break;
    case SqlType::Int:
        precision = 10;
        scale = 0;
        break;
    case SqlType::BigInt:
        precision = 19;
        scale = 0;
        break;
    case SqlType::Real:
        precision = 24;
        break;
    case SqlType::Float:
        precision = 53;
        break;
    case SqlType::Decimal:
    case SqlType::Money:
        precision = c.precision;
        scale = c.scale;
        break;
    default:
        break;
    }
    const int v = what == "precision" ? precision : scale;
    if (v < 0) {
        sqlite3_result_null(ctx);
    } else {
        sqlite3_result_int(ctx, v);
    }
}

/// Code points of UTF-8 text, ASCII letters folded to lower case (LIKE in the default
/// collation ignores case).
std::vector<char32_t> foldedCodePoints(std::string_view s)
{
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
        char32_t cp = c;
        int extra = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        ++k;
        for (int j = 0; j < extra && k < s.size(); ++j, ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
        }
        if (cp >= 'A' && cp <= 'Z') {
            cp += 'a' - 'A';
        }
        out.push_back(cp);
    }
    return out;
}

/// T-SQL's LIKE from position p of the pattern and s of the text: % and _, [abc], [a-f] and
/// [^...] sets, and an optional escape character.
bool likeMatch(const std::vector<char32_t> &pat, std::size_t p, const std::vector<char32_t> &txt,
               std::size_t t, std::size_t tEnd, std::optional<char32_t> escape)
{
    while (p < pat.size()) {
        const char32_t c = pat[p];
        if (escape && c == *escape && p + 1 < pat.size()) {
            if (t >= tEnd || txt[t] != pat[p + 1]) {
                return false;
            }
            p += 2;
            ++t;
            continue;
        }
        if (c == '%') {
            while (p < pat.size() && pat[p] == '%') {
                ++p;
            }
            if (p == pat.size()) {
                return true;
            }
            for (std::size_t k = t; k <= tEnd; ++k) {
                if (likeMatch(pat, p, txt, k, tEnd, escape)) {
                    return true;
                }
            }
            return false;
        }
        if (t >= tEnd) {
            return false;
        }
        if (c == '_') {
            ++p;
            ++t;
            continue;
        }
        if (c == '[') {
            std::size_t close = p + 1;
            if (close < pat.size() && pat[close] == '^') {
                ++close;
            }
            if (close < pat.size() && pat[close] == ']') {
                ++close; // a ']' right after the '[' is one of the set
            }
            while (close < pat.size() && pat[close] != ']') {
                ++close;
            }
            if (close < pat.size()) {
                std::size_t k = p + 1;
                const bool negate = pat[k] == '^';
                k += negate ? 1 : 0;
                bool in = false;
                for (; k < close; ++k) {
                    if (k + 2 < close && pat[k + 1] == '-') {
                        in = in || (txt[t] >= pat[k] && txt[t] <= pat[k + 2]);
                        k += 2;
                    } else {
                        in = in || txt[t] == pat[k];
                    }
                }
                if (in == negate) {
                    return false;
                }
                p = close + 1;
                ++t;
                continue;
            }
            // No closing bracket: the '[' is itself.
        }
        if (txt[t] != c) {
            return false;
        }
        ++p;
        ++t;
    }
    return t == tEnd;
}

/// like(pattern, text [, escape]), the function behind SQLite's LIKE operator, replaced by
/// T-SQL's: sets in brackets, and the text's trailing blanks matched or not as the pattern
/// needs ('abc  ' LIKE 'abc' holds, 'abc' LIKE 'abc ' does not):
/// https://learn.microsoft.com/en-us/sql/t-sql/language-elements/like-transact-sql
void fnLike(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL ||
        (argc > 2 && sqlite3_value_type(argv[2]) == SQLITE_NULL)) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto pat = foldedCodePoints(textOf(argv[0]));
    const auto txt = foldedCodePoints(textOf(argv[1]));
    std::optional<char32_t> escape;
    if (argc > 2) {
        const auto e = foldedCodePoints(textOf(argv[2]));
        if (e.size() != 1) {
            resultError(ctx, 506,
                        "The invalid escape character \"" + std::string(textOf(argv[2])) +
                            "\" was specified in a LIKE predicate.");
            return;
        }
        escape = e[0];
    }
    std::size_t trimmedEnd = txt.size();
    while (trimmedEnd > 0 && txt[trimmedEnd - 1] == ' ') {
        --trimmedEnd;
    }
    for (std::size_t end = txt.size() + 1; end-- > trimmedEnd;) {
        if (likeMatch(pat, 0, txt, 0, end, escape)) {
            sqlite3_result_int(ctx, 1);
            return;
        }
    }
    sqlite3_result_int(ctx, 0);
}

struct FunctionDef
{
    const char *name;
    int args;
    void (*fn)(sqlite3_context *, int, sqlite3_value **);
    bool deterministic;
};

constexpr FunctionDef kFunctionDefs[] = {
    {"tds_divisor", 1, fnDivisor, false},
    {"tds_cast", 2, fnCast, true},
    {"tds_cast", 3, fnCast, true},
    {"tds_try_cast", 2, fnTryCast, true},
    {"tds_try_cast", 3, fnTryCast, true},
    {"tds_num", 1, fnNum, true},
    {"tds_cast_money", 2, fnCastMoney, true},
    {"tds_cast_money", 3, fnCastMoney, true},
    {"tds_try_cast_money", 2, fnTryCastMoney, true},
    {"tds_try_cast_money", 3, fnTryCastMoney, true},
    {"tds_cast_number", 2, fnCastNumber, true},
    {"tds_cast_number", 3, fnCastNumber, true},
    {"tds_try_cast_number", 2, fnTryCastNumber, true},
    {"tds_try_cast_number", 3, fnTryCastNumber, true},
    {"tds_getdate", 0, fnGetDate, false},
    {"tds_getutcdate", 0, fnGetUtcDate, false},
    {"tds_sysdatetime", 0, fnSysDateTime, false},
    {"tds_sysutcdatetime", 0, fnSysUtcDateTime, false},
    {"tds_global", 1, fnGlobal, false},
    {"tds_db_name", 0, fnDbName, false},
    {"tds_db_name", 1, fnDbName, false},
    {"tds_db_id", 0, fnDbId, false},
    {"tds_db_id", 1, fnDbId, false},
    {"tds_user_name", 0, fnUserName, true},
    {"tds_user_name", 1, fnUserName, true},
    {"tds_schema_name", 0, fnUserName, true},
    {"tds_schema_name", 1, fnUserName, true},
    {"tds_newid", 0, fnNewId, false},
    {"tds_object_id", 1, fnObjectId, false},
    {"tds_object_id", 2, fnObjectId, false},
    {"tds_len", 1, fnLen, true},
    {"tds_datalength", 1, fnDataLength, true},
    {"tds_left", 2, fnLeft, true},
    {"tds_right", 2, fnRight, true},
    {"tds_charindex", 2, fnCharIndex, true},
    {"tds_charindex", 3, fnCharIndex, true},
    {"tds_concat", -1, fnConcat, true},
    {"tds_replicate", 2, fnReplicate, true},
    {"tds_space", 1, fnSpace, true},
    {"tds_nchar", 1, fnNchar, true},
    {"tds_char", 1, fnChar, true},
    {"tds_str", 1, fnStr, true},
    {"tds_str", 2, fnStr, true},
    {"tds_str", 3, fnStr, true},
    {"tds_serverproperty", 1, fnServerProperty, true},
    {"tds_connectionproperty", 1, fnConnectionProperty, true},
    {"tds_databasepropertyex", 2, fnDatabasePropertyEx, false},
    {"tds_variant", 2, fnVariant, true},
    {"tds_year", 1, fnYear, true},
    {"tds_month", 1, fnMonth, true},
    {"tds_day", 1, fnDay, true},
    {"tds_datepart", 2, fnDatePart, true},
    {"tds_datename", 2, fnDateName, true},
    {"tds_dateadd", 3, fnDateAdd, true},
    {"tds_datediff", 3, fnDateDiff, true},
    {"tds_isdate", 1, fnIsDate, true},
    {"tds_isnumeric", 1, fnIsNumeric, true},
    {"tds_type_info", 2, fnTypeInfo, true},
};

// Catalog views per connection (TEMP, so the database files stay plain). Names with a
// dot inside are what the translator makes of sys.x and INFORMATION_SCHEMA.x.
constexpr const char *kCatalogViews[] = {
    "CREATE TEMP VIEW IF NOT EXISTS sysobjects AS SELECT name, rowid * 1000 + 3 AS id, "
    "CASE type WHEN 'table' THEN 'U' WHEN 'view' THEN 'V' ELSE 'K' END AS xtype, 1 AS uid, "
    "CASE type WHEN 'table' THEN 'U' WHEN 'view' THEN 'V' ELSE 'K' END AS type, "
    "NULL AS crdate FROM main.sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.sysobjects\" AS SELECT * FROM sysobjects",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.objects\" AS SELECT name, id AS object_id, "
    "1 AS schema_id, xtype AS type, CASE xtype WHEN 'U' THEN 'USER_TABLE' WHEN 'V' THEN "
    "'VIEW' ELSE 'INDEX' END AS type_desc FROM sysobjects WHERE xtype IN ('U','V')",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.tables\" AS SELECT name, object_id, schema_id, "
    "type, type_desc FROM \"sys.objects\" WHERE type = 'U'",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.views\" AS SELECT name, object_id, schema_id, "
    "type, type_desc FROM \"sys.objects\" WHERE type = 'V'",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.schemas\" AS SELECT 'dbo' AS name, 1 AS schema_id "
    "UNION ALL SELECT 'sys', 4 UNION ALL SELECT 'INFORMATION_SCHEMA', 3",
    "CREATE TEMP VIEW IF NOT EXISTS syscolumns AS SELECT p.name AS name, "
    "m.rowid * 1000 + 3 AS id, p.cid + 1 AS colid, tds_type_info(p.type, 'name') AS typename, "
    "CASE WHEN p.\"notnull\" OR p.pk THEN 0 ELSE 1 END AS isnullable "
    "FROM main.sqlite_schema m JOIN pragma_table_info(m.name) p "
    "WHERE m.type IN ('table','view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.columns\" AS SELECT id AS object_id, name, "
    "colid AS column_id, isnullable AS is_nullable, typename AS type_name FROM syscolumns",
    "CREATE TEMP VIEW IF NOT EXISTS sysindexes AS SELECT t.rowid * 1000 + 3 AS id, "
    "i.rowid AS indid, i.name AS name FROM main.sqlite_schema i JOIN main.sqlite_schema t "
    "ON t.name = i.tbl_name AND t.type = 'table' WHERE i.type = 'index'",
    "CREATE TEMP VIEW IF NOT EXISTS \"information_schema.tables\" AS SELECT "
    "tds_db_name() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, name AS TABLE_NAME, "
    "CASE type WHEN 'table' THEN 'BASE TABLE' ELSE 'VIEW' END AS TABLE_TYPE "
    "FROM main.sqlite_schema WHERE type IN ('table','view') "
    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
    "CREATE TEMP VIEW IF NOT EXISTS \"information_schema.views\" AS SELECT TABLE_CATALOG, "
    "TABLE_SCHEMA, TABLE_NAME FROM \"information_schema.tables\" WHERE TABLE_TYPE = 'VIEW'",
    "CREATE TEMP VIEW IF NOT EXISTS \"information_schema.columns\" AS SELECT "
    "tds_db_name() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name AS TABLE_NAME, "
    "p.name AS COLUMN_NAME, p.cid + 1 AS ORDINAL_POSITION, p.dflt_value AS COLUMN_DEFAULT, "
    "CASE WHEN p.\"notnull\" OR p.pk THEN 'NO' ELSE 'YES' END AS IS_NULLABLE, "
    "tds_type_info(p.type, 'name') AS DATA_TYPE, "
    "tds_type_info(p.type, 'length') AS CHARACTER_MAXIMUM_LENGTH, "
    "tds_type_info(p.type, 'octets') AS CHARACTER_OCTET_LENGTH, "
    "tds_type_info(p.type, 'precision') AS NUMERIC_PRECISION, "
    "tds_type_info(p.type, 'scale') AS NUMERIC_SCALE "
    "FROM main.sqlite_schema m JOIN pragma_table_info(m.name) p "
    "WHERE m.type IN ('table','view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
    "CREATE TEMP TABLE IF NOT EXISTS sysdatabases (name \"nvarchar(128)\", dbid int)",
    // The one language this server speaks, us_english, whose date format a client reads to
    // know how the server takes 'dd/mm' texts.
    "CREATE TEMP TABLE IF NOT EXISTS syslanguages (langid smallint, dateformat \"nchar(3)\", "
    "datefirst tinyint, upgrade int, name \"nvarchar(128)\", alias \"nvarchar(128)\", "
    "months \"nvarchar(372)\", shortmonths \"nvarchar(132)\", days \"nvarchar(217)\", "
    "lcid int, msglangid smallint)",
    "INSERT INTO syslanguages SELECT 0, 'mdy', 7, 0, 'us_english', 'English', "
    "'January,February,March,April,May,June,July,August,September,October,November,December', "
    "'Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec', "
    "'Monday,Tuesday,Wednesday,Thursday,Friday,Saturday,Sunday', 1033, 1033 "
    "WHERE NOT EXISTS (SELECT 1 FROM syslanguages)",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.syslanguages\" AS SELECT * FROM syslanguages",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.databases\" AS SELECT name, dbid AS database_id, "
    "0 AS state, 'ONLINE' AS state_desc, 160 AS compatibility_level FROM sysdatabases",
    "CREATE TEMP VIEW IF NOT EXISTS \"sys.sysdatabases\" AS SELECT * FROM sysdatabases",
};

} // namespace

namespace {

/// Sort key of a date/time text: parsable values first, by instant; others after, by bytes.
int compareDates(void *, int na, const void *pa, int nb, const void *pb)
{
    const std::string_view a(static_cast<const char *>(pa), static_cast<std::size_t>(na));
    const std::string_view b(static_cast<const char *>(pb), static_cast<std::size_t>(nb));
    const auto da = parseDateTime(a);
    const auto db = parseDateTime(b);
    if (da && db) {
        const std::int64_t ka = da->hasDate ? da->days : 0;
        const std::int64_t kb = db->hasDate ? db->days : 0;
        if (ka != kb) {
            return ka < kb ? -1 : 1;
        }
        if (da->ticks != db->ticks) {
            return da->ticks < db->ticks ? -1 : 1;
        }
        return 0;
    }
    if (da || db) {
        return da ? -1 : 1;
    }
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) {
        return c;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string_view withoutTrailingBlanks(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

/// NOCASE without the trailing blanks of either side.
int compareTexts(void *, int na, const void *pa, int nb, const void *pb)
{
    const std::string_view a = withoutTrailingBlanks(
        std::string_view(static_cast<const char *>(pa), static_cast<std::size_t>(na)));
    const std::string_view b = withoutTrailingBlanks(
        std::string_view(static_cast<const char *>(pb), static_cast<std::size_t>(nb)));
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        auto fold = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : static_cast<unsigned>(u);
        };
        const unsigned ca = fold(a[k]);
        const unsigned cb = fold(b[k]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

/// Sort key of decimal text: numbers first, by value; other texts after, by bytes.
int compareNumbers(void *, int na, const void *pa, int nb, const void *pb)
{
    const std::string_view a(static_cast<const char *>(pa), static_cast<std::size_t>(na));
    const std::string_view b(static_cast<const char *>(pb), static_cast<std::size_t>(nb));
    const auto da = parseDecimalText(a);
    const auto db = parseDecimalText(b);
    if (da && db) {
        return compareDecimals(*da, *db);
    }
    if (da || db) {
        return da ? -1 : 1;
    }
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) {
        return c;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

void registerCollations(sqlite3 *db)
{
    sqlite3_create_collation_v2(db, kDateCollation, SQLITE_UTF8, nullptr, compareDates, nullptr);
    sqlite3_create_collation_v2(db, kDecimalCollation, SQLITE_UTF8, nullptr, compareNumbers,
                                nullptr);
    sqlite3_create_collation_v2(db, kTextCollation, SQLITE_UTF8, nullptr, compareTexts, nullptr);
}

void registerFunctions(sqlite3 *db, SessionState *state)
{
    registerExactSum(db);
    registerExactArithmetic(db, state);
    registerCollations(db);
    for (int args : {2, 3}) {
        sqlite3_create_function_v2(db, "like", args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   fnLike, nullptr, nullptr, nullptr);
    }
    for (const FunctionDef &f : kFunctionDefs) {
        const int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
        sqlite3_create_function_v2(db, f.name, f.args, flags, state, f.fn, nullptr, nullptr,
                                   nullptr);
    }
}

void createCatalogViews(sqlite3 *db)
{
    for (const char *sql : kCatalogViews) {
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
}

void refreshDatabaseList(sqlite3 *db, const std::string &dataDir)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(dataDir.c_str())) {
        while (dirent *e = readdir(dir)) {
            const std::string n = e->d_name;
            const std::string suffix = ".sqlite";
            if (n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(n.substr(0, n.size() - suffix.size()));
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        if (iequals(a, "master") != iequals(b, "master")) {
            return iequals(a, "master");
        }
        return toLower(a) < toLower(b);
    });
    sqlite3_exec(db, "DELETE FROM temp.sysdatabases", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO temp.sysdatabases VALUES (?1, ?2)", -1, &st, nullptr) !=
        SQLITE_OK) {
        return;
    }
    // Ids 2 to 4 belong to tempdb, model and msdb on a real server.
    int id = 5;
    for (const std::string &n : names) {
        sqlite3_bind_text(st, 1, n.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, iequals(n, "master") ? 1 : id++);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

} // namespace tds::sql
