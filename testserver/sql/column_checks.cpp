#include "sql/column_checks.h"

#include "sql/date_time.h"
#include "sql/errors.h"
#include "sql/functions.h"
#include "sql/numbers.h"
#include "sql/tokenizer.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <sqlite3.h>
#include <string_view>
#include <vector>

namespace tds::sql {

namespace {

/// A declared column type as the checks need it.
struct Declared
{
    enum Kind {
        Unchecked,
        Integer,
        Bit,
        Decimal,
        Money,
        Float,
        DateTime,
        SmallDateTime,
        DateTime2, // also date, time and datetimeoffset: only their text is checked
        Date,
        Time,
        Text,   // char, varchar, nchar, nvarchar with a length
        Binary, // binary, varbinary with a length
        Guid,
    };
    Kind kind = Unchecked;
    std::string name; // the bare type name, lower case
    std::int64_t low = 0;
    std::int64_t high = 0;
    int length = 0; // Text: characters (UTF-16 units for n-types); Binary: bytes
    int precision = 0;
    int scale = 0;
    bool unicode = false;
    bool fixed = false; // char(n), nchar(n): padded to n
};

/// "nvarchar(50)" -> name "nvarchar", args {"50"}
Declared classify(std::string_view text)
{
    std::string cleaned;
    for (char c : withoutStorageWord(text)) {
        if (c != '[' && c != ']' && c != '"') {
            cleaned.push_back(c);
        }
    }
    cleaned = toLower(trimmed(cleaned));
    const std::size_t open = cleaned.find('(');
    Declared d;
    d.name = trimmed(cleaned.substr(0, open));
    std::vector<std::string> args;
    if (open != std::string::npos) {
        const std::size_t close = cleaned.find(')', open);
        std::string cur;
        for (char c : cleaned.substr(open + 1, close - open - 1) + ",") {
            if (c == ',') {
                args.push_back(trimmed(cur));
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
    }
    auto number = [&](std::size_t k, int fallback) {
        std::int64_t v = 0;
        return k < args.size() && parseInteger(args[k], v) ? static_cast<int>(v) : fallback;
    };
    const bool isMax = !args.empty() && (args[0] == "max" || args[0] == "-1");
    const std::string &n = d.name;
    if (n == "tinyint") {
        d = {Declared::Integer, n, 0, 255};
    } else if (n == "smallint") {
        d = {Declared::Integer, n, -32768, 32767};
    } else if (n == "int" || n == "integer") {
        d = {Declared::Integer, "int", INT32_MIN, INT32_MAX};
    } else if (n == "bigint") {
        d = {Declared::Integer, n, INT64_MIN, INT64_MAX};
    } else if (n == "bit") {
        d.kind = Declared::Bit;
    } else if (n == "decimal" || n == "numeric" || n == "dec") {
        d.kind = Declared::Decimal;
        d.precision = number(0, 18);
        d.scale = number(1, 0);
    } else if (n == "money") {
        d.kind = Declared::Money;
        d.precision = 19;
        d.scale = 4;
    } else if (n == "smallmoney") {
        d.kind = Declared::Money;
        d.precision = 10;
        d.scale = 4;
    } else if (n == "float" || n == "real" || n == "double precision") {
        d.kind = Declared::Float;
    } else if (n == "datetime") {
        d.kind = Declared::DateTime;
    } else if (n == "smalldatetime") {
        d.kind = Declared::SmallDateTime;
    } else if (n == "datetime2" || n == "datetimeoffset") {
        d.kind = Declared::DateTime2;
    } else if (n == "date") {
        d.kind = Declared::Date;
    } else if (n == "time") {
        d.kind = Declared::Time;
    } else if (n == "char" || n == "varchar" || n == "nchar" || n == "nvarchar" ||
               n == "character" || n == "character varying") {
        if (!isMax) {
            d.kind = Declared::Text;
            // In a column definition a missing length means 1, as in SQL Server.
            d.length = number(0, 1);
            d.unicode = n[0] == 'n';
            d.fixed = n == "char" || n == "nchar" || n == "character";
        }
    } else if (n == "binary" || n == "varbinary") {
        if (!isMax) {
            d.kind = Declared::Binary;
            d.length = number(0, 1);
        }
    } else if (n == "uniqueidentifier") {
        d.kind = Declared::Guid;
    }
    return d;
}

void raise(sqlite3_context *ctx, int number, int state, const std::string &text)
{
    const std::string msg = std::string(kErrorPrefix) + std::to_string(number) + "/" +
                            std::to_string(state) + ":" + text;
    sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
}

std::string_view textOf(sqlite3_value *v)
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

/// Where each character starts, and the length SQL Server counts: UTF-16 units for
/// Unicode columns, one byte per character for the single-byte code page.
struct Measured
{
    std::vector<std::size_t> starts;
    std::vector<int> widths;
};

Measured measure(std::string_view s, bool unicode)
{
    Measured m;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        if ((c & 0xC0) != 0x80) {
            m.starts.push_back(k);
            m.widths.push_back(unicode && c >= 0xF0 ? 2 : 1);
        }
    }
    return m;
}

std::string overflowText(const Declared &d)
{
    return "Arithmetic overflow error converting expression to data type " + d.name + ".";
}

/// Returns true when the value may be stored; otherwise has raised the error.
bool checkInteger(sqlite3_context *ctx, sqlite3_value *v, const Declared &d)
{
    std::int64_t i = 0;
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        i = sqlite3_value_int64(v);
        break;
    case SQLITE_FLOAT: {
        const double x = std::trunc(sqlite3_value_double(v));
        if (!(x >= -9.2e18 && x <= 9.2e18)) {
            raise(ctx, 8115, 2, overflowText(d));
            return false;
        }
        i = static_cast<std::int64_t>(x);
        break;
    }
    case SQLITE_TEXT:
        if (!parseInteger(textOf(v), i)) {
            raise(ctx, 245, 1,
                  "Conversion failed when converting the varchar value '" + std::string(textOf(v)) +
                      "' to data type " + d.name + ".");
            return false;
        }
        break;
    default:
        return true; // binary converts to integers implicitly
    }
    if (i >= d.low && i <= d.high) {
        return true;
    }
    // A value that is an int but not a tinyint or smallint is 220; beyond int, 8115.
    if ((d.name == "tinyint" || d.name == "smallint") && i >= INT32_MIN && i <= INT32_MAX) {
        raise(ctx, 220, 2,
              "Arithmetic overflow error for data type " + d.name +
                  ", value = " + std::to_string(i) + ".");
    } else {
        raise(ctx, 8115, 2, overflowText(d));
    }
    return false;
}

bool checkBit(sqlite3_context *ctx, sqlite3_value *v)
{
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        return true;
    }
    const std::string t = toLower(trimmed(textOf(v)));
    double d = 0;
    if (t == "true" || t == "false" || parseReal(t, d)) {
        return true;
    }
    raise(ctx, 245, 1,
          "Conversion failed when converting the varchar value '" + std::string(textOf(v)) +
              "' to data type bit.");
    return false;
}

bool checkDecimal(sqlite3_context *ctx, sqlite3_value *v, const Declared &d)
{
    std::string source;
    std::string from;
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        source = std::to_string(sqlite3_value_int64(v));
        from = "int";
        break;
    case SQLITE_FLOAT: {
        // Only a column made before exact storage (NUMERIC affinity) still turns the
        // client's text into a double; one that the double moved past the type's limit is
        // refused rather than stored changed.
        const double x = sqlite3_value_double(v);
        source = formatReal(x);
        from = "numeric";
        break;
    }
    case SQLITE_TEXT: {
        source = std::string(textOf(v));
        // A decimal or money column keeps exact text, so SQLite has already made text of
        // any number on its way in: one that reads as a number was a numeric literal (a
        // float one with an exponent), as a client writes most numbers.
        double probe = 0;
        from = !parseReal(source, probe)                         ? "varchar"
               : source.find_first_of("eE") != std::string::npos ? "float"
                                                                 : "numeric";
        break;
    }
    default:
        return true;
    }
    std::string exact;
    if (roundDecimal(source, d.precision, d.scale, exact)) {
        if (d.kind != Declared::Money) {
            return true;
        }
        // money and smallmoney end inside their integer ranges, not at a digit count.
        const std::string limit = d.name == "money" ? "922337203685477.5807" : "214748.3647";
        const bool neg = !exact.empty() && exact[0] == '-';
        const std::string mag = neg ? exact.substr(1) : exact;
        const std::string lowLimit = d.name == "money" ? "922337203685477.5808" : "214748.3648";
        const std::string &bound = neg ? lowLimit : limit;
        if (mag.size() < bound.size() || (mag.size() == bound.size() && mag <= bound)) {
            return true;
        }
    } else if (sqlite3_value_type(v) == SQLITE_TEXT) {
        double probe = 0;
        if (!parseReal(source, probe)) {
            if (d.kind == Declared::Money) {
                raise(ctx, 235, 0,
                      "Cannot convert a char value to money. The char value has incorrect "
                      "syntax.");
            } else {
                raise(ctx, 8114, 5, "Error converting data type varchar to numeric.");
            }
            return false;
        }
    }
    if (d.kind == Declared::Money) {
        raise(ctx, 8115, 2, overflowText(d));
    } else {
        // A number with a fraction arrives here as a double, but was a numeric literal.
        raise(ctx, 8115, 8,
              "Arithmetic overflow error converting " + from + " to data type numeric.");
    }
    return false;
}

