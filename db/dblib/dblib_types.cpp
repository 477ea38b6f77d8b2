#include "db/dblib/dblib_types.h"

#include <array>

namespace db {

namespace {

// Type codes of FreeTDS's tds.h that sybdb.h does not name.
constexpr int sybUniqueIdentifier = 36;
constexpr int sybMsXml = 241;
constexpr int sybMsDateTimeOffset = 43;

using K = ValueKind;
using C = DbLibCodec;

constexpr std::array types{
    DbLibType{SYBINT1, K::Integer, C::UInt8, "", -1, true},
    DbLibType{SYBINT2, K::Integer, C::Int16, "", -1, true},
    DbLibType{SYBINT4, K::Integer, C::Int32, "", -1, true},
    DbLibType{SYBINT8, K::Integer, C::Int64, "", -1, true},
    DbLibType{SYBREAL, K::Real, C::Float32, "", -1, true},
    DbLibType{SYBFLT8, K::Real, C::Float64, "", -1, true},
    DbLibType{SYBBIT, K::Boolean, C::Bit, "", -1, true},
    DbLibType{SYBBITN, K::Boolean, C::Bit, "", -1, true},
    DbLibType{SYBCHAR, K::Text, C::Bytes, "", -1, true},
    DbLibType{SYBVARCHAR, K::Text, C::Bytes, "", -1, true},
    DbLibType{SYBNVARCHAR, K::Text, C::Bytes, "", -1, true},
    DbLibType{SYBTEXT, K::Text, C::Bytes, "", -1, false},
    DbLibType{SYBNTEXT, K::Text, C::Bytes, "", -1, false},
    DbLibType{SYBBINARY, K::Binary, C::Bytes, "", -1, true},
    DbLibType{SYBVARBINARY, K::Binary, C::Bytes, "", -1, true},
    DbLibType{SYBIMAGE, K::Binary, C::Bytes, "", -1, false},
    DbLibType{SYBDECIMAL, K::Decimal, C::Converted, "", -1, true},
    DbLibType{SYBNUMERIC, K::Decimal, C::Converted, "", -1, true},
    // The library writes money with four places, as the server does.
    DbLibType{SYBMONEY, K::Decimal, C::Converted, "money", 4, true},
    DbLibType{SYBMONEY4, K::Decimal, C::Converted, "smallmoney", 4, true},
    // 1/300 s, which the server writes as milliseconds.
    DbLibType{SYBDATETIME, K::DateTime, C::DateTime, "datetime", 3, true},
    DbLibType{SYBDATETIME4, K::DateTime, C::DateTime4, "smalldatetime", 0, true},
    DbLibType{SYBMSDATETIME2, K::DateTime, C::DateTimeAll, "datetime2(%1)", -1, true},
    DbLibType{SYBMSDATE, K::Date, C::DateTimeAll, "date", -1, true},
    DbLibType{SYBMSTIME, K::Time, C::DateTimeAll, "time(%1)", -1, true},
    DbLibType{sybUniqueIdentifier, K::Other, C::Converted, "uniqueidentifier", -1, true},
    // Text with its offset, as the server writes it: the library's own text drops the
    // offset, and a value read back without it would find no row.
    DbLibType{sybMsDateTimeOffset, K::Other, C::Offset, "datetimeoffset(%1)", -1, true},
    DbLibType{sybMsXml, K::Other, C::Converted, "", -1, false},
};

constexpr DbLibType otherType{0, K::Other, C::Converted, "", -1, true};

} // namespace

const DbLibType &dbLibType(int code)
{
    for (const DbLibType &type : types) {
        if (type.code == code) {
            return type;
        }
    }
    return otherType;
}

void describeDbLibColumn(Column &column)
{
    const DbLibType &type = dbLibType(column.nativeType);
    column.kind = type.kind;
    if (type.scale >= 0) {
        column.scale = type.scale;
    }
    column.sqlType = QString::fromLatin1(type.sqlType);
    if (column.sqlType.contains(QLatin1String("%1"))) {
        column.sqlType = column.sqlType.arg(column.scale);
    }
    column.comparable = type.comparable;
}

} // namespace db
