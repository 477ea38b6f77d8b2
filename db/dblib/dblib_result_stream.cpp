#include "db/dblib/dblib_result_stream.h"

#include "db/cell_values.h"
#include "db/db_error.h"
#include "db/dblib/dblib_driver.h"
#include "db/dblib/dblib_library.h"
#include "db/dblib/dblib_types.h"
#include "db/row_store.h"

#include <cstring>

namespace db {

namespace {

// DB-Library counts days from 1900-01-01; the row store from 0001-01-01.
const qint64 dayOf1900 = daysOf(1900, 1, 1);

// 1/300 s rounded to the millisecond, as the server itself writes it.
qint64 dateTimeTicks(const DBDATETIME &at)
{
    const qint64 ms = (qint64(at.dttime) * 10 + 1) / 3;
    return (dayOf1900 + at.dtdays) * ticksPerDay + ms * ticksPerMillisecond;
}

template <typename T> T fromBytes(const BYTE *data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

} // namespace

DbLibResultStream::DbLibResultStream(DbLibDriver *driver) : driver_(driver) {}

DbLibResultStream::~DbLibResultStream()
{
    cancel();
}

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
    if (driver_->isAlive()) {
        const BlockingCalls::Call call(driver_->calls_);
        driver_->lib_->dbcancel(driver_->dbproc_);
    }
    driver_->diagnostics_.clear();
    finish();
}

void DbLibResultStream::fail()
{
    DbLibDiagnostics &diagnostics = driver_->diagnostics_;
    const DbError error =
        driver_->failure(QStringLiteral("The statement failed without a message from the server."));
    // What follows a failed statement is dropped: the caller sees one error, and the
    // connection is ready for the next statement.
    if (driver_->isAlive()) {
        const BlockingCalls::Call call(driver_->calls_);
        driver_->lib_->dbcancel(driver_->dbproc_);
    }
    diagnostics.clear();
    finish();
    throw error;
}

bool DbLibResultStream::nextResult()
{
    if (state_ == State::Finished) {
        return false;
    }
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    if (driver_->calls_.inCall()) {
        // Asked from inside a wait of this very session (a repaint that wanted rows).
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The connection is busy with the results of another "
                                     "statement."));
    }
    columns_.clear();
    count_ = -1;
    failedAtEnd_.clear();
    driver_->diagnostics_.clear();
    RETCODE rc = FAIL;
    {
        const BlockingCalls::Call call(driver_->calls_);
        if (state_ == State::InRows) {
            lib.dbcanquery(dbproc);
        }
        rc = lib.dbresults(dbproc);
    }
    // A cancelled batch ends early, which must not pass for its end.
    if (driver_->calls_.cancelSent()) {
        fail();
    }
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
    cells_.clear();
    cells_.reserve(size_t(count));
    for (int i = 1; i <= count; ++i) {
        Column column;
        const char *name = lib.dbcolname(dbproc, i);
        column.name = name == nullptr ? QString() : QString::fromUtf8(name);
        column.nativeType = lib.dbcoltype(dbproc, i);
        column.maxLength = lib.dbcollen(dbproc, i);
        if (const DBTYPEINFO *info = lib.dbcoltypeinfo(dbproc, i)) {
            column.precision = info->precision;
            column.scale = info->scale;
        }
        describeDbLibColumn(column);
        const DbLibCodec codec = dbLibType(column.nativeType).codec;
        cells_.push_back({codec, storesExactly(codec, storeTypeFor(column), column.nativeType)});
        columns_.append(column);
    }
}

bool DbLibResultStream::storesExactly(DbLibCodec codec, StoreType store, int type)
{
    switch (codec) {
    case DbLibCodec::UInt8:
        return store == StoreType::UInt8;
    case DbLibCodec::Int16:
        return store == StoreType::Int16;
    case DbLibCodec::Int32:
        return store == StoreType::Int32;
    case DbLibCodec::Int64:
        return store == StoreType::Int64;
    case DbLibCodec::Float32:
        return store == StoreType::Float32;
    case DbLibCodec::Float64:
        return store == StoreType::Float64;
    case DbLibCodec::Bit:
        return store == StoreType::Bool;
    case DbLibCodec::DateTime:
        return store == StoreType::Ticks;
    case DbLibCodec::DateTimeAll:
        return type != SYBMSDATE && type != SYBMSTIME && store == StoreType::Ticks;
    default:
        return false;
    }
}

void DbLibResultStream::refuseNested() const
{
    if (driver_->calls_.inCall()) {
        // Asked from inside a wait of this very session (a repaint that wanted rows).
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The connection is busy with the results of another "
                                     "statement."));
    }
}