bool checkFloat(sqlite3_context *ctx, sqlite3_value *v)
{
    double d = 0;
    if (sqlite3_value_type(v) != SQLITE_TEXT || parseReal(textOf(v), d)) {
        return true;
    }
    raise(ctx, 8114, 5, "Error converting data type varchar to float.");
    return false;
}

bool checkDate(sqlite3_context *ctx, sqlite3_value *v, const Declared &d)
{
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        // Numbers count days since 1900 for datetime and smalldatetime only.
        if (d.kind == Declared::DateTime || d.kind == Declared::SmallDateTime) {
            return true;
        }
        raise(ctx, 206, 2,
              std::string("Operand type clash: ") + (type == SQLITE_INTEGER ? "int" : "float") +
                  " is incompatible with " + d.name);
        return false;
    }
    if (type != SQLITE_TEXT) {
        return true;
    }
    const auto p = parseDateTime(textOf(v));
    const bool legacy = d.kind == Declared::DateTime || d.kind == Declared::SmallDateTime;
    if (!p || (d.kind == Declared::Time && p->hasDate && !p->hasTime) ||
        p->writtenFractionDigits > (legacy ? kLegacyFractionDigits : kFractionDigits)) {
        raise(ctx, 241, 1,
              "Conversion failed when converting date and/or time from character string.");
        return false;
    }
    const std::int64_t days = p->hasDate ? p->days : kDaysTo1900;
    bool inRange = true;
    if (d.kind == Declared::DateTime) {
        inRange = days >= daysFromCivil(1753, 1, 1);
    } else if (d.kind == Declared::SmallDateTime) {
        // The last value, 2079-06-06 23:59, takes times up to 29.998 seconds past it.
        const std::int64_t last = daysFromCivil(2079, 6, 6);
        inRange = days >= kDaysTo1900 &&
                  (days < last ||
                   (days == last && p->ticks < (23 * 3600 + 59 * 60 + 29.999) * kTicksPerSecond));
    }
    if (!inRange) {
        raise(ctx, 242, 3,
              "The conversion of a varchar data type to a " + d.name +
                  " data type resulted in an out-of-range value.");
        return false;
    }
    return true;
}

