/*
 * Converts one cell value between its row-store encoding, a typed QVariant, text for showing or
 * editing, and a T-SQL literal, choosing each branch by the column's ValueKind. storeTypeFor picks
 * the store's encoding, putValue writes a QVariant into a RowBuilder and cellValue reads a
 * CellView back. displayText and editText turn the QVariant into text, parseEditText turns typed
 * text back into a QVariant (throwing DbError through notA), and sqlLiteral writes it into a
 * statement. Dates and times travel as 100 ns ticks or day counts since 0001-01-01, turned into
 * calendar dates through QDate's Julian days offset by julianOfDayZero.
 */
#include "db/cell_values.h"

#include "db/db_error.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>
#include <charconv>
#include <cmath>
#include <limits>

namespace db {

namespace {

// A real column: four bytes on the wire.
bool isSinglePrecision(const Column &column)
{
    // Only a Real column of maxLength 4 counts as single precision; every other Real length is
    // handled as a double.
    return column.kind == ValueKind::Real && column.maxLength == 4;
}

// The shortest text that reads back as the same float: 0.1, not the 0.10000000149011612
// of the double it widens to.
QString shortestFloatText(float value)
{
    char text[32];
    // With no format argument to_chars writes the shortest text that reads back as the same float.
    // The result is not null-terminated, so its length is taken from end.ptr.
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, end.ptr - text);
}

qint64 julianOfDayZero()
{
    // Computed once; adding it turns a day count into a Julian day, and subtracting it turns a
    // Julian day back into a count.
    static const qint64 day = QDate(1, 1, 1).toJulianDay();
    return day;
}

QDate dateOfDays(qint64 days)
{
    // A count no date type holds (no driver makes one) is an invalid date, not an overflow.
    if (days > std::numeric_limits<qint64>::max() - julianOfDayZero() ||
        days < std::numeric_limits<qint64>::min() + julianOfDayZero()) {
        return {};
    }
    return QDate::fromJulianDay(days + julianOfDayZero());
}

QString twoDigits(qint64 n)
{
    // The width only pads, it never cuts: 7 gives "07", but 100 stays "100".
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Seconds of the day and its fraction cut to `digits` places: the column's own precision,
// so a datetime shows milliseconds and a datetime2(7) all seven places.
QString timeText(qint64 ticks, int digits)
{
    // Example: ticks 452961234567 give seconds 45296, shown as 12:34:56; the remaining 1234567
    // ticks with digits 3 become ".123".
    const qint64 seconds = ticks / ticksPerSecond;
    QString text = twoDigits(seconds / 3600) + QLatin1Char(':') + twoDigits(seconds / 60 % 60) +
                   QLatin1Char(':') + twoDigits(seconds % 60);
    if (digits > 0) {
        const QString fraction =
            QStringLiteral("%1").arg(ticks % ticksPerSecond, 7, 10, QLatin1Char('0'));
        text += QLatin1Char('.') + fraction.left(qMin(digits, 7));
    }
    return text;
}

QString dateText(qint64 days)
{
    // displayText checks days against 0..lastDay before calling this; dateText itself does no
    // range check.
    const QDate date = dateOfDays(days);
    // The year is padded to four digits, so day 0 reads 0001-01-01.
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

int fractionDigits(const Column &column)
{
    // Ticks carry seven fraction digits at most, so the scale is clamped to 0..7, and a negative
    // scale shows no fraction.
    return qBound(0, column.scale, 7);
}

QString dateTimeText(const Column &column, qint64 ticks, QChar separator)
{
    // Splits ticks into whole days and the ticks left in that day: 864000000000 + 10000000 ticks
    // give day 1 and 00:00:01.
    const qint64 days = ticks >= 0 ? ticks / ticksPerDay : 0;
    return dateText(days) + separator +
           timeText(ticks - days * ticksPerDay, fractionDigits(column));
}

} // namespace

QString dateOutOfRangeText()
{
    // Shown in place of a date by displayText and dateTimeOffsetText when a day count falls
    // outside 0..lastDay.
    return QStringLiteral("(a date out of range)");
}

QString dateTimeOffsetText(qint64 localTicks, int offsetMinutes, int digits)
{
    // The same range test as displayText's DateTime branch: the local ticks must fall on a day
    // from 0 to lastDay.
    if (localTicks < 0 || localTicks / ticksPerDay > lastDay) {
        return dateOutOfRangeText();
    }
    const qint64 days = localTicks / ticksPerDay;
    // The sign is written on its own and only the magnitude is split into hours and minutes: -330
    // gives "-05:30".
    const int minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return dateText(days) + QLatin1Char(' ') +
           timeText(localTicks - days * ticksPerDay, qBound(0, digits, 7)) + QLatin1Char(' ') +
           QLatin1Char(offsetMinutes < 0 ? '-' : '+') + twoDigits(minutes / 60) + QLatin1Char(':') +
           twoDigits(minutes % 60);
}

namespace {

QString cut(const QString &text, qsizetype maxChars)
{
    // A negative maxChars means no limit; editText passes -1.
    if (maxChars < 0 || text.size() <= maxChars) {
        return text;
    }
    // A cut text is maxChars characters plus the ellipsis, one character longer than maxChars.
    return text.left(maxChars) + QChar(0x2026);
}

QString hexText(const QByteArray &bytes, qsizetype maxChars)
{
    QByteArray shown = bytes;
    bool cutShort = false;
    // The full text takes "0x" plus two digits per byte, so 10 bytes need 22 characters. With
    // maxChars 12 it keeps (12 - 2) / 2 = 5 bytes, shown as 0x, ten digits and an ellipsis.
    if (maxChars >= 0 && bytes.size() * 2 + 2 > maxChars) {
        shown = bytes.left(qMax<qsizetype>(0, (maxChars - 2) / 2));
        cutShort = true;
    }
    QString text = QStringLiteral("0x") + QString::fromLatin1(shown.toHex().toUpper());
    if (cutShort) {
        text += QChar(0x2026);
    }
    return text;
}

[[noreturn]] void notA(const QString &text, const char *what)
{
    // parseEditText passes the text as typed, untrimmed, so the message quotes exactly what the
    // user entered.
    throw DbError(ErrorKind::Tool,
                  QStringLiteral("'%1' is not a valid %2.").arg(text, QLatin1String(what)));
}

const QRegularExpression &decimalPattern()
{
    // Accepts an optional sign and digits with an optional point, such as "12", "12.", "12.5" or
    // ".5". It rejects exponents, spaces, grouping and a lone ".".
    static const QRegularExpression pattern(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)$"));
    return pattern;
}

// A decimal the way the server writes one of the column's scale: rounded half away from
// zero, as many fraction digits as the scale, no leading zeros and no sign on zero. The
// store then holds what the server holds, and a later lookup by all columns finds the row.
QString decimalText(const QString &text, int scale)
{
    // Expects text that matched decimalPattern. Example: "-12.345" at scale 2 becomes "-12.35",
    // and "9.995" at scale 2 carries into "10.00".
    QString digits = text;
    bool negative = false;
    if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
        negative = digits.startsWith(QLatin1Char('-'));
        digits = digits.mid(1);
    }
    const qsizetype point = digits.indexOf(QLatin1Char('.'));
    QString whole = point < 0 ? digits : digits.left(point);
    QString fraction = point < 0 ? QString() : digits.mid(point + 1);
    // A negative scale is treated as 0, so the value is rounded to a whole number.
    scale = qMax(0, scale);
    bool roundUp = false;
    if (fraction.size() > scale) {
        roundUp = fraction.at(scale) >= QLatin1Char('5');
        fraction.truncate(scale);
    }
    // Pads the fraction with zeros up to the scale: "1.5" at scale 3 becomes 1.500.
    fraction = fraction.leftJustified(scale, QLatin1Char('0'));
    // Joining whole and fraction digits into one string lets a round-up carry run across the
    // decimal point.
    QString all = whole + fraction;
    if (roundUp) {
        qsizetype i = all.size() - 1;
        for (; i >= 0; --i) {
            if (all[i] == QLatin1Char('9')) {
                all[i] = QLatin1Char('0');
            } else {
                all[i] = QChar(all[i].unicode() + 1);
                break;
            }
        }
        // The carry ran past the first digit, as in "999" becoming "000", so a leading 1 is added.
        if (i < 0) {
            all.prepend(QLatin1Char('1'));
        }
    }
    whole = all.left(all.size() - scale);
    fraction = all.right(scale);
    // Leading zeros are stripped but one digit is always kept: "007" becomes "7", and the empty
    // whole part of ".5" becomes "0".
    while (whole.size() > 1 && whole.startsWith(QLatin1Char('0'))) {
        whole.remove(0, 1);
    }
    if (whole.isEmpty()) {
        whole = QStringLiteral("0");
    }
    // The zero test runs on the digits after rounding, so "-0.001" at scale 2 gives "0.00" with no
    // sign.
    const bool zero = !all.contains(QRegularExpression(QStringLiteral("[1-9]")));
    QString result = (negative && !zero ? QStringLiteral("-") : QString()) + whole;
    if (scale > 0) {
        result += QLatin1Char('.') + fraction;
    }
    return result;
}

// hh:mm[:ss[.fffffff]] as ticks since midnight; -1 when the text is not a time of day.
qint64 parseTime(const QString &text)
{
    // Hour has one or two digits and minutes are required. Seconds are optional, and a fraction
    // may follow only the seconds.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,7}))?)?$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) {
        return -1;
    }
    const int hour = m.captured(1).toInt();
    const int minute = m.captured(2).toInt();
    const int second = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    // Each field is range-checked on its own, so 24:00 and a 60th second are both rejected.
    if (hour > 23 || minute > 59 || second > 59) {
        return -1;
    }
    // The fraction is padded to seven digits on the right: ".5" becomes 5000000 ticks, half a
    // second.
    const qint64 fraction = m.captured(4).leftJustified(7, QLatin1Char('0')).toLongLong();
    return (hour * 3600 + minute * 60 + second) * ticksPerSecond + fraction;
}

// yyyy-mm-dd as days since 0001-01-01; -1 when the text is not a date.
qint64 parseDate(const QString &text)
{
    // The year must have exactly four digits; the month and day may have one or two.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2})$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) {
        return -1;
    }
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // QDate rejects days that do not exist, such as the 30th of February, and the year test
    // rejects anything before day 0.
    if (!date.isValid() || date.year() < 1) {
        return -1;
    }
    // Counted from 0001-01-01, so 0001-01-02 gives 1.
    return date.toJulianDay() - julianOfDayZero();
}

