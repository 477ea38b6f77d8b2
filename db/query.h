#pragma once

#include "db/dataset.h"
#include "db/result_stream.h"
#include "db/row_store.h"
#include "db/write_back.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

namespace db {

class Connection;

/// A statement text and the result set it opened on the connection (query1, query2).
///
/// Rows arrive on demand: open() reads the first few and fetchMore() the next ones, into
/// a compact store of the query's own. While rows are pending the connection can run
/// nothing else, so the connection has every open query read its pending rows before it
/// runs another statement (fetchPending()); close() cancels them instead.
///
/// The rows can be changed: insertRow(), updateRow() and deleteRow() write the change
/// back to the table the rows come from (see WriteBack) and keep the store in step.
class Query : public QObject, public Dataset
{
    Q_OBJECT

public:
    /// Rows open() reads before it returns, so the first rows show at once.
    static constexpr qsizetype firstRows = 128;

    explicit Query(Connection *conn, QObject *parent = nullptr);
    ~Query() override;

    /// Replaces the statement text. Parameter markers are scanned at once; a malformed
    /// one throws DbError and leaves the previous text in place.
    void setSql(const QString &text);
    QString sql() const { return text_; }

    /// Runs the text and opens the first result set it returns. Throws DbError: "SQL Query
    /// is empty" for a blank text, "Can not open a Resultset" when the text ran but
    /// returned no rows, or the server's message. After a failure the query is closed.
    void open();

    /// Runs the text and returns the first update count the server reports for it (result
    /// sets before it skipped, their rows read and dropped); 0 when nothing changed; -1
    /// when no part of the text reported a count. The query is closed afterwards.
    qint64 execSql();

    /// Drops the result; emits closed() when it was open. Rows still pending are cancelled
    /// on the wire, unless the text may hold statements after the one whose rows are
    /// showing: then the rest of the batch is read to its end (rows dropped) so that none
    /// of its statements is silently skipped, and a failure there is announced through
    /// batchFailed().
    void close() override;
    /// Drops the result and cancels whatever is pending; for a session that is ending.
    void abandon() override;
    /// The session died: a result holding unsaved changes (holdsChanges()) stays open with
    /// the rows read so far, marked partial when more were pending, so that the changes
    /// can be written on the next session; any other result is abandoned.
    void sessionLost() override;

    /// Whoever shows the rows holds changes to one of them that are not written yet: the
    /// edit state of the dataset. Set and cleared by the data link.
    void setHoldsChanges(bool holds) { holdsChanges_ = holds; }
    bool holdsChanges() const { return holdsChanges_; }

    /// Where the query's result stands. Every change of it goes through startReading(),
    /// endReading() and dropResult(); the questions below are answered from it.
    enum class State {
        NoResult, // nothing open: never opened, closed, or the open failed
        Reading,  // a result is open and rows of it are still pending on the connection
        AllRead,  // every row of the open result is in the store
        Stopped,  // the user stopped the reading: the rest of the result was cancelled
        Failed,   // the link or the server failed before the last row came
    };
    State state() const { return state_; }

    /// The connection the statements go to; null once it is gone.
    Connection *connection() const;
    /// That connection is closed: the session was lost or ended.
    bool connectionClosed() const;
    bool isOpen() const { return state_ != State::NoResult; }

    /// Reads every pending row into the store and runs the rest of the batch. Never
    /// throws: a failure of this query's own text is announced through batchFailed(), so
    /// that it is not taken for a failure of whatever statement made the connection ask.
    /// When that takes a while, readingRows() reports the rows read so far a few times a
    /// second, and stopReading() from there ends it with those rows kept.
    void fetchPending() override;

    /// Cancels the rows still pending and keeps those read so far: the result is partial
    /// from then on.
    void stopReading();
    /// The rows shown are not the whole result: reading it was stopped, or failed.
    bool isPartial() const { return state_ == State::Stopped || state_ == State::Failed; }
    /// The partial result's rows stopped because reading them failed (the link or the
    /// server), not because the user stopped it.
    bool failedPartway() const { return state_ == State::Failed; }