bool checkGuid(sqlite3_context *ctx, sqlite3_value *v)
{
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        return true;
    }
    std::string s = trimmed(textOf(v));
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    }
    bool ok = s.size() == 36;
    for (std::size_t k = 0; ok && k < s.size(); ++k) {
        const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        ok = dash ? s[k] == '-' : std::isxdigit(static_cast<unsigned char>(s[k])) != 0;
    }
    if (!ok) {
        raise(ctx, 8169, 2,
              "Conversion failed when converting from a character string to uniqueidentifier.");
    }
    return ok;
}

void raiseTruncation(sqlite3_context *ctx, const std::string &table, const std::string &column,
                     const std::string &kept)
{
    // SQL Server 2019 and later (database compatibility 150) name the column and value.
    raise(ctx, 2628, 1,
          "String or binary data would be truncated in table '" + table + "', column '" + column +
              "'. Truncated value: '" + kept + "'.");
}

bool checkText(sqlite3_context *ctx, sqlite3_value *v, const Declared &d, const std::string &table,
               const std::string &column)
{
    if (sqlite3_value_type(v) == SQLITE_BLOB) {
        return true;
    }
    const std::string_view s = textOf(v);
    const Measured m = measure(s, d.unicode);
    int units = 0;
    std::size_t k = 0;
    for (; k < m.starts.size(); ++k) {
        if (units + m.widths[k] > d.length) {
            break;
        }
        units += m.widths[k];
    }
    if (k == m.starts.size()) {
        return true;
    }
    // Only blanks beyond the length: SQL Server drops them without a word.
    if (s.substr(m.starts[k]).find_first_not_of(' ') == std::string_view::npos) {
        return true;
    }
    raiseTruncation(ctx, table, column, std::string(s.substr(0, m.starts[k])));
    return false;
}

