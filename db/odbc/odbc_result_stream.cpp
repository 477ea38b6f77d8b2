#include "db/odbc/odbc_result_stream.h"

#include "db/cell_values.h"
#include "db/db_error.h"
#include "db/odbc/odbc_diagnostics.h"
#include "db/odbc/odbc_driver.h"

#include <cstring>
#include <sqlext.h>
#include <sqlucode.h>
#include <utility>

namespace db::odbc {

namespace {

// Whether a bound value of this codec is, byte for byte, the store's cell of that type.
bool storesExactly(OdbcCodec codec, StoreType store)
{
    switch (codec) {
    case OdbcCodec::UInt8:
        return store == StoreType::UInt8;
    case OdbcCodec::Int16:
        return store == StoreType::Int16;
    case OdbcCodec::Int32:
        return store == StoreType::Int32;
    case OdbcCodec::Int64:
        return store == StoreType::Int64;
    case OdbcCodec::Float32:
        return store == StoreType::Float32;
    case OdbcCodec::Float64:
        return store == StoreType::Float64;
    case OdbcCodec::Bit:
        return store == StoreType::Bool;
    case OdbcCodec::Timestamp:
        return store == StoreType::Ticks;
    case OdbcCodec::Date:
        return store == StoreType::Days;
    default:
        return false;
    }
}

constexpr qint64 ticksPerSecond = 10'000'000;
constexpr qint64 ticksPerDay = 86'400 * ticksPerSecond;
constexpr qsizetype longPiece = 64 * 1024;
// The most of one value that is read: past it the value is cut, so that a driver that
// keeps handing over pieces cannot take the process's memory.
constexpr qsizetype longValueLimit = qsizetype(256) * 1024 * 1024;

template <typename T> T fromBytes(const char *data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// The parts of a date that SQL Server's types can hold.
bool partsMakeADate(int year, int month, int day)
{
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// "hh:mm:ss[.fffffff]" as ticks since midnight; -1 for anything else.
qint64 timeTicks(const char *text, qsizetype size)
{
    auto digitsAt = [&](qsizetype at, int count, qint64 &out) {
        out = 0;
        for (int i = 0; i < count; ++i) {
            if (at + i >= size || text[at + i] < '0' || text[at + i] > '9') {
                return false;
            }
            out = out * 10 + (text[at + i] - '0');
        }
        return true;
    };
    qint64 h = 0, m = 0, s = 0;
    if (!digitsAt(0, 2, h) || size < 8 || text[2] != ':' || !digitsAt(3, 2, m) || text[5] != ':' ||
        !digitsAt(6, 2, s)) {
        return -1;
    }
    qint64 fraction = 0;
    if (size > 9 && text[8] == '.') {
        int digits = 0;
        for (qsizetype i = 9; i < size && digits < 7 && text[i] >= '0' && text[i] <= '9'; ++i) {
            fraction = fraction * 10 + (text[i] - '0');
            ++digits;
        }
        for (; digits < 7; ++digits) {
            fraction *= 10;
        }
    }
    return (h * 3600 + m * 60 + s) * ticksPerSecond + fraction;
}

} // namespace

OdbcResultStream::OdbcResultStream(OdbcDriver *driver, SQLHSTMT stmt) : driver_(driver), stmt_(stmt)
{
}

OdbcResultStream::~OdbcResultStream()
{
    cancel();
}

SQLULEN OdbcResultStream::blockRows(qint64 rowBytes)
{
    const qint64 rows = (256 * 1024) / qMax<qint64>(rowBytes, 1);
    return SQLULEN(qBound(qint64(16), rows, qint64(1024)));
}

void OdbcResultStream::finish()
{
    if (state_ == State::Finished) {
        return;
    }
    state_ = State::Finished;
    if (stmt_ != SQL_NULL_HANDLE) {
        // Closing the cursor makes the driver cancel and drop what the server still
        // sends, so the connection is free for the next statement.
        if (driver_ != nullptr) {
            driver_->dropStatement(stmt_);
        } else {
            SQLFreeStmt(stmt_, SQL_CLOSE);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        }
        stmt_ = SQL_NULL_HANDLE;
    }
    if (driver_ != nullptr && driver_->active_ == this) {
        driver_->active_ = nullptr;
    }
}

SQLRETURN OdbcResultStream::blocking(const std::function<SQLRETURN()> &call)
{
    return driver_ != nullptr ? driver_->waitFor(stmt_, call) : call();
}

void OdbcResultStream::release()
{
    finish();
    driver_ = nullptr;
}

void OdbcResultStream::cancel()
{
    finish();
}

DbError OdbcResultStream::failure(SQLRETURN rc, const char *call) const
{
    if (driver_ != nullptr) {
        return driver_->failure(SQL_HANDLE_STMT, stmt_, rc, call);
    }
    QList<ServerMessage> messages = diagnosticMessages(SQL_HANDLE_STMT, stmt_);
    const ErrorKind kind = failureKind(messages);
    return DbError(kind, diagnosticsText(SQL_HANDLE_STMT, stmt_, rc, call), std::move(messages));
}

void OdbcResultStream::fail(SQLRETURN rc, const char *call)
{
    const DbError error = failure(rc, call);
    // What follows a failed statement is dropped: the caller sees one error, and the
    // connection is ready for the next statement.
    finish();
    throw error;
}

bool OdbcResultStream::nextResult()
{
    refuseNested();
    if (state_ == State::Finished) {
        return false;
    }
    if (first_) {
        // SQLExecDirect has already put the statement on its first result.
        first_ = false;
    } else {
        if (bound_) {
            SQLFreeStmt(stmt_, SQL_UNBIND);
            bound_ = false;
        }
        const SQLRETURN rc = blocking([stmt = stmt_] { return SQLMoreResults(stmt); });
        if (driver_ != nullptr && driver_->cancelled()) {
            fail(rc, "SQLMoreResults");
        }
        if (rc == SQL_NO_DATA) {
            finish();
            return false;
        }
        if (!SQL_SUCCEEDED(rc)) {
            fail(rc, "SQLMoreResults");
        }
    }
    columns_.clear();
    buffers_.clear();
    fetched_ = 0;
    at_ = 0;
    count_ = -1;
    failedAtEnd_.clear();
    rowsInResult_ = 0;
    SQLSMALLINT count = 0;
    SQLRETURN rc = SQLNumResultCols(stmt_, &count);
    if (!SQL_SUCCEEDED(rc)) {
        fail(rc, "SQLNumResultCols");
    }
    if (count > 0) {
        describeColumns(count);
        bindColumns();
        state_ = State::InRows;
    } else {
        SQLLEN rows = -1;
        rc = SQLRowCount(stmt_, &rows);
        count_ = SQL_SUCCEEDED(rc) ? qint64(rows) : -1;
        state_ = State::AfterRows;
    }
    return true;
}

void OdbcResultStream::describeColumns(SQLSMALLINT count)
{
    columns_.reserve(count);
    buffers_.resize(size_t(count));
    for (SQLUSMALLINT i = 1; i <= SQLUSMALLINT(count); ++i) {
        std::vector<SQLWCHAR> name(256);
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
        SQLRETURN rc = SQLDescribeColW(stmt_, i, name.data(), SQLSMALLINT(name.size()), &nameLength,
                                       &type, &size, &digits, &nullable);
        if (SQL_SUCCEEDED(rc) && nameLength >= SQLSMALLINT(name.size())) {
            name.resize(size_t(nameLength) + 1);
            rc = SQLDescribeColW(stmt_, i, name.data(), SQLSMALLINT(name.size()), &nameLength,
                                 &type, &size, &digits, &nullable);
        }
        if (!SQL_SUCCEEDED(rc)) {
            fail(rc, "SQLDescribeColW");
        }
        SQLWCHAR typeName[128] = {0};
        SQLSMALLINT typeNameBytes = 0;
        SQLColAttributeW(stmt_, i, SQL_DESC_TYPE_NAME, typeName, SQLSMALLINT(sizeof typeName),
                         &typeNameBytes, nullptr);

        Column column;
        column.name = QString::fromUtf16(reinterpret_cast<const char16_t *>(name.data()),
                                         qMin<qsizetype>(nameLength, qsizetype(name.size()) - 1));
        column.nullable = nullable != SQL_NO_NULLS;
        const QString typeText = QString::fromUtf16(reinterpret_cast<const char16_t *>(typeName));
        Buffer &buffer = buffers_[i - 1];
        buffer.binding = describeOdbcColumn(column, type, size, digits, typeText);
        buffer.exact = storesExactly(buffer.binding.codec, storeTypeFor(column));
        columns_.append(column);
    }
}

void OdbcResultStream::bindColumns()
{
    bool anyLong = false;
    qint64 rowBytes = 0;
    for (const Buffer &buffer : buffers_) {
        anyLong = anyLong || buffer.binding.isLong;
        rowBytes += buffer.binding.width + qint64(sizeof(SQLLEN));
    }
    // A column read in pieces rules out a block: SQLGetData reads from one row only.
    blockSize_ = anyLong ? 1 : blockRows(rowBytes);
    for (Buffer &buffer : buffers_) {
        buffer.data.assign(size_t(buffer.binding.width) * blockSize_, 0);
        buffer.lengths.assign(blockSize_, 0);
    }
    SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE,
                   reinterpret_cast<SQLPOINTER>(SQLULEN(SQL_BIND_BY_COLUMN)), 0);
    SQLRETURN rc =
        SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(blockSize_), 0);
    if (!SQL_SUCCEEDED(rc)) {
        fail(rc, "SQLSetStmtAttr");
    }
    rc = SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0);
    if (!SQL_SUCCEEDED(rc)) {
        fail(rc, "SQLSetStmtAttr");
    }
    rowStatus_.assign(blockSize_, SQL_ROW_NOROW);
    rc = SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, rowStatus_.data(), 0);
    if (!SQL_SUCCEEDED(rc)) {
        fail(rc, "SQLSetStmtAttr");
    }
    if (anyLong) {
        return;
    }
    for (size_t i = 0; i < buffers_.size(); ++i) {
        Buffer &buffer = buffers_[i];
        rc = SQLBindCol(stmt_, SQLUSMALLINT(i + 1), buffer.binding.cType, buffer.data.data(),
                        buffer.binding.width, buffer.lengths.data());
        if (!SQL_SUCCEEDED(rc)) {
            fail(rc, "SQLBindCol");
        }
    }
    bound_ = true;
}

