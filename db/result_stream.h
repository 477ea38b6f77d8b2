#pragma once

#include <QList>
#include <QString>
#include <QVariant>

namespace db {

/// How a column's values arrive through value().
enum class ValueKind {
    Integer,  // qint64
    Real,     // double
    Boolean,  // bool
    Text,     // QString
    Binary,   // QByteArray
    Decimal,  // QString in the server's exact decimal form, so nothing is rounded
    DateTime, // QDateTime
    Date,     // QDate
    Time,     // QTime
    Other,    // QString as the client library converts it
};

/// One column of a result set, as the server describes it.
struct Column
{
    QString name;
    int nativeType = 0; // the driver's own type code (DB-Library: SYB*; ODBC: SQL_*)
    ValueKind kind = ValueKind::Other;
    qint64 maxLength = 0; // in bytes as the client receives it
    int precision = 0;
    int scale = 0; // for date and time kinds: digits of the fraction of a second
    bool nullable = true;
    /// The server's type for a literal of this column, as in cast('...' as datetime2(7));
    /// empty when the driver cannot tell.
    QString sqlType;
    /// False for types the server cannot compare with = (text, ntext, image, xml): a row
    /// is never looked up by them.
    bool comparable = true;
};

class RowBuilder;
class RowStore;

/// The forward-only answer to one statement text: a sequence of results, each either a
/// set of rows (columns() not empty) or a bare count of affected rows. Rows are read one
/// at a time, in server order, and are not kept here: whoever wants to keep them (a grid
/// model fetching a chunk of rows at a time into its own compact store) copies them out
/// with appendRow(), or one by one with value().
///
/// While a stream is pending (results or rows not yet read) the driver it came from is
/// busy: it refuses another statement until this one is read to its end, cancelled or
/// destroyed. Destroying a pending stream cancels it.
class ResultStream
{
public:
    virtual ~ResultStream() = default;

    /// Moves to the next result of the text; false after the last one. The rows of the
    /// current result that were not read are dropped. Throws DbError when the statement
    /// behind the next result failed; the stream is finished then.
    virtual bool nextResult() = 0;

    /// The columns of the current result; empty for a result without rows.
    virtual const QList<Column> &columns() const = 0;

    /// Moves to the next row of the current result; false when there is none left.
    /// Throws DbError when the server or the link fails halfway.
    virtual bool nextRow() = 0;

    /// A value of the current row in the form a cell of the row store reads back as
    /// (cellValue() in cell_values.h: dates as ticks, decimals as text); a null QVariant
    /// for SQL NULL.
    virtual QVariant value(int column) const = 0;

    /// Puts every cell of the current row into row, in column order, each as its
    /// column's StoreType (see cell_values.h) wants it. This one goes through value(); a
    /// driver copies the client library's bytes straight in where it can, since this runs
    /// once for every row a grid fetches.
    virtual void appendRow(RowBuilder &row) const;

    /// Reads rows of the current result into store, as nextRow() and appendRow() would,
    /// until maxRows are read or the result ends (ended is set then); a driver may also
    /// stop sooner, after a few milliseconds. Returns the rows read. The rows read before
    /// a failure stay in the store when it throws. A driver whose every row is a call
    /// into its client library reads a run of rows in one go here, with the window told
    /// once for the run instead of once a row.
    virtual qsizetype appendRows(RowStore &store, qsizetype maxRows, bool &ended);

    /// The row count the server reported for the current result once its rows are read
    /// (affected rows for a data change, selected rows for a set); -1 when it reported
    /// none.
    virtual qint64 rowsAffected() const = 0;

    /// What the server said went wrong with the current result after its rows came (an
    /// error after the last row, or a statement end flagged as failed), once nextRow() has
    /// returned false: the rows read are all the server sent, and the statement failed all
    /// the same. Empty when nothing did.
    virtual QString failedAtEnd() const { return {}; }

    /// True until the last result has been read or the stream was cancelled.
    virtual bool isPending() const = 0;

    /// Drops every pending row and result; the connection is free again at once.
    virtual void cancel() = 0;

    /// Runs what is left of the text to its end, for when nobody wants its rows but its
    /// statements must all run (a cancel would skip them without a word): every remaining
    /// result is moved to and its rows read and dropped; the current result's unread rows
    /// are dropped. The connection is free afterwards. Throws DbError, as nextResult() and
    /// nextRow() do, when a statement fails, also after its rows (failedAtEnd()); the
    /// stream is finished then.
    void readToEnd();

    /// cancel(), for a result that goes either way: a link too broken to cancel on is the
    /// next statement's news, not this caller's. Never throws.
    void cancelQuietly() noexcept;
};

} // namespace db