bool checkBinary(sqlite3_context *ctx, sqlite3_value *v, const Declared &d,
                 const std::string &table, const std::string &column)
{
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_TEXT) {
        raise(ctx, 257, 3,
              "Implicit conversion from data type varchar to " + d.name +
                  " is not allowed. Use the CONVERT function to run this query.");
        return false;
    }
    if (type != SQLITE_BLOB || sqlite3_value_bytes(v) <= d.length) {
        return true;
    }
    raiseTruncation(ctx, table, column, "");
    return false;
}

/// tds_check_value(value, declared type, table as named in errors, column): NULL, or the
/// error SQL Server raises when the value does not fit the column.
void fnCheckValue(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_result_null(ctx);
    sqlite3_value *v = argv[0];
    if (sqlite3_value_type(v) == SQLITE_NULL) {
        return;
    }
    const Declared d = classify(textOf(argv[1]));
    const std::string table(textOf(argv[2]));
    const std::string column(textOf(argv[3]));
    switch (d.kind) {
    case Declared::Integer:
        checkInteger(ctx, v, d);
        break;
    case Declared::Bit:
        checkBit(ctx, v);
        break;
    case Declared::Decimal:
    case Declared::Money:
        checkDecimal(ctx, v, d);
        break;
    case Declared::Float:
        checkFloat(ctx, v);
        break;
    case Declared::DateTime:
    case Declared::SmallDateTime:
    case Declared::DateTime2:
    case Declared::Date:
    case Declared::Time:
        checkDate(ctx, v, d);
        break;
    case Declared::Text:
        checkText(ctx, v, d, table, column);
        break;
    case Declared::Binary:
        checkBinary(ctx, v, d, table, column);
        break;
    case Declared::Guid:
        checkGuid(ctx, v);
        break;
    case Declared::Unchecked:
        break;
    }
}

/// tds_round_minute(value): a smalldatetime as SQL Server stores it, rounded to the minute
/// (29.998 seconds and less down, 29.999 and more up).
void fnRoundMinute(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_value *v = argv[0];
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, v);
        return;
    }
    const auto p = parseDateTime(textOf(v));
    if (!p) {
        sqlite3_result_value(ctx, v);
        return;
    }
    std::int64_t days = p->hasDate ? p->days : kDaysTo1900;
    std::int64_t ticks = p->ticks;
    roundToMinute(days, ticks);
    const std::string out = formatDateTime(days, ticks, true, true, -1);
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

/// Kinds whose stored form is what CAST to the column's type makes of a value.
bool storedAsCast(Declared::Kind k)
{
    return k == Declared::Integer || k == Declared::Bit || k == Declared::Decimal ||
           k == Declared::Money || k == Declared::DateTime || k == Declared::DateTime2 ||
           k == Declared::Date || k == Declared::Time;
}

