#pragma once

#include "db/result_stream.h"

#include <sybdb.h>

namespace db {

/// How a DB-Library column's bytes become a cell of the row store.
enum class DbLibCodec {
    UInt8,
    Int16,
    Int32,
    Int64,
    Float32,
    Float64,
    Bit,
    Bytes,       // text in the login's UTF-8, or binary: the bytes as they are
    DateTime,    // DBDATETIME: days since 1900 and 1/300 s
    DateTime4,   // DBDATETIME4: days since 1900 and minutes
    DateTimeAll, // DBDATETIMEALL: datetime2, date and time, 100 ns whatever the scale
    Offset,      // DBDATETIMEALL of a datetimeoffset: UTC and the offset, written as text
    Converted,   // anything else: the library's own text (dbconvert to SYBCHAR)
};

/// What the program knows of one DB-Library type code: the one table that the result
/// stream, the literals and the write-back read, directly or through Column.
struct DbLibType
{
    int code;
    ValueKind kind;
    DbLibCodec codec;
    /// The server's type for a cast of a literal; "%1" stands for the column's scale.
    /// Empty where a literal needs no cast.
    const char *sqlType;
    /// Digits of the fraction the library writes; -1 to take the column's own scale.
    int scale;
    /// False for the types the server cannot compare with = (text, ntext, image, xml).
    bool comparable;
};

/// The entry for a type code; codes the table does not name come back as Converted text.
const DbLibType &dbLibType(int code);

/// Fills the column's kind, SQL type, scale and comparability from its type code.
void describeDbLibColumn(Column &column);

} // namespace db
