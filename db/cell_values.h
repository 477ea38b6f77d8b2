#pragma once

#include "db/result_stream.h"
#include "db/row_store.h"
#include "db/sql_text.h"

#include <QString>
#include <QVariant>

/// One cell's value in its three forms: as the row store keeps it, as a typed QVariant
/// for the grid and the write-back, and as text (shown, typed, or written into a
/// statement).
///
/// The QVariant of a cell holds, by the column's kind: Integer qint64, Real double,
/// Boolean bool, Text/Decimal/Other QString, Binary QByteArray, DateTime qint64 ticks of
/// 100 ns since 0001-01-01 00:00, Date qint64 days since 0001-01-01, Time qint64 ticks
/// since midnight. Qt's own date types stop at milliseconds; datetime2 and time keep seven
/// digits. A null QVariant is SQL NULL.
namespace db {

/// Date and time values count 100 ns ticks, the finest step the server's types have.
constexpr qint64 ticksPerMillisecond = 10'000;
constexpr qint64 ticksPerSecond = 1000 * ticksPerMillisecond;
constexpr qint64 ticksPerMinute = 60 * ticksPerSecond;
constexpr qint64 ticksPerDay = 1440 * ticksPerMinute;

StoreType storeTypeFor(const Column &column);

QVariant cellValue(const Column &column, const CellView &cell);
void putValue(RowBuilder &row, const Column &column, const QVariant &value);

/// What the grid shows: numbers in the C locale, dates as yyyy-MM-dd hh:mm:ss with as
/// many fraction digits as the column's scale, binary as 0x and hex. Texts and binary
/// longer than maxChars are cut with an ellipsis. NULL is not handled here.
QString displayText(const Column &column, const QVariant &value, qsizetype maxChars = -1);

/// The text an editor starts with: displayText uncut; empty for NULL.
QString editText(const Column &column, const QVariant &value);

/// The typed value of text typed into a cell of the column. An empty text is NULL for
/// every kind but text, where it is the empty string. Throws DbError for text that is no
/// value of the column's kind.
QVariant parseEditText(const Column &column, const QString &text);

/// The value as a literal of a T-SQL statement: NULL, a number, N'..' with quotes doubled,
/// 0x.., or a cast of an ISO 8601 string to the column's date or time type.
QString sqlLiteral(const Column &column, const QVariant &value);

/// Ticks of a date and time, for tests and for drivers that read the parts.
qint64 ticksOf(int year, int month, int day, int hour, int minute, int second, qint64 fraction7);
qint64 daysOf(int year, int month, int day);

/// Days since 0001-01-01 of 9999-12-31, the last day any SQL Server date type holds.
inline constexpr qint64 lastDay = 3652058;

/// What a date cell shows whose day count no server sends (a broken reply): before
/// 0001-01-01 or past 9999-12-31, or parts that make no date.
QString dateOutOfRangeText();

/// A datetimeoffset as the server writes it: the local date and time (ticks since
/// 0001-01-01), `digits` places of the second, and the offset as +hh:mm.
QString dateTimeOffsetText(qint64 localTicks, int offsetMinutes, int digits);

/// Values of two cells of the same column compare equal.
bool sameValue(const QVariant &a, const QVariant &b);

} // namespace db