    const QList<Column> &columns() const { return columns_; }
    /// Rows read so far.
    qsizetype rowCount() const { return store_.rowCount(); }
    bool canFetchMore() const { return state_ == State::Reading; }
    /// Reads up to maxRows more rows, and for no longer than withinMs when that is not
    /// negative; returns how many came. Throws DbError when the link or the server fails;
    /// the rows read before that stay.
    qsizetype fetchMore(qsizetype maxRows, int withinMs = -1);

    /// A cell as a typed value (see cell_values.h); null for SQL NULL.
    QVariant value(qsizetype row, int column) const;
    QVariantList rowValues(qsizetype row) const;
    const RowStore &store() const { return store_; }

    /// The table whose rows the statement selects, for the write-back; counts until the
    /// next setSql(). Without it the table is read from the statement, when that is a
    /// plain SELECT of one table.
    void setUpdateTable(const QString &table);
    /// Why the open result's rows cannot be changed; empty when they can.
    QString readOnlyReason() const { return readOnlyReason_; }
    /// The parts of the table's name the rows are written back to, qualified with the
    /// database the rows were read in, so that a later USE does not send an edit elsewhere.
    QStringList updateTable() const { return target_; }
    /// The database the session was in when the rows were read.
    QString database() const { return database_; }

    /// A row whose changes reached the server but which could not be read back: it cannot
    /// be found again, so it takes no further edit.
    bool isUnplaced(qsizetype row) const { return unplaced_.contains(row); }

    /// Writes a new row to the server, then puts it into the store before `at`.
    void insertRow(qsizetype at, const QVariantList &values, const QList<bool> &given);
    /// Writes the changed columns of a row to the server, then to the store.
    void updateRow(qsizetype row, const QVariantList &values, const QList<bool> &changed);
    /// Deletes a row on the server. The store keeps it until dropRow(), so that a view
    /// can announce the removal first.
    void deleteRow(qsizetype row);
    void dropRow(qsizetype row);

    /// The write-back aimed at the open result's table, its key read from the server the
    /// first time it is asked for after an open. Throws DbError.
    WriteBack &writeBack();

signals:
    void opened();
    void closed();
    /// The rows are about to go; whoever shows them lets go of them now.
    void aboutToClose();
    /// count rows were appended to the store.
    void rowsFetched(qsizetype count);
    /// A later statement of this query's text failed while the rest of the batch was read.
    void batchFailed(const QString &message);
    /// fetchPending() is reading: rows read so far. Emitted a few times a second once it
    /// has run for a moment; readingFinished() follows when it is over, whichever way.
    void readingRows(qsizetype rows);
    void readingFinished();

private:
    /// Closes the query, then sends its text; the checks open() and execSql() share.
    std::unique_ptr<ResultStream> run();
    void requireEditable() const;
    void requirePlaced(qsizetype row) const;
    void startReading(std::unique_ptr<ResultStream> stream);
    void endReading(State how);
    void dropResult();
    void tellFailedAtEnd();
    void decideEditing();
    void readRestOfBatch(bool keepRows);
    void readPendingRows();
    void replaceRow(qsizetype row, const QVariantList &values);
    void shiftUnplaced(qsizetype from, qsizetype by);

    QPointer<Connection> conn_;
    /// The failure the server flagged after the rows of the open result came, not told yet:
    /// it goes out as batchFailed once whoever shows the rows has them.
    QString failedAtEnd_;
    QString text_;
    QString prepared_;
    QString explicitTable_;
    State state_ = State::NoResult;
    /// The open result's stream, while its rows are pending (Reading).
    std::unique_ptr<ResultStream> stream_;
    QList<Column> columns_;
    RowStore store_;
    QStringList target_;
    QString database_;
    bool severalStatements_ = false;
    bool holdsChanges_ = false;
    QByteArray place_; // the connection's place when the rows were read
    QList<qsizetype> unplaced_;
    QString readOnlyReason_;
    WriteBack writeBack_;
};

} // namespace db