/// tds_fit(value, declared type): the value as its column keeps it: numbers, bits and dates
/// in the type's own form, a text or binary value cut to the column's length.
void fnFit(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    sqlite3_value *v = argv[0];
    const Declared d = classify(textOf(argv[1]));
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_BLOB && d.kind == Declared::Binary && sqlite3_value_bytes(v) > d.length) {
        sqlite3_result_blob(ctx, sqlite3_value_blob(v), d.length, SQLITE_TRANSIENT);
        return;
    }
    if ((d.kind == Declared::Decimal || d.kind == Declared::Money) &&
        (type == SQLITE_TEXT || type == SQLITE_INTEGER)) {
        // The exact digits, at the column's scale: '12.50' in a decimal(10,2) whatever the
        // client wrote, as CONVERT to varchar then shows it.
        std::string exact;
        if (roundDecimal(textOf(v), d.precision, d.scale, exact)) {
            sqlite3_result_text(ctx, exact.data(), static_cast<int>(exact.size()),
                                SQLITE_TRANSIENT);
        } else {
            sqlite3_result_value(ctx, v); // refused before it got here
        }
        return;
    }
    if (storedAsCast(d.kind) && type != SQLITE_NULL) {
        // What CAST makes of the value is what SQL Server keeps: 3.7 in an int is 3, 5 in a
        // bit is 1, 1.235 in a decimal(10,2) is 1.24, '20240131' in a date is '2024-01-31'.
        const auto target = parseTypeName(textOf(argv[1]));
        const CastResult r = target ? castValue(v, *target, true, 0) : CastResult{};
        if (!target || r.errorNumber != 0) {
            sqlite3_result_value(ctx, v); // refused before it got here
            return;
        }
        switch (r.kind) {
        case CastResult::Integer:
            sqlite3_result_int64(ctx, r.i);
            return;
        case CastResult::Real:
            sqlite3_result_double(ctx, r.d);
            return;
        case CastResult::Text:
            sqlite3_result_text(ctx, r.s.data(), static_cast<int>(r.s.size()), SQLITE_TRANSIENT);
            return;
        default:
            sqlite3_result_value(ctx, v);
            return;
        }
    }
    if (type != SQLITE_TEXT || d.kind != Declared::Text) {
        sqlite3_result_value(ctx, v);
        return;
    }
    const std::string_view s = textOf(v);
    const Measured m = measure(s, d.unicode);
    int units = 0;
    std::size_t k = 0;
    for (; k < m.starts.size() && units + m.widths[k] <= d.length; ++k) {
        units += m.widths[k];
    }
    const std::size_t keep = k < m.starts.size() ? m.starts[k] : s.size();
    if (d.fixed && units < d.length) {
        // char(n) and nchar(n) keep n characters, blanks after the value
        // (https://learn.microsoft.com/en-us/sql/t-sql/statements/set-ansi-padding-transact-sql).
        std::string padded(s.substr(0, keep));
        padded.append(static_cast<std::size_t>(d.length - units), ' ');
        sqlite3_result_text(ctx, padded.data(), static_cast<int>(padded.size()), SQLITE_TRANSIENT);
        return;
    }
    sqlite3_result_text(ctx, s.data(), static_cast<int>(keep), SQLITE_TRANSIENT);
}

long long schemaVersion(sqlite3 *db, const char *schema)
{
    const std::string sql = std::string("PRAGMA ") + schema + ".schema_version";
    sqlite3_stmt *st = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
}

struct TableColumns
{
    std::string schema;
    std::string table;
    std::vector<std::pair<std::string, std::string>> columns; // name, declared type
};

std::vector<TableColumns> tablesOf(sqlite3 *db)
{
    std::vector<TableColumns> out;
    for (const char *schema : {"main", "temp"}) {
        sqlite3_stmt *st = nullptr;
        const std::string sql =
            std::string("SELECT m.name, p.name, p.type FROM ") + schema +
            ".sqlite_schema m JOIN pragma_table_info(m.name, '" + schema +
            "') p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "ORDER BY m.name, p.cid";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            continue;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            const std::string table = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            if (out.empty() || out.back().schema != schema || out.back().table != table) {
                out.push_back({schema, table, {}});
            }
            const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
            out.back().columns.emplace_back(
                reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
                type != nullptr ? type : "");
        }
        sqlite3_finalize(st);
    }
    return out;
}