bool OdbcResultStream::fetchBlock()
{
    if (failedAfterRows_) {
        // The rows before the failure were handed on; now the failure.
        const DbError error = *std::exchange(failedAfterRows_, std::nullopt);
        finish();
        throw error;
    }
    fetched_ = 0;
    at_ = 0;
    // Once a block, not once a row.
    const SQLRETURN rc = blocking([stmt = stmt_] { return SQLFetch(stmt); });
    if (driver_ != nullptr && driver_->cancelled()) {
        fail(rc, "SQLFetch");
    }
    if (rc == SQL_NO_DATA) {
        SQLLEN rows = -1;
        count_ = SQL_SUCCEEDED(SQLRowCount(stmt_, &rows)) ? qint64(rows) : -1;
        return false;
    }
    if (!SQL_SUCCEEDED(rc)) {
        // A block the link broke in: the rows that came whole before the break are the
        // result's as much as the blocks before it, so they go on first.
        SQLULEN whole = 0;
        while (bound_ && whole < fetched_ && whole < rowStatus_.size() &&
               (rowStatus_[whole] == SQL_ROW_SUCCESS ||
                rowStatus_[whole] == SQL_ROW_SUCCESS_WITH_INFO)) {
            ++whole;
        }
        if (whole == 0) {
            if (rowsInResult_ > 0 && driver_ != nullptr && !driver_->cancelled() &&
                driver_->isAlive()) {
                // The rows all came, and then the statement's end said it failed (FreeTDS's
                // driver says so here when it reads a row at a time): the rows stand.
                failedAtEnd_ = errorsAfterRows(SQL_HANDLE_STMT, stmt_);
                if (!failedAtEnd_.isEmpty()) {
                    return false;
                }
            }
            fail(rc, "SQLFetch");
        }
        failedAfterRows_ = failure(rc, "SQLFetch");
        fetched_ = whole;
        return true;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && failedAtEnd_.isEmpty()) {
        // A block that ends the rows with an error after them (SQL Server's error in the
        // middle of a result, or a statement end flagged as failed) comes back with info,
        // its rows whole: FreeTDS's driver then says SQL_NO_DATA at the next fetch, and the
        // failure is said only here.
        failedAtEnd_ = errorsAfterRows(SQL_HANDLE_STMT, stmt_);
    }
    if (!bound_) {
        fetched_ = 1;
        readUnboundRow();
    }
    rowsInResult_ += qint64(fetched_);
    return fetched_ > 0;
}