QString castOf(const QString &text, const QString &sqlType, const char *fallback)
{
    // The text goes between the quotes unchanged, so it must be generated date or time text. An
    // empty sqlType falls back to the given type name.
    const QString type = sqlType.isEmpty() ? QString::fromLatin1(fallback) : sqlType;
    return QStringLiteral("cast('%1' as %2)").arg(text, type);
}

} // namespace

qint64 daysOf(int year, int month, int day)
{
    // Uses the same offset as parseDate, so daysOf(1, 1, 1) is 0.
    return QDate(year, month, day).toJulianDay() - julianOfDayZero();
}

qint64 ticksOf(int year, int month, int day, int hour, int minute, int second, qint64 fraction7)
{
    // Example: ticksOf(1, 1, 1, 0, 0, 1, 0) is 10000000, one second after day 0 begins.
    return daysOf(year, month, day) * ticksPerDay +
           (qint64(hour) * 3600 + minute * 60 + second) * ticksPerSecond + fraction7;
}

StoreType storeTypeFor(const Column &column)
{
    switch (column.kind) {
    case ValueKind::Integer:
        // Width comes from the byte size. One byte is unsigned (parseEditText allows 0..255),
        // other widths are signed, and any unlisted size uses Int64.
        switch (column.maxLength) {
        case 1:
            return StoreType::UInt8;
        case 2:
            return StoreType::Int16;
        case 4:
            return StoreType::Int32;
        default:
            return StoreType::Int64;
        }
    case ValueKind::Real:
        // Matches isSinglePrecision: only four bytes store as Float32.
        return column.maxLength == 4 ? StoreType::Float32 : StoreType::Float64;
    case ValueKind::Boolean:
        return StoreType::Bool;
    case ValueKind::DateTime:
    case ValueKind::Time:
        // DateTime and Time both store ticks; Date stores a day count.
        return StoreType::Ticks;
    case ValueKind::Date:
        return StoreType::Days;
    case ValueKind::Text:
    case ValueKind::Binary:
    case ValueKind::Decimal:
    case ValueKind::Other:
        break;
    }
    // Text, Binary, Decimal and Other kinds are kept as raw bytes.
    return StoreType::Bytes;
}