void exec(sqlite3 *db, const std::string &sql)
{
    // A table SQLite cannot put a trigger on (WITHOUT ROWID for the rounding) stays
    // unchecked rather than failing the statement that wanted to write.
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

constexpr const char *kTriggerPrefix = "tds_column_check ";

void dropOwnTriggers(sqlite3 *db)
{
    std::vector<std::string> names;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM temp.sqlite_schema WHERE type = 'trigger' "
                           "AND substr(name, 1, 17) = 'tds_column_check '",
                           -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        }
    }
    sqlite3_finalize(st);
    for (const std::string &n : names) {
        exec(db, "DROP TRIGGER IF EXISTS temp." + quoteName(n));
    }
}

void createTriggers(sqlite3 *db, const TableColumns &t, const std::string &database,
                    bool ansiWarnings)
{
    const std::string display =
        (t.schema == "temp" ? std::string("tempdb") : database) + ".dbo." + t.table;
    const std::string target = t.schema + "." + quoteName(t.table);
    std::string checksInsert;
    std::string checksUpdate;
    std::vector<std::string> minuteColumns;
    std::vector<std::pair<std::string, std::string>> fitColumns; // quoted name, type
    std::vector<std::string> exactColumns;                       // quoted names
    for (const auto &[name, type] : t.columns) {
        const Declared d = classify(type);
        if (d.kind == Declared::Unchecked) {
            continue;
        }
        const std::string args =
            ", " + quoteString(type) + ", " + quoteString(display) + ", " + quoteString(name) + ")";
        const std::string col = quoteName(name);
        if (d.kind == Declared::Text || (!ansiWarnings && d.kind == Declared::Binary) ||
            (storedAsCast(d.kind) && d.name != "datetimeoffset")) {
            // Blanks beyond a text's length are dropped, as SQL Server drops them; with
            // ANSI_WARNINGS off anything beyond it.
            fitColumns.emplace_back(col, type);
        }
        if (d.kind == Declared::Decimal || d.kind == Declared::Money || d.kind == Declared::Text) {
            exactColumns.push_back(col);
        }
        if (!ansiWarnings && (d.kind == Declared::Text || d.kind == Declared::Binary)) {
            continue;
        }
        checksInsert +=
            (checksInsert.empty() ? "" : ", ") + std::string("tds_check_value(NEW.") + col + args;
        // An update checks only what it changes: a row it leaves alone stays as it is.
        checksUpdate += (checksUpdate.empty() ? "" : ", ") + std::string("CASE WHEN NEW.") + col +
                        " IS NOT OLD." + col + " THEN tds_check_value(NEW." + col + args + " END";
        if (d.kind == Declared::SmallDateTime) {
            minuteColumns.push_back(col);
        }
    }
    const std::string key = t.schema + "." + t.table;
    if (!checksInsert.empty()) {
        exec(db, "CREATE TEMP TRIGGER " + quoteName(kTriggerPrefix + key + " insert") +
                     " BEFORE INSERT ON " + target + " BEGIN SELECT " + checksInsert + "; END");
        exec(db, "CREATE TEMP TRIGGER " + quoteName(kTriggerPrefix + key + " update") +
                     " BEFORE UPDATE ON " + target + " BEGIN SELECT " + checksUpdate + "; END");
    }
    // What SQL Server changes on the way in: smalldatetime to the minute, and (with
    // ANSI_WARNINGS off) too long a text cut to its column.
    std::string sets;
    std::string differs;
    auto change = [&](const std::string &c, const std::string &expr) {
        sets += (sets.empty() ? "" : ", ") + c + " = " + expr;
        // The column's collation finds '12.5' and '12.50' equal, and 'a' and 'a   '; the
        // stored form should still be the column's.
        const bool exact =
            std::find(exactColumns.begin(), exactColumns.end(), c) != exactColumns.end();
        differs += (differs.empty() ? "" : " OR ") + c + " IS NOT " + expr +
                   (exact ? " COLLATE BINARY" : "");
    };
    for (const std::string &c : minuteColumns) {
        change(c, "tds_round_minute(" + c + ")");
    }
    for (const auto &[c, type] : fitColumns) {
        change(c, "tds_fit(" + c + ", " + quoteString(type) + ")");
    }
    if (sets.empty()) {
        return;
    }
    for (const char *event : {"INSERT", "UPDATE"}) {
        exec(db, "CREATE TEMP TRIGGER " +
                     quoteName(kTriggerPrefix + key + " round " + toLower(event)) + " AFTER " +
                     event + " ON " + target + " BEGIN UPDATE " + quoteName(t.table) + " SET " +
                     sets + " WHERE rowid = NEW.rowid AND (" + differs + "); END");
    }
}

} // namespace