void OdbcResultStream::readUnboundRow()
{
    for (size_t i = 0; i < buffers_.size(); ++i) {
        Buffer &buffer = buffers_[i];
        const SQLUSMALLINT column = SQLUSMALLINT(i + 1);
        if (buffer.binding.isLong) {
            readLong(column, buffer);
            continue;
        }
        const SQLRETURN rc = SQLGetData(stmt_, column, buffer.binding.cType, buffer.data.data(),
                                        buffer.binding.width, buffer.lengths.data());
        if (rc == SQL_NO_DATA) {
            buffer.lengths[0] = SQL_NULL_DATA;
        } else if (!SQL_SUCCEEDED(rc)) {
            fail(rc, "SQLGetData");
        }
    }
}

void OdbcResultStream::readLong(SQLUSMALLINT column, Buffer &buffer)
{
    buffer.longValue.clear();
    buffer.longNull = false;
    const bool wideText = buffer.binding.cType == SQL_C_WCHAR;
    const qsizetype terminator = wideText ? qsizetype(sizeof(SQLWCHAR)) : 0;
    std::vector<char> piece(size_t(longPiece) + size_t(terminator));
    const qsizetype room = qsizetype(piece.size()) - terminator;
    SQLLEN left = SQL_NO_TOTAL;
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN rc = SQLGetData(stmt_, column, buffer.binding.cType, piece.data(),
                                        SQLLEN(piece.size()), &length);
        if (rc == SQL_NO_DATA) {
            return;
        }
        if (!SQL_SUCCEEDED(rc)) {
            fail(rc, "SQLGetData");
        }
        if (length == SQL_NULL_DATA) {
            buffer.longNull = true;
            return;
        }
        // A length that fits the piece is all that is left, whatever the return code says:
        // FreeTDS's driver answers every call for a sql_variant with "truncated" and the
        // same value again.
        const bool known = length != SQL_NO_TOTAL && length >= 0;
        const bool whole = rc == SQL_SUCCESS || (known && length <= room);
        buffer.longValue.append(piece.data(), known && length <= room ? qsizetype(length) : room);
        if (whole || buffer.longValue.size() >= longValueLimit) {
            return;
        }
        // What is left shrinks with every piece; where it does not, the driver repeats
        // itself and the value ends here.
        if (known && left != SQL_NO_TOTAL && length >= left) {
            return;
        }
        left = known ? length : SQL_NO_TOTAL;
        if (driver_ != nullptr) {
            // A long value read on the window's thread: Esc stops it between pieces.
            driver_->pollBetweenCalls();
            if (driver_->cancelled()) {
                fail(rc, "SQLGetData");
            }
        }
    }
}