QVariant cellValue(const Column &column, const CellView &cell)
{
    // A null cell yields a null QVariant whatever the column's kind.
    if (cell.null) {
        return {};
    }
    switch (column.kind) {
    case ValueKind::Integer:
    case ValueKind::DateTime:
    case ValueKind::Date:
    case ValueKind::Time:
        // A cell stored as Bytes holds the number as text, parsed by QByteArray::toLongLong, which
        // gives 0 for text that is not a number.
        return cell.type == StoreType::Bytes ? QVariant(cell.toBytes().toLongLong())
                                             : QVariant(cell.toInt());
    case ValueKind::Real:
        return cell.toReal();
    case ValueKind::Boolean:
        // Any non-zero stored integer reads as true.
        return cell.toInt() != 0;
    case ValueKind::Binary:
        return cell.toBytes();
    case ValueKind::Text:
    case ValueKind::Decimal:
    case ValueKind::Other:
        break;
    }
    // Decoded as UTF-8, the encoding putValue writes for these kinds.
    return QString::fromUtf8(cell.data, cell.size);
}

void putValue(RowBuilder &row, const Column &column, const QVariant &value)
{
    // A null QVariant is written as the store's null, whatever the column's kind.
    if (value.isNull()) {
        row.putNull();
        return;
    }
    switch (column.kind) {
    case ValueKind::Integer:
    case ValueKind::DateTime:
    case ValueKind::Date:
    case ValueKind::Time:
        // Dates and times are written as their tick or day counts, the form cellValue reads back.
        row.putInt(value.toLongLong());
        return;
    case ValueKind::Boolean:
        row.putInt(value.toBool() ? 1 : 0);
        return;
    case ValueKind::Real:
        row.putReal(value.toDouble());
        return;
    case ValueKind::Binary: {
        const QByteArray bytes = value.toByteArray();
        row.putBytes(bytes.constData(), bytes.size());
        return;
    }
    case ValueKind::Text:
    case ValueKind::Decimal:
    case ValueKind::Other:
        break;
    }
    // Text, Decimal and Other values are written as UTF-8 so that cellValue can decode them.
    const QByteArray text = value.toString().toUtf8();
    row.putBytes(text.constData(), text.size());
}