bool DbLibResultStream::endOfRows(STATUS rc)
{
    if (driver_->calls_.cancelSent()) {
        fail();
    }
    if (rc == NO_MORE_ROWS) {
        count_ = driver_->lib_->dbcount(driver_->dbproc_);
        state_ = State::AfterRows;
        // An error the server sent after the rows (SQL Server's error in the middle of a
        // result) ends them as the last row would: DB-Library says no more than that, and
        // the message handler has the server's words.
        if (driver_->diagnostics_.hasServerError()) {
            failedAtEnd_ = driver_->diagnostics_.compose();
            driver_->diagnostics_.clear();
        }
        return true;
    }
    if (rc == FAIL || rc == BUF_FULL) {
        fail();
    }
    return false;
}

bool DbLibResultStream::nextRow()
{
    if (state_ != State::InRows) {
        return false;
    }
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    refuseNested();
    driver_->pollBetweenCalls();
    if (driver_->calls_.cancelSent()) {
        fail();
    }
    for (;;) {
        STATUS rc = FAIL;
        {
            const BlockingCalls::Call call(driver_->calls_);
            rc = lib.dbnextrow(dbproc);
        }
        if (rc == REG_ROW && !driver_->calls_.cancelSent()) {
            return true;
        }
        if (endOfRows(rc)) {
            return false;
        }
        // A positive status is a COMPUTE row, which SQL Server no longer sends; skip it.
    }
}

qsizetype DbLibResultStream::appendRows(RowStore &store, qsizetype maxRows, bool &ended)
{
    // The rows of a run are one call for the window: told once a row, its bookkeeping (two
    // observer calls, four clock reads) cost about as much as copying the row's cells. A
    // run ends after a few milliseconds, so that rows trickling in from a slow server still
    // give the window its turn between runs.
    constexpr qint64 runMs = 20;
    ended = false;
    if (state_ != State::InRows) {
        ended = true;
        return 0;
    }
    DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    refuseNested();
    driver_->pollBetweenCalls();
    if (driver_->calls_.cancelSent()) {
        fail();
    }
    qsizetype read = 0;
    STATUS rc = REG_ROW;
    {
        const BlockingCalls::Call call(driver_->calls_);
        const qint64 until = coarseNowMs() + runMs;
        while (read < maxRows) {
            rc = lib.dbnextrow(dbproc);
            if (rc != REG_ROW || driver_->calls_.cancelSent()) {
                if (rc > 0 && !driver_->calls_.cancelSent()) {
                    continue; // a COMPUTE row, which SQL Server no longer sends
                }
                break;
            }
            RowBuilder &row = store.builder();
            appendRow(row);
            store.append(row);
            ++read;
            if (coarseNowMs() >= until) {
                break;
            }
        }
    }
    ended = (rc != REG_ROW || driver_->calls_.cancelSent()) && endOfRows(rc);
    return read;
}

QVariant DbLibResultStream::value(int column) const
{
    if (state_ != State::InRows || column < 0 || column >= columns_.size()) {
        return {};
    }
    // The same path as the grid's rows, so a value reads the same either way.
    const std::vector<StoreType> one{storeTypeFor(columns_[column])};
    RowBuilder cell;
    cell.begin(one);
    putCell(cell, column);
    return cellValue(columns_[column], cell.firstCell());
}

