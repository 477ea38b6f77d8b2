/*
 * Reads the results of one DB-Library command batch from the driver's DBPROCESS and hands each
 * value over either as a QVariant or as bytes written straight into a RowBuilder. nextResult moves
 * to each result with dbresults, rebuilds the column list and sets the state to InRows for a
 * result with columns or AfterRows for one with only a count. nextRow then steps through the rows
 * with dbnextrow, and value, appendRow and putText read the current row through dbdata. The stream
 * shares the driver's library, DBPROCESS, diagnostics and active_ pointer, and it clears active_
 * once finished. Any failure cancels the rest of the batch and throws one DbError.
 */
#include "db/dblib_result_stream.h"

#include "db/cell_values.h"
#include "db/db_error.h"
#include "db/dblib_driver.h"
#include "db/dblib_library.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <cstring>

namespace db {

namespace {

// Type codes of FreeTDS's tds.h that sybdb.h does not name.
constexpr int sybUniqueIdentifier = 36;
constexpr int sybMsXml = 241;

// Row-store ticks are 100 ns: 10,000 a millisecond, 600,000,000 a minute and 864,000,000,000 a
// day.
constexpr qint64 ticksPerMillisecond = 10'000;
constexpr qint64 ticksPerMinute = 60 * 1000 * ticksPerMillisecond;
constexpr qint64 ticksPerDay = 24 * 60 * ticksPerMinute;

// DB-Library counts days from 1900-01-01; the row store from 0001-01-01.
qint64 dayOf1900()
{
    // The static is computed on the first call only, and every later call returns the same count.
    static const qint64 day = daysOf(1900, 1, 1);
    return day;
}

// Type codes that the switch does not list, such as uniqueidentifier and xml, come back as Other
// and reach putText or converted's text path.
ValueKind kindOf(int type)
{
    switch (type) {
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
        return ValueKind::Integer;
    case SYBREAL:
    case SYBFLT8:
        return ValueKind::Real;
    case SYBBIT:
    case SYBBITN:
        return ValueKind::Boolean;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
        return ValueKind::Text;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
        return ValueKind::Binary;
    case SYBDECIMAL:
    case SYBNUMERIC:
    case SYBMONEY:
    case SYBMONEY4:
        return ValueKind::Decimal;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBMSDATETIME2:
        return ValueKind::DateTime;
    case SYBMSDATE:
        return ValueKind::Date;
    case SYBMSTIME:
        return ValueKind::Time;
    default:
        return ValueKind::Other;
    }
}

// memcpy reads the value whatever the alignment of the library's buffer, without reading it
// through a pointer of type T.
template <typename T> T fromBytes(const BYTE *data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

} // namespace

DbLibResultStream::DbLibResultStream(DbLibDriver *driver) : driver_(driver) {}

// A stream that is already finished or detached returns at cancel's first check, so the destructor
// never reaches a null driver_.
DbLibResultStream::~DbLibResultStream()
{
    cancel();
}

// Repeated calls do nothing. active_ is cleared only while it still names this stream, so a newer
// stream the driver registered keeps its place.
void DbLibResultStream::finish()
{
    if (state_ == State::Finished) {
        return;
    }
    state_ = State::Finished;
    if (driver_ != nullptr && driver_->active_ == this) {
        driver_->active_ = nullptr;
    }
}

// finish runs first so the state is Finished. Later cancel, nextResult, nextRow and value calls
// then return before they read driver_, and appendRow writes nulls.
void DbLibResultStream::detach()
{
    finish();
    driver_ = nullptr;
}

void DbLibResultStream::cancel()
{
    if (state_ == State::Finished) {
        return;
    }
    // dbcancel goes only to a process that is still alive. The diagnostics are cleared either way,
    // so messages about the dropped results do not attach to the next statement.
    if (driver_->isAlive()) {
        driver_->lib_->dbcancel(driver_->dbproc_);
    }
    driver_->diagnostics_.clear();
    finish();
}

void DbLibResultStream::fail()
{
    DbLibDiagnostics &diagnostics = driver_->diagnostics_;
    // The text is composed before dbcancel and clear, because clearing would lose the server's
    // messages for this error.
    const QString text = diagnostics.composeOr(
        QStringLiteral("The statement failed without a message from the server."));
    // What follows a failed statement is dropped: the caller sees one error, and the
    // connection is ready for the next statement.
    if (driver_->isAlive()) {
        driver_->lib_->dbcancel(driver_->dbproc_);
    }
    diagnostics.clear();
    // finish runs before the throw, so the caller catches an error from a stream that is already
    // Finished and a driver that is free for the next execute.
    finish();
    throw DbError(text);
}

bool DbLibResultStream::nextResult()
{
    if (state_ == State::Finished) {
        return false;
    }
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    // Rows of the current result that were never read are discarded so that dbresults can move on
    // to the next result.
    if (state_ == State::InRows) {
        lib.dbcanquery(dbproc);
    }
    // Reset before dbresults, so an ended or failed call leaves no columns or count of the
    // previous result; -1 means no count is known.
    columns_.clear();
    count_ = -1;
    driver_->diagnostics_.clear();
    const RETCODE rc = lib.dbresults(dbproc);
    if (rc == NO_MORE_RESULTS) {
        finish();
        return false;
    }
    if (rc != SUCCEED) {
        fail();
    }
    const int count = lib.dbnumcols(dbproc);
    if (count > 0) {
        describeColumns(count);
        state_ = State::InRows;
    } else {
        count_ = lib.dbcount(dbproc);
        state_ = State::AfterRows;
    }
    return true;
}

void DbLibResultStream::describeColumns(int count)
{
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    columns_.reserve(count);
    // DB-Library numbers columns from 1 and columns_ from 0, so library column i is columns_[i -
    // 1]; value and appendRow add the 1 back.
    for (int i = 1; i <= count; ++i) {
        Column column;
        const char *name = lib.dbcolname(dbproc, i);
        column.name = name == nullptr ? QString() : QString::fromUtf8(name);
        column.nativeType = lib.dbcoltype(dbproc, i);
        column.kind = kindOf(column.nativeType);
        column.maxLength = lib.dbcollen(dbproc, i);
        // Precision and scale are filled only when dbcoltypeinfo returns info; otherwise Column's
        // own defaults stay.
        if (const DBTYPEINFO *info = lib.dbcoltypeinfo(dbproc, i)) {
            column.precision = info->precision;
            column.scale = info->scale;
        }
        // datetime2 and time take the scale from dbcoltypeinfo, so a column of scale 7 is
        // described as "datetime2(7)".
        switch (column.nativeType) {
        case SYBDATETIME:
            column.sqlType = QStringLiteral("datetime");
            column.scale = 3; // 1/300 s, which the server writes as milliseconds
            break;
        case SYBDATETIME4:
            column.sqlType = QStringLiteral("smalldatetime");
            column.scale = 0;
            break;
        case SYBMSDATETIME2:
            column.sqlType = QStringLiteral("datetime2(%1)").arg(column.scale);
            break;
        case SYBMSDATE:
            column.sqlType = QStringLiteral("date");
            break;
        case SYBMSTIME:
            column.sqlType = QStringLiteral("time(%1)").arg(column.scale);
            break;
        case sybUniqueIdentifier:
            column.sqlType = QStringLiteral("uniqueidentifier");
            break;
        case SYBMONEY:
        case SYBMONEY4:
            // The library writes money with four places, as the server does.
            column.sqlType = column.nativeType == SYBMONEY ? QStringLiteral("money")
                                                           : QStringLiteral("smallmoney");
            column.scale = 4;
            break;
        case SYBTEXT:
        case SYBNTEXT:
        case SYBIMAGE:
        // Values of these types are marked as not comparable, so no = comparison is built on them.
        case sybMsXml:
            column.comparable = false;
            break;
        default:
            break;
        }
        columns_.append(column);
    }
}

bool DbLibResultStream::nextRow()
{
    if (state_ != State::InRows) {
        return false;
    }
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    // REG_ROW leaves the row readable through dbdata. NO_MORE_ROWS stores the count and moves to
    // AfterRows, so later calls return false without calling the library.
    for (;;) {
        const STATUS rc = lib.dbnextrow(dbproc);
        if (rc == REG_ROW) {
            return true;
        }
        if (rc == NO_MORE_ROWS) {
            count_ = lib.dbcount(dbproc);
            state_ = State::AfterRows;
            return false;
        }
        if (rc == FAIL || rc == BUF_FULL) {
            fail();
        }
        // A positive status is a COMPUTE row, which SQL Server no longer sends; skip it.
    }
}

QVariant DbLibResultStream::value(int column) const
{
    // Outside a row or for a column out of range the result is a null QVariant, and the same holds
    // for a NULL cell, where dbdata gives null.
    if (state_ != State::InRows || column < 0 || column >= columns_.size()) {
        return {};
    }
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    const BYTE *data = lib.dbdata(dbproc, column + 1);
    if (data == nullptr) {
        return {};
    }
    return converted(columns_[column].nativeType, data, lib.dbdatlen(dbproc, column + 1));
}

void DbLibResultStream::appendRow(RowBuilder &row) const
{
    // Outside a row, one null per column still goes in, so the row builder always gets as many
    // cells as there are columns.
    if (state_ != State::InRows) {
        for (qsizetype i = 0; i < columns_.size(); ++i) {
            row.putNull();
        }
        return;
    }
    // The bytes DB-Library holds for the row go into the store as they are, without a
    // QVariant or a string in between: this runs for every row a grid reads.
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    const int count = int(columns_.size());
    for (int i = 0; i < count; ++i) {
        const BYTE *data = lib.dbdata(dbproc, i + 1);
        if (data == nullptr) {
            row.putNull();
            continue;
        }
        const int type = columns_[i].nativeType;
        switch (type) {
        case SYBINT1:
            row.putInt(fromBytes<quint8>(data));
            break;
        case SYBINT2:
            row.putInt(fromBytes<qint16>(data));
            break;
        case SYBINT4:
            row.putInt(fromBytes<qint32>(data));
            break;
        case SYBINT8:
            row.putInt(fromBytes<qint64>(data));
            break;
        case SYBREAL:
            row.putReal(double(fromBytes<float>(data)));
            break;
        case SYBFLT8:
            row.putReal(fromBytes<double>(data));
            break;
        case SYBBIT:
        case SYBBITN:
            // A bit is stored as the integer 0 or 1, whatever nonzero byte the library holds.
            row.putInt(data[0] != 0 ? 1 : 0);
            break;
        case SYBCHAR:
        case SYBVARCHAR:
        case SYBTEXT:
        case SYBNTEXT:
        case SYBNVARCHAR:
        case SYBBINARY:
        case SYBVARBINARY:
        case SYBIMAGE:
            row.putBytes(reinterpret_cast<const char *>(data), lib.dbdatlen(dbproc, i + 1));
            break;
        case SYBDATETIME: {
            const auto at = fromBytes<DBDATETIME>(data);
            // 1/300 s rounded to the millisecond, as the server itself writes it.
            const qint64 ms = (qint64(at.dttime) * 10 + 1) / 3;
            row.putInt((dayOf1900() + at.dtdays) * ticksPerDay + ms * ticksPerMillisecond);
            break;
        }
        case SYBDATETIME4: {
            const auto at = fromBytes<DBDATETIME4>(data);
            // A smalldatetime holds whole minutes only, so its seconds are always zero.
            row.putInt((dayOf1900() + at.days) * ticksPerDay + at.minutes * ticksPerMinute);
            break;
        }
        case SYBMSDATETIME2:
        case SYBMSDATE:
        case SYBMSTIME: {
            // FreeTDS keeps these as DBDATETIMEALL, the time in 100 ns whatever the scale.
            const auto at = fromBytes<DBDATETIMEALL>(data);
            // A date is stored as a day count from 0001-01-01, a time as 100 ns ticks since
            // midnight, and a datetime2 as both combined into one tick count.
            const qint64 days = dayOf1900() + at.date;
            if (type == SYBMSDATE) {
                row.putInt(days);
            } else if (type == SYBMSTIME) {
                row.putInt(qint64(at.time));
            } else {
                row.putInt(days * ticksPerDay + qint64(at.time));
            }
            break;
        }
        default:
            // Decimal, money, GUID, xml and every other type go through dbconvert as text.
            putText(row, type, data, lib.dbdatlen(dbproc, i + 1));
            break;
        }
    }
}

void DbLibResultStream::putText(RowBuilder &row, int type, const BYTE *data, DBINT length) const
{
    // Decimals, money, GUIDs and the rest: the library's own text, every digit kept.
    DbLibLibrary &lib = *driver_->lib_;
    char text[256];
    // dbconvert writes the value as SYBCHAR text into the local buffer and returns the number of
    // bytes written, or a negative value on failure.
    const DBINT written = lib.dbconvert(driver_->dbproc_, type, data, length, SYBCHAR,
                                        reinterpret_cast<BYTE *>(text), DBINT(sizeof text));
    if (written < 0) {
        // A conversion that fails clears the diagnostics it raised and stores NULL for the cell.
        driver_->diagnostics_.clear();
        row.putNull();
        return;
    }
    row.putBytes(text, written);
}

QVariant DbLibResultStream::converted(int type, const BYTE *data, DBINT length) const
{
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    // Integer types are widened to qint64 and real to double, so a caller sees one QVariant type
    // for each ValueKind.
    switch (type) {
    case SYBINT1:
        return qint64(fromBytes<quint8>(data));
    case SYBINT2:
        return qint64(fromBytes<qint16>(data));
    case SYBINT4:
        return qint64(fromBytes<qint32>(data));
    case SYBINT8:
        return qint64(fromBytes<qint64>(data));
    case SYBREAL:
        return double(fromBytes<float>(data));
    case SYBFLT8:
        return fromBytes<double>(data);
    case SYBBIT:
    case SYBBITN:
        return data[0] != 0;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
        // The login asked for UTF-8, so the library hands every text over in it.
        return QString::fromUtf8(reinterpret_cast<const char *>(data), length);
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
        return QByteArray(reinterpret_cast<const char *>(data), length);
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBMSDATETIME2:
    case SYBMSDATE:
    case SYBMSTIME: {
        DBDATEREC2 parts{};
        // If dbanydatecrack cannot split the value, the break falls through to the dbconvert text
        // below.
        if (lib.dbanydatecrack(dbproc, &parts, type, data) == FAIL) {
            break;
        }
        const QDate date(parts.dateyear, parts.datemonth, parts.datedmonth);
        // datensecond counts nanoseconds and QTime holds milliseconds, so 123,456,700 ns becomes
        // 123 ms and the finer digits are dropped.
        const QTime time(parts.datehour, parts.dateminute, parts.datesecond,
                         parts.datensecond / 1000000);
        if (type == SYBMSDATE) {
            return date;
        }
        if (type == SYBMSTIME) {
            return time;
        }
        return QDateTime(date, time);
    }
    default:
        break;
    }
    // Decimals, money, GUIDs and whatever else: the library's own text, which keeps
    // every digit the server sent.
    char text[256];
    const DBINT written = lib.dbconvert(dbproc, type, data, length, SYBCHAR,
                                        reinterpret_cast<BYTE *>(text), DBINT(sizeof text));
    // As in putText, a failed conversion clears its diagnostics, and here it gives a null
    // QVariant.
    if (written < 0) {
        driver_->diagnostics_.clear();
        return {};
    }
    return QString::fromUtf8(text, written);
}

} // namespace db