QString displayText(const Column &column, const QVariant &value, qsizetype maxChars)
{
    // NULL shows as an empty string.
    if (value.isNull()) {
        return {};
    }
    switch (column.kind) {
    case ValueKind::Integer:
        return QString::number(value.toLongLong());
    case ValueKind::Real:
        if (isSinglePrecision(column)) {
            // A single-precision value goes through float so that it shows as the float it is:
            // 0.1f shows "0.1", not its widened double digits.
            return shortestFloatText(float(value.toDouble()));
        }
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case ValueKind::Boolean:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case ValueKind::DateTime: {
        const qint64 ticks = value.toLongLong();
        // Ticks before day 0 or past lastDay show the out-of-range text instead of a date.
        if (ticks < 0 || ticks / ticksPerDay > lastDay) {
            return dateOutOfRangeText();
        }
        return dateTimeText(column, ticks, QLatin1Char(' '));
    }
    case ValueKind::Date: {
        const qint64 days = value.toLongLong();
        if (days < 0 || days > lastDay) {
            return dateOutOfRangeText();
        }
        return dateText(days);
    }
    case ValueKind::Time:
        // Time values get no range check here.
        return timeText(value.toLongLong(), fractionDigits(column));
    case ValueKind::Binary:
        return hexText(value.toByteArray(), maxChars);
    case ValueKind::Text:
    case ValueKind::Decimal:
    case ValueKind::Other:
        break;
    }
    // Text, Decimal and Other kinds show the QVariant's string, cut to maxChars.
    return cut(value.toString(), maxChars);
}

QString editText(const Column &column, const QVariant &value)
{
    // With maxChars -1 nothing is cut, so the editor starts with the whole value.
    return displayText(column, value, -1);
}

