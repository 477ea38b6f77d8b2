/*
 * Turns what SQLDescribeCol reports about a column into the Column's kind, length, precision,
 * scale, SQL type name and comparability, and into the OdbcBinding that says how its buffer is
 * read. Integers, reals, bits, timestamps and dates bind to fixed C structs or scalars. Decimals
 * and times come as narrow text, binaries as raw bytes, and every other type as UTF-16 text
 * through wideText. civilDays turns a calendar date into a day count.
 */
#include "db/odbc/odbc_types.h"

namespace db::odbc {

namespace {

// Text columns longer than this (in characters) are read in pieces rather than bound: a
// block of rows of nvarchar(max) width would not fit in memory.
constexpr SQLULEN longestBoundText = 4000;
// Binary columns wider than this many bytes, or of unreported size, are read in pieces, and this
// is then the byte width of each piece.
constexpr SQLULEN longestBoundBinary = 8000;

// Case-insensitive, so a driver reporting "MONEY" or "Money" still matches "money".
bool named(const QString &typeName, const char *name)
{
    return typeName.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// The buffer width equals the fixed byte length, so a bigint column gets an 8-byte slot per row.
OdbcBinding fixed(Column &column, ValueKind kind, qint64 length, SQLSMALLINT cType, OdbcCodec codec)
{
    column.kind = kind;
    column.maxLength = length;
    return {cType, codec, SQLLEN(length), false};
}

// With 2-byte SQLWCHAR, nvarchar(50) binds (50+1)*2 = 102 bytes and gets maxLength 150, since one
// UTF-16 unit becomes at most 3 UTF-8 bytes. A long column instead gets a 4001-character piece
// buffer, and an unknown size (0) leaves maxLength 0.
OdbcBinding wideText(Column &column, ValueKind kind, SQLULEN size, bool forceLong)
{
    column.kind = kind;
    OdbcBinding binding{SQL_C_WCHAR, OdbcCodec::WideText, 0, false};
    if (forceLong || size == 0 || size > longestBoundText) {
        binding.isLong = true;
        binding.width = SQLLEN(longestBoundText + 1) * SQLLEN(sizeof(SQLWCHAR));
        column.maxLength = size == 0 ? 0 : qint64(size) * 3;
    } else {
        // Room for every character and the terminator the driver always writes.
        binding.width = SQLLEN(size + 1) * SQLLEN(sizeof(SQLWCHAR));
        column.maxLength = qint64(size) * 3;
    }
    return binding;
}

} // namespace

qint64 civilDays(int year, int month, int day)
{
    // Days from the civil date, counted in 400-year eras from 0000-03-01.
    const qint64 y = qint64(year) - (month <= 2 ? 1 : 0);
    // Subtracting 399 makes the division round down for negative years, so y = -1 falls in era -1,
    // not 0.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    // Months count from March (March 0, January 10), so the leap day ends the year: January 1
    // gives (153*10+2)/5 + 0 = 306.
    const qint64 doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // Example: 2000-03-01 gives y 2000, era 5, yoe 0, doy 0, doe 0, so 5*146097 - 306 = 730179.
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 0001-01-01 is day 306 of that count.
    return era * 146097 + doe - 306;
}

OdbcBinding describeOdbcColumn(Column &column, SQLSMALLINT sqlType, SQLULEN size,
                               SQLSMALLINT digits, const QString &typeName)
{
    column.nativeType = sqlType;
    column.precision = int(size);
    column.scale = digits;
    // Cleared first so a case that sets no SQL type name leaves it empty.
    column.sqlType.clear();
    column.comparable = true;
    switch (sqlType) {
    case SQL_TINYINT:
        return fixed(column, ValueKind::Integer, 1, SQL_C_UTINYINT, OdbcCodec::UInt8);
    case SQL_SMALLINT:
        return fixed(column, ValueKind::Integer, 2, SQL_C_SSHORT, OdbcCodec::Int16);
    case SQL_INTEGER:
        return fixed(column, ValueKind::Integer, 4, SQL_C_SLONG, OdbcCodec::Int32);
    case SQL_BIGINT:
        return fixed(column, ValueKind::Integer, 8, SQL_C_SBIGINT, OdbcCodec::Int64);
    case SQL_REAL:
        return fixed(column, ValueKind::Real, 4, SQL_C_FLOAT, OdbcCodec::Float32);
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return fixed(column, ValueKind::Real, 8, SQL_C_DOUBLE, OdbcCodec::Float64);
    case SQL_BIT:
        return fixed(column, ValueKind::Boolean, 1, SQL_C_BIT, OdbcCodec::Bit);
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
        column.kind = ValueKind::Decimal;
        // money and smallmoney arrive as decimal types. They keep their own lower-case name, and
        // the scale is forced to 4.
        if (named(typeName, "money") || named(typeName, "smallmoney")) {
            column.sqlType = typeName.toLower();
            column.scale = 4;
        }
        // Sign, point, a leading zero and the terminator around the digits.
        const SQLLEN width = SQLLEN(size) + 4;
        // Example: decimal(10,2) reports size 10, so the buffer holds 14 bytes.
        column.maxLength = width;
        return {SQL_C_CHAR, OdbcCodec::Ascii, width, false};
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME: {
        column.kind = ValueKind::DateTime;
        column.maxLength = 8;
        // datetime has 3 fractional digits and smalldatetime none; any other timestamp is named
        // datetime2 with the reported digits.
        if (named(typeName, "datetime")) {
            column.sqlType = QStringLiteral("datetime");
            column.scale = 3;
        } else if (named(typeName, "smalldatetime")) {
            column.sqlType = QStringLiteral("smalldatetime");
            column.scale = 0;
        } else {
            column.sqlType = QStringLiteral("datetime2(%1)").arg(digits);
        }
        return {SQL_C_TYPE_TIMESTAMP, OdbcCodec::Timestamp, SQLLEN(sizeof(SQL_TIMESTAMP_STRUCT)),
                false};
    }
    case SQL_TYPE_DATE:
        column.kind = ValueKind::Date;
        column.maxLength = 4;
        column.sqlType = QStringLiteral("date");
        return {SQL_C_TYPE_DATE, OdbcCodec::Date, SQLLEN(sizeof(SQL_DATE_STRUCT)), false};
    case sqlSsTime2:
    case SQL_TYPE_TIME:
        column.kind = ValueKind::Time;
        column.maxLength = 8;
        column.sqlType = QStringLiteral("time(%1)").arg(digits);
        // 32 bytes hold "hh:mm:ss.fffffff" (16 characters) and the terminator with room to spare.
        return {SQL_C_CHAR, OdbcCodec::TimeText, 32, false};
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
        return wideText(column, ValueKind::Text, size, false);
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
        // text and ntext are not comparable; varchar(max) and nvarchar(max) are.
        column.comparable = !named(typeName, "text") && !named(typeName, "ntext");
        return wideText(column, ValueKind::Text, size, true);
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
        column.kind = ValueKind::Binary;
        column.comparable = !named(typeName, "image");
        // varbinary(max) reports size 0 and is read in 8000-byte pieces; binary(16) binds 16 bytes
        // per row.
        const bool isLong = sqlType == SQL_LONGVARBINARY || size == 0 || size > longestBoundBinary;
        column.maxLength = qint64(size);
        return {SQL_C_BINARY, OdbcCodec::Binary,
                isLong ? SQLLEN(longestBoundBinary) : SQLLEN(qMax<SQLULEN>(size, 1)), isLong};
    }
    case SQL_GUID:
        column.sqlType = QStringLiteral("uniqueidentifier");
        // A GUID's text form is 36 characters, so it binds (36+1) wide characters.
        return wideText(column, ValueKind::Other, 36, false);
    case sqlSsXml:
        column.comparable = false;
        return wideText(column, ValueKind::Other, size, true);
    case sqlSsTimestampOffset:
        // A datetimeoffset's text needs at least 34 characters whatever size the driver reports.
        return wideText(column, ValueKind::Other, qMax<SQLULEN>(size, 34), false);
    default:
        // sql_variant and whatever else: the driver's text of the value.
        return wideText(column, ValueKind::Other, size, sqlType == sqlSsVariant);
    }
}

} // namespace db::odbc