void registerColumnCheckFunctions(sqlite3 *db)
{
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function_v2(db, "tds_check_value", 4, flags, nullptr, fnCheckValue, nullptr,
                               nullptr, nullptr);
    sqlite3_create_function_v2(db, "tds_round_minute", 1, flags, nullptr, fnRoundMinute, nullptr,
                               nullptr, nullptr);
    sqlite3_create_function_v2(db, "tds_fit", 2, flags, nullptr, fnFit, nullptr, nullptr, nullptr);
}

void refreshColumnChecks(sqlite3 *db, const std::string &database, bool ansiWarnings,
                         ColumnCheckState &state)
{
    const long long mainVersion = schemaVersion(db, "main");
    const long long tempVersion = schemaVersion(db, "temp");
    if (mainVersion == state.mainVersion && tempVersion == state.tempVersion &&
        state.ansiWarnings == (ansiWarnings ? 1 : 0)) {
        return;
    }
    dropOwnTriggers(db);
    for (const TableColumns &t : tablesOf(db)) {
        createTriggers(db, t, database, ansiWarnings);
    }
    state.ansiWarnings = ansiWarnings ? 1 : 0;
    state.mainVersion = schemaVersion(db, "main");
    state.tempVersion = schemaVersion(db, "temp");
}

namespace {

/// The declared type of a column named in the statement: the first of its tables that has it.
std::string declaredTypeOf(sqlite3 *db, const std::vector<std::string> &tables,
                           const std::string &column)
{
    for (const std::string &table : tables) {
        for (const char *schema : {"main", "temp"}) {
            const char *type = nullptr;
            if (sqlite3_table_column_metadata(db, schema, table.c_str(), column.c_str(), &type,
                                              nullptr, nullptr, nullptr, nullptr) == SQLITE_OK) {
                return type != nullptr ? type : "";
            }
        }
    }
    return {};
}

const char *operatorWords(const Token &x)
{
    if (x.isSymbol("=")) {
        return "equal to";
    }
    if (x.isSymbol("<>") || x.isSymbol("!=")) {
        return "not equal to";
    }
    if (x.isSymbol("<")) {
        return "less than";
    }
    if (x.isSymbol(">")) {
        return "greater than";
    }
    if (x.isSymbol("<=")) {
        return "less than or equal to";
    }
    if (x.isSymbol(">=")) {
        return "greater than or equal to";
    }
    return nullptr;
}

} // namespace