QVariant parseEditText(const Column &column, const QString &text)
{
    // Text is returned as typed, spaces included, so empty text becomes the empty string, not
    // NULL.
    if (column.kind == ValueKind::Text) {
        return text;
    }
    // Every other kind is trimmed, and text that is blank after trimming means NULL.
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        return {};
    }
    switch (column.kind) {
    case ValueKind::Integer: {
        bool ok = false;
        const qint64 n = t.toLongLong(&ok);
        qint64 low = std::numeric_limits<qint64>::min();
        qint64 high = std::numeric_limits<qint64>::max();
        // Limits follow the byte size as in storeTypeFor: in a one-byte column "256" and "-1" are
        // rejected. Text beyond 64 bits already fails toLongLong.
        if (column.maxLength == 1) {
            low = 0;
            high = 255;
        } else if (column.maxLength == 2) {
            low = std::numeric_limits<qint16>::min();
            high = std::numeric_limits<qint16>::max();
        } else if (column.maxLength == 4) {
            low = std::numeric_limits<qint32>::min();
            high = std::numeric_limits<qint32>::max();
        }
        if (!ok || n < low || n > high) {
            notA(text, "integer value");
        }
        return n;
    }
    case ValueKind::Real: {
        bool ok = false;
        const double d = t.toDouble(&ok);
        if (!ok || !std::isfinite(d)) {
            notA(text, "floating point value");
        }
        if (isSinglePrecision(column)) {
            // The value a real column will hold, so that text typed back to what the
            // cell shows is no change.
            const float f = float(d);
            // "1e39" is a finite double but overflows a float, so it is rejected here.
            if (!std::isfinite(f)) {
                notA(text, "real value");
            }
            // Returns the float's value widened back to a double: "0.1" is stored as
            // 0.10000000149011612, which displayText shows as "0.1" again.
            return double(f);
        }
        return d;
    }
    case ValueKind::Boolean: {
        const QString lower = t.toLower();
        if (lower == QLatin1String("1") || lower == QLatin1String("true")) {
            return true;
        }
        if (lower == QLatin1String("0") || lower == QLatin1String("false")) {
            return false;
        }
        // notA never returns, so control cannot fall into the Decimal case.
        notA(text, "boolean value");
    }
    case ValueKind::Decimal:
        if (!decimalPattern().match(t).hasMatch()) {
            notA(text, "decimal value");
        }
        // The pattern check comes first, so decimalText only ever sees a sign, digits and one
        // point.
        return decimalText(t, column.scale);
    case ValueKind::DateTime: {
        static const QRegularExpression split(
            QStringLiteral("^(\\d+-\\d+-\\d+)(?:(?:T| +)(\\S+))?$"));
        const QRegularExpressionMatch m = split.match(t);
        const qint64 days = m.hasMatch() ? parseDate(m.captured(1)) : -1;
        const qint64 time = m.hasMatch() && !m.captured(2).isEmpty() ? parseTime(m.captured(2)) : 0;
        if (days < 0 || time < 0) {
            notA(text, "date and time");
        }
        return days * ticksPerDay + time;
    }
    case ValueKind::Date: {
        const qint64 days = parseDate(t);
        if (days < 0) {
            notA(text, "date");
        }
        return days;
    }
    case ValueKind::Time: {
        const qint64 time = parseTime(t);
        if (time < 0) {
            notA(text, "time");
        }
        return time;
    }
    case ValueKind::Binary: {
        QString hex = t;
        // The 0x prefix is optional and case-insensitive. An even count of hex digits is required,
        // so "0x" alone gives an empty byte array, not NULL.
        if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
            hex = hex.mid(2);
        }
        static const QRegularExpression digits(QStringLiteral("^([0-9A-Fa-f]{2})*$"));
        if (!digits.match(hex).hasMatch()) {
            notA(text, "binary value");
        }
        return QByteArray::fromHex(hex.toLatin1());
    }
    case ValueKind::Text:
    case ValueKind::Other:
        break;
    }
    return t;
}

QString sqlLiteral(const Column &column, const QVariant &value)
{
    if (value.isNull()) {
        // A null QVariant is written as the keyword NULL for every kind.
        return QStringLiteral("NULL");
    }
    switch (column.kind) {
    case ValueKind::Integer:
        return QString::number(value.toLongLong());
    case ValueKind::Boolean:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case ValueKind::Real: {
        // Seventeen digits bring back the very same double; the exponent makes the
        // literal a float rather than a decimal.
        QString text = QString::number(value.toDouble(), 'g', 17);
        // For example, 0.5 becomes "0.5e0" and 0.1 becomes "0.10000000000000001e0".
        if (!text.contains(QLatin1Char('e'))) {
            text += QLatin1String("e0");
        }
        return text;
    }
    case ValueKind::Decimal: {
        const QString text = value.toString();
        // Text matching the decimal pattern goes in unquoted; anything else breaks out and is
        // written as a string literal.
        if (decimalPattern().match(text).hasMatch()) {
            return text;
        }
        break;
    }
    case ValueKind::Binary:
        // toHex writes lowercase digits here, unlike displayText's uppercase.
        return QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex());
    // ISO 8601 strings read the same whatever the session's language and date format;
    // the cast makes the literal a value of the column's own type.
    case ValueKind::DateTime:
        // The date and time are joined with 'T'; with no sqlType the cast is to datetime2(7).
        return castOf(dateTimeText(column, value.toLongLong(), QLatin1Char('T')), column.sqlType,
                      "datetime2(7)");
    case ValueKind::Date:
        return castOf(dateText(value.toLongLong()), column.sqlType, "date");
    case ValueKind::Time:
        return castOf(timeText(value.toLongLong(), fractionDigits(column)), column.sqlType,
                      "time(7)");
    case ValueKind::Text:
    case ValueKind::Other:
        break;
    }
    // Reached by Text and Other kinds, and by Decimal text that failed the pattern.
    return unicodeLiteral(value.toString());
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.isNull() || b.isNull()) {
        // Two NULLs compare equal and a NULL never equals a value, unlike SQL's comparison, so
        // unchanged NULL cells count as the same.
        return a.isNull() && b.isNull();
    }
    return a == b;
}

} // namespace db
