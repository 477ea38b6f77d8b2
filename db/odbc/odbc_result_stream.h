#pragma once

#include "db/db_error.h"
#include "db/odbc/odbc_types.h"
#include "db/result_stream.h"

#include <QByteArray>
#include <QStringEncoder>
#include <functional>
#include <optional>
#include <sql.h>
#include <vector>

namespace db::odbc {

class OdbcDriver;

/// The results of one ODBC statement. Each result's columns are bound to buffers that
/// hold a block of rows (SQL_ATTR_ROW_ARRAY_SIZE), so one SQLFetch brings many rows and
/// appendRow copies a row's cells from the buffers into the row store. A result with a
/// column too long to bind (nvarchar(max), text, xml) is read a row at a time with
/// SQLGetData instead.
class OdbcResultStream : public ResultStream
{
public:
    OdbcResultStream(OdbcDriver *driver, SQLHSTMT stmt);
    ~OdbcResultStream() override;
    OdbcResultStream(const OdbcResultStream &) = delete;
    OdbcResultStream &operator=(const OdbcResultStream &) = delete;

    bool nextResult() override;
    const QList<Column> &columns() const override { return columns_; }
    bool nextRow() override;
    QVariant value(int column) const override;
    void appendRow(RowBuilder &row) const override;
    qint64 rowsAffected() const override { return count_; }
    QString failedAtEnd() const override { return failedAtEnd_; }
    bool isPending() const override { return state_ != State::Finished; }
    void cancel() override;

    /// The driver is closing: the statement goes now, and the stream is finished.
    void release();

    /// Rows a block holds for rows of this many bytes: about 256 KiB a block, at least 16
    /// rows and at most 1024.
    static SQLULEN blockRows(qint64 rowBytes);

    /// Rows a fetch brings for the current result: 1 where a column is read in pieces.
    SQLULEN blockSize() const { return blockSize_; }

private:
    enum class State { BeforeFirst, InRows, AfterRows, Finished };

    struct Buffer
    {
        OdbcBinding binding;
        std::vector<char> data;
        std::vector<SQLLEN> lengths;
        QByteArray longValue; // the current row's value of a long column
        bool longNull = true;
        /// The bound value is the store's cell as it is (an int for an Int32 column, ...),
        /// written without a look at the column's StoreType.
        bool exact = false;
    };

    void describeColumns(SQLSMALLINT count);
    void bindColumns();
    bool fetchBlock();
    void readUnboundRow();
    void readLong(SQLUSMALLINT column, Buffer &buffer);
    void putCell(RowBuilder &row, int column) const;
    void putWide(RowBuilder &row, const char16_t *text, qsizetype units) const;
    void finish();
    /// A call that may wait for the server, made through the driver.
    SQLRETURN blocking(const std::function<SQLRETURN()> &call);
    /// The error of a failed call on the statement, its kind and records with it.
    DbError failure(SQLRETURN rc, const char *call) const;
    /// Throws the busy error when asked from inside a blocking call of this session.
    void refuseNested() const;
    [[noreturn]] void fail(SQLRETURN rc, const char *call);

    OdbcDriver *driver_;
    SQLHSTMT stmt_;
    State state_ = State::BeforeFirst;
    bool first_ = true;
    QList<Column> columns_;
    std::vector<Buffer> buffers_;
    bool bound_ = false;
    SQLULEN blockSize_ = 1;
    SQLULEN fetched_ = 0;
    SQLULEN at_ = 0;
    qint64 count_ = -1;
    // Each row of the block as the driver left it.
    std::vector<SQLUSMALLINT> rowStatus_;
    // The failure of a block whose first rows came whole: raised at the next fetch.
    std::optional<DbError> failedAfterRows_;
    // What went wrong after the current result's rows came; see failedAtEnd().
    QString failedAtEnd_;
    qint64 rowsInResult_ = 0;
    // Stateless: a lone surrogate at the end of one cell must not reach into the next.
    mutable QStringEncoder toUtf8_{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    mutable std::vector<char> scratch_;
};

} // namespace db::odbc
