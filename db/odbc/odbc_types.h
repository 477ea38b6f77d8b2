#pragma once

#include "db/result_stream.h"

#include <sql.h>
#include <sqlext.h>

namespace db::odbc {

/// How an ODBC column's buffer becomes a cell of the row store.
enum class OdbcCodec {
    UInt8,     // SQL_C_UTINYINT
    Int16,     // SQL_C_SSHORT
    Int32,     // SQL_C_SLONG
    Int64,     // SQL_C_SBIGINT
    Float32,   // SQL_C_FLOAT
    Float64,   // SQL_C_DOUBLE
    Bit,       // SQL_C_BIT
    WideText,  // SQL_C_WCHAR: UTF-16, stored as UTF-8
    Binary,    // SQL_C_BINARY: the bytes as they are
    Ascii,     // SQL_C_CHAR for values whose text is digits and signs (decimals, money)
    Timestamp, // SQL_C_TYPE_TIMESTAMP
    Date,      // SQL_C_TYPE_DATE
    TimeText,  // SQL_C_CHAR "hh:mm:ss.fffffff": ODBC's own time struct has no fraction
};

/// How a column is read: its C type, its codec, the bytes a buffer holds for one row, and
/// whether it is too long to bind (read with SQLGetData in pieces instead).
struct OdbcBinding
{
    SQLSMALLINT cType = SQL_C_WCHAR;
    OdbcCodec codec = OdbcCodec::WideText;
    SQLLEN width = 0;
    bool isLong = false;
};

/// SQL Server's type codes beyond ODBC's own.
inline constexpr SQLSMALLINT sqlSsVariant = -150;
inline constexpr SQLSMALLINT sqlSsXml = -152;
inline constexpr SQLSMALLINT sqlSsTime2 = -154;
inline constexpr SQLSMALLINT sqlSsTimestampOffset = -155;

/// Fills the column's kind, length, precision, scale, SQL type and comparability from
/// what SQLDescribeCol and SQL_DESC_TYPE_NAME report, and says how to read it.
OdbcBinding describeOdbcColumn(Column &column, SQLSMALLINT sqlType, SQLULEN size,
                               SQLSMALLINT digits, const QString &typeName);

/// Days since 0001-01-01 of a date of the proleptic Gregorian calendar.
qint64 civilDays(int year, int month, int day);

} // namespace db::odbc