// Inlined into the row loop: a call a cell cost a twentieth of the row.
Q_ALWAYS_INLINE void DbLibResultStream::putCell(RowBuilder &row, int column, const BYTE *data) const
{
    const Cell cell = cells_[size_t(column)];
    // Where the library's bytes are the store's cell (the common case) they go in as they
    // are; putInt and putReal convert to the column's StoreType otherwise.
    const auto put = [&row, exact = cell.exact](auto value, auto general) {
        exact ? row.putExact(value) : general(value);
    };
    const auto integer = [&row](qint64 value) { row.putInt(value); };
    const auto real = [&row](double value) { row.putReal(value); };
    switch (cell.codec) {
    case DbLibCodec::UInt8:
        put(fromBytes<quint8>(data), integer);
        break;
    case DbLibCodec::Int16:
        put(fromBytes<qint16>(data), integer);
        break;
    case DbLibCodec::Int32:
        put(fromBytes<qint32>(data), integer);
        break;
    case DbLibCodec::Int64:
        put(fromBytes<qint64>(data), integer);
        break;
    case DbLibCodec::Float32:
        put(fromBytes<float>(data), real);
        break;
    case DbLibCodec::Float64:
        put(fromBytes<double>(data), real);
        break;
    case DbLibCodec::Bit:
        put(quint8(data[0] != 0 ? 1 : 0), integer);
        break;
    case DbLibCodec::Bytes:
        row.putBytes(reinterpret_cast<const char *>(data),
                     driver_->lib_->dbdatlen(driver_->dbproc_, column + 1));
        break;
    case DbLibCodec::DateTime:
        put(dateTimeTicks(fromBytes<DBDATETIME>(data)), integer);
        break;
    case DbLibCodec::DateTime4: {
        const auto at = fromBytes<DBDATETIME4>(data);
        row.putInt((dayOf1900 + at.days) * ticksPerDay + at.minutes * ticksPerMinute);
        break;
    }
    case DbLibCodec::DateTimeAll: {
        // FreeTDS keeps these as DBDATETIMEALL, the time in 100 ns whatever the scale.
        const auto at = fromBytes<DBDATETIMEALL>(data);
        const qint64 days = dayOf1900 + at.date;
        const int type = columns_[column].nativeType;
        if (type == SYBMSDATE) {
            row.putInt(days);
        } else if (type == SYBMSTIME) {
            row.putInt(qint64(at.time));
        } else {
            put(days * ticksPerDay + qint64(at.time), integer);
        }
        break;
    }
    case DbLibCodec::Offset: {
        const auto at = fromBytes<DBDATETIMEALL>(data);
        const qint64 utc = (dayOf1900 + at.date) * ticksPerDay + qint64(at.time);
        const QByteArray text = dateTimeOffsetText(utc + qint64(at.offset) * ticksPerMinute,
                                                   at.offset, columns_[column].scale)
                                    .toUtf8();
        row.putBytes(text.constData(), text.size());
        break;
    }
    case DbLibCodec::Converted:
        putConverted(row, columns_[column].nativeType, data,
                     driver_->lib_->dbdatlen(driver_->dbproc_, column + 1));
        break;
    }
}

void DbLibResultStream::appendRow(RowBuilder &row) const
{
    if (state_ != State::InRows) {
        for (qsizetype i = 0; i < columns_.size(); ++i) {
            row.putNull();
        }
        return;
    }
    // The bytes DB-Library holds for the row go into the store as they are, without a
    // QVariant or a string in between: this runs for every cell a grid reads.
    const DbLibLibrary &lib = *driver_->lib_;
    DBPROCESS *dbproc = driver_->dbproc_;
    const auto dbdata = lib.dbdata;
    const int count = int(cells_.size());
    for (int i = 0; i < count; ++i) {
        const BYTE *data = dbdata(dbproc, i + 1);
        if (data == nullptr) {
            row.putNull();
        } else {
            putCell(row, i, data);
        }
    }
}

void DbLibResultStream::putCell(RowBuilder &row, int column) const
{
    const BYTE *data = driver_->lib_->dbdata(driver_->dbproc_, column + 1);
    if (data == nullptr) {
        row.putNull();
        return;
    }
    putCell(row, column, data);
}

namespace {
// SYBVARIANT in FreeTDS's sybdb.h.
constexpr int sqlVariantType = 98;
} // namespace

void DbLibResultStream::putConverted(RowBuilder &row, int type, const BYTE *data,
                                     DBINT length) const
{
    // Decimals, money, GUIDs, xml and the rest: the library's own text, every digit
    // kept. The buffer fits the value: binary written as hex takes two characters a byte.
    DbLibLibrary &lib = *driver_->lib_;
    QByteArray text(qsizetype(length) * 2 + 256, Qt::Uninitialized);
    const DBINT written = lib.dbconvert(driver_->dbproc_, type, data, length, SYBCHAR,
                                        reinterpret_cast<BYTE *>(text.data()), DBINT(text.size()));
    if (written < 0) {
        driver_->diagnostics_.clear();
        // Never a NULL the server did not send: the cell says what went wrong. Of a
        // sql_variant DB-Library hands over the value's bytes alone, not its base type
        // (an int and a real are the same four bytes to it): the user is told the way
        // round it.
        const QByteArray failed =
            (type == sqlVariantType
                 ? QStringLiteral("(a sql_variant, whose type DB-Library does not tell: CAST "
                                  "it, or use the \"Ado\" page)")
                 : QStringLiteral("(a value of type %1 that cannot be shown)").arg(type))
                .toUtf8();
        row.putBytes(failed.constData(), failed.size());
        return;
    }
    row.putBytes(text.constData(), written);
}

} // namespace db