std::optional<Message> legacyComparison(sqlite3 *db, const std::vector<Token> &tokens,
                                        const std::vector<std::size_t> &match, std::size_t b,
                                        std::size_t e, const VariableTypes &types)
{
    std::vector<std::string> tables;
    // "orders o", "orders AS o": which table a qualifier names.
    std::vector<std::pair<std::string, std::string>> aliases;
    for (std::size_t q = b; q < e; ++q) {
        if (!tokens[q].isName() || (q > b && tokens[q - 1].isSymbol("."))) {
            continue; // the column part of t.c is no table
        }
        for (const char *schema : {"main", "temp"}) {
            if (sqlite3_table_column_metadata(db, schema, tokens[q].text.c_str(), nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr) != SQLITE_OK) {
                continue;
            }
            tables.push_back(tokens[q].text);
            std::size_t a = q + 1;
            if (a < e && tokens[a].is("AS")) {
                ++a;
            }
            if (a < e && tokens[a].isName() && !isReservedWord(tokens[a].text)) {
                aliases.emplace_back(toLower(tokens[a].text), tokens[q].text);
            }
            break;
        }
    }
    if (tables.empty()) {
        return std::nullopt;
    }
    // The tables a column at q may belong to: its qualifier's, or any of the statement's.
    auto tablesFor = [&](std::size_t q) -> std::vector<std::string> {
        if (q >= b + 2 && tokens[q - 1].isSymbol(".") && tokens[q - 2].isName()) {
            const std::string qualifier = toLower(tokens[q - 2].text);
            for (const auto &[alias, table] : aliases) {
                if (alias == qualifier) {
                    return {table};
                }
            }
            for (const std::string &table : tables) {
                if (toLower(table) == qualifier) {
                    return {table};
                }
            }
        }
        return tables;
    };
    // The type name of an operand: "text", "nvarchar", "int", ... or empty when unknown.
    auto typeAt = [&](std::size_t q) -> std::string {
        const Token &x = tokens[q];
        switch (x.kind) {
        case TokenKind::String:
            return x.national ? "nvarchar" : "varchar";
        case TokenKind::Number:
            return x.text.find_first_of("eE") != std::string::npos ? "float"
                   : x.text.find('.') != std::string::npos         ? "numeric"
                                                                   : "int";
        case TokenKind::Binary:
            return "varbinary";
        case TokenKind::Variable:
            if (types) {
                if (const auto c = types(toLower(x.text))) {
                    return baseTypeName(c->type);
                }
            }
            return {};
        case TokenKind::Word:
        case TokenKind::QuotedName: {
            if (x.is("NULL")) {
                return {};
            }
            const std::string declared(
                withoutStorageWord(declaredTypeOf(db, tablesFor(q), x.text)));
            return toLower(trimmed(declared.substr(0, declared.find('('))));
        }
        default:
            return {};
        }
    };
    auto legacy = [](const std::string &t) { return t == "text" || t == "ntext" || t == "image"; };
    // ORDER BY and GROUP BY items that are a bare (qualified) column: 306 for the old types.
    for (std::size_t q = b; q + 2 < e; ++q) {
        if (!((tokens[q].is("ORDER") || tokens[q].is("GROUP")) && tokens[q + 1].is("BY"))) {
            continue;
        }
        std::size_t k = q + 2;
        while (k < e) {
            std::size_t last = k;
            while (last + 2 < e && tokens[last].isName() && tokens[last + 1].isSymbol(".")) {
                last += 2;
            }
            std::size_t after = last + 1;
            if (after < e && (tokens[after].is("ASC") || tokens[after].is("DESC"))) {
                ++after;
            }
            // Bare: the item ends here (a list's comma, a clause's keyword, the end).
            const bool ends =
                after >= e || tokens[after].isSymbol(",") || tokens[after].isSymbol(")") ||
                tokens[after].is("OFFSET") || tokens[after].is("OPTION") ||
                (tokens[after].kind == TokenKind::Word && isReservedWord(tokens[after].text));
            if (tokens[last].isName() && ends && legacy(typeAt(last))) {
                return makeError(306, 16,
                                 "The text, ntext, and image data types cannot be compared or "
                                 "sorted, except when using IS NULL or LIKE operator.",
                                 tokens[q].line, 2);
            }
            // On to the next item of the list, if there is one.
            int depth = 0;
            while (k < e && !(depth == 0 && tokens[k].isSymbol(","))) {
                if (tokens[k].isSymbol("(")) {
                    ++depth;
                } else if (tokens[k].isSymbol(")")) {
                    if (depth == 0) {
                        break;
                    }
                    --depth;
                }
                ++k;
            }
            if (k >= e || !tokens[k].isSymbol(",")) {
                break;
            }
            ++k;
        }
    }
    for (std::size_t q = b + 1; q + 1 < e; ++q) {
        const char *words = operatorWords(tokens[q]);
        if (words == nullptr || isAssignment(tokens, match, b, q)) {
            continue;
        }
        std::size_t right = q + 1;
        while (right + 2 < e && tokens[right].isName() && tokens[right + 1].isSymbol(".")) {
            right += 2; // t.c: the column is the last part
        }
        const std::string lt = typeAt(q - 1);
        const std::string rt = typeAt(right);
        if ((legacy(lt) || legacy(rt)) && !lt.empty() && !rt.empty()) {
            return makeError(402, 16,
                             "The data types " + lt + " and " + rt + " are incompatible in the " +
                                 words + " operator.",
                             tokens[q].line);
        }
    }
    return std::nullopt;
}

} // namespace tds::sql