void OdbcResultStream::refuseNested() const
{
    if (driver_ != nullptr && driver_->inCall()) {
        // Asked from inside a wait of this very session (a queued call or a repaint that
        // wanted rows): the call thread is busy, and the rows of the current block are
        // the waiting reader's.
        throw DbError(ErrorKind::Tool, QStringLiteral("The connection is busy with the results "
                                                      "of another statement."));
    }
}

bool OdbcResultStream::nextRow()
{
    refuseNested();
    if (state_ != State::InRows) {
        return false;
    }
    if (at_ + 1 < fetched_) {
        ++at_;
        return true;
    }
    if (!fetchBlock()) {
        state_ = State::AfterRows;
        return false;
    }
    return true;
}

QVariant OdbcResultStream::value(int column) const
{
    if (state_ != State::InRows || column < 0 || column >= columns_.size() || fetched_ == 0) {
        return {};
    }
    // The same path as the grid's rows, so a value reads the same either way.
    const std::vector<StoreType> one{storeTypeFor(columns_[column])};
    RowBuilder cell;
    cell.begin(one);
    putCell(cell, column);
    return cellValue(columns_[column], cell.firstCell());
}

void OdbcResultStream::appendRow(RowBuilder &row) const
{
    const int count = int(columns_.size());
    if (state_ != State::InRows || fetched_ == 0) {
        for (int i = 0; i < count; ++i) {
            row.putNull();
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        putCell(row, i);
    }
}

void OdbcResultStream::putWide(RowBuilder &row, const char16_t *text, qsizetype units) const
{
    // Straight from the driver's UTF-16 into the row as UTF-8, through one reused buffer:
    // no QString and no allocation per cell.
    const QStringView view(text, units);
    const qsizetype room = toUtf8_.requiredSpace(units);
    if (qsizetype(scratch_.size()) < room) {
        scratch_.resize(size_t(room));
    }
    char *end = toUtf8_.appendToBuffer(scratch_.data(), view);
    row.putBytes(scratch_.data(), end - scratch_.data());
}

void OdbcResultStream::putCell(RowBuilder &row, int column) const
{
    const Buffer &buffer = buffers_[size_t(column)];
    const OdbcBinding &binding = buffer.binding;
    if (binding.isLong) {
        if (buffer.longNull) {
            row.putNull();
        } else if (binding.codec == OdbcCodec::WideText) {
            putWide(row, reinterpret_cast<const char16_t *>(buffer.longValue.constData()),
                    buffer.longValue.size() / qsizetype(sizeof(char16_t)));
        } else {
            row.putBytes(buffer.longValue.constData(), buffer.longValue.size());
        }
        return;
    }
    const SQLLEN length = buffer.lengths[at_];
    if (length == SQL_NULL_DATA) {
        row.putNull();
        return;
    }
    const char *data = buffer.data.data() + size_t(binding.width) * at_;
    // A variable length the driver could not tell, or one past the buffer, is cut to
    // what the buffer holds.
    const auto held = [&](qsizetype terminator) {
        const qsizetype room = qsizetype(binding.width) - terminator;
        return length < 0 || length > room ? room : qsizetype(length);
    };
    switch (binding.codec) {
    case OdbcCodec::UInt8:
        buffer.exact ? row.putExact(fromBytes<quint8>(data)) : row.putInt(fromBytes<quint8>(data));
        break;
    case OdbcCodec::Int16:
        buffer.exact ? row.putExact(fromBytes<qint16>(data)) : row.putInt(fromBytes<qint16>(data));
        break;
    case OdbcCodec::Int32:
        buffer.exact ? row.putExact(fromBytes<qint32>(data)) : row.putInt(fromBytes<qint32>(data));
        break;
    case OdbcCodec::Int64:
        buffer.exact ? row.putExact(fromBytes<qint64>(data)) : row.putInt(fromBytes<qint64>(data));
        break;
    case OdbcCodec::Float32:
        buffer.exact ? row.putExact(fromBytes<float>(data))
                     : row.putReal(double(fromBytes<float>(data)));
        break;
    case OdbcCodec::Float64:
        buffer.exact ? row.putExact(fromBytes<double>(data)) : row.putReal(fromBytes<double>(data));
        break;
    case OdbcCodec::Bit:
        buffer.exact ? row.putExact(quint8(data[0] != 0 ? 1 : 0))
                     : row.putInt(data[0] != 0 ? 1 : 0);
        break;
    case OdbcCodec::WideText: {
        const auto *text = reinterpret_cast<const char16_t *>(data);
        const qsizetype units = held(qsizetype(sizeof(SQLWCHAR))) / qsizetype(sizeof(char16_t));
        if (columns_[column].nativeType == sqlSsTimestampOffset &&
            (units < 5 || text[4] != u'-' || text[0] < u'0' || text[0] > u'9')) {
            // The driver writes a day count no server sends as a year of five digits or
            // a negative one.
            const QByteArray shown = dateOutOfRangeText().toUtf8();
            row.putBytes(shown.constData(), shown.size());
            break;
        }
        putWide(row, text, units);
        break;
    }
    case OdbcCodec::Binary:
        row.putBytes(data, held(0));
        break;
    case OdbcCodec::Ascii:
        row.putBytes(data, held(1));
        break;
    case OdbcCodec::Timestamp: {
        const auto at = fromBytes<SQL_TIMESTAMP_STRUCT>(data);
        // A day count no server sends comes out of the driver as parts that make no date:
        // kept as a count before the first day, which shows as out of range.
        const bool valid = partsMakeADate(at.year, at.month, at.day) && at.hour < 24 &&
                           at.minute < 60 && at.second < 62;
        const qint64 ticks =
            !valid ? -1
                   : civilDays(at.year, at.month, at.day) * ticksPerDay +
                         (qint64(at.hour) * 3600 + at.minute * 60 + at.second) * ticksPerSecond +
                         qint64(at.fraction) / 100;
        buffer.exact ? row.putExact(ticks) : row.putInt(ticks);
        break;
    }
    case OdbcCodec::Date: {
        const auto at = fromBytes<SQL_DATE_STRUCT>(data);
        const qint64 days =
            partsMakeADate(at.year, at.month, at.day) ? civilDays(at.year, at.month, at.day) : -1;
        buffer.exact ? row.putExact(qint32(days)) : row.putInt(days);
        break;
    }
    case OdbcCodec::TimeText: {
        const qint64 ticks = timeTicks(data, held(1));
        if (ticks < 0) {
            row.putNull();
        } else {
            row.putInt(ticks);
        }
        break;
    }
    }
}

} // namespace db::odbc
