#include "db/query.h"

#include "db/cell_values.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "db/select_source.h"
#include "db/sql_params.h"
#include "db/vector_state.h"

#include <QElapsedTimer>
#include <QSet>
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace db {

namespace {

QString emptyText()
{
    return QStringLiteral("SQL Query is empty");
}

} // namespace

Query::Query(Connection *conn, QObject *parent) : QObject(parent), conn_(conn), writeBack_(conn)
{
    if (conn != nullptr) {
        conn->registerDataset(this);
    }
}

Query::~Query()
{
    if (conn_ != nullptr) {
        conn_->unregisterDataset(this);
    }
    stream_.reset();
}

Connection *Query::connection() const
{
    return conn_;
}

bool Query::connectionClosed() const
{
    return conn_ == nullptr || !conn_->connected();
}

void Query::setSql(const QString &text)
{
    const QString prepared = prepareStatementText(text);
    text_ = text;
    prepared_ = prepared;
    explicitTable_.clear();
}

void Query::setUpdateTable(const QString &table)
{
    explicitTable_ = table;
    if (isOpen()) {
        decideEditing();
    }
}

std::unique_ptr<ResultStream> Query::run()
{
    close();
    if (prepared_.trimmed().isEmpty()) {
        throw DbError(ErrorKind::Tool, emptyText());
    }
    if (conn_ == nullptr) {
        throw DbError(ErrorKind::Tool, QStringLiteral("The connection is not open."));
    }
    return conn_->execute(prepared_);
}

void Query::open()
{
    std::unique_ptr<ResultStream> stream = run();
    bool found = false;
    while (stream->nextResult()) {
        if (!stream->columns().isEmpty()) {
            found = true;
            break;
        }
    }
    if (!found) {
        throw DbError(ErrorKind::Tool, QStringLiteral("Can not open a Resultset"));
    }

    // The database the rows were read in: a USE in the text has been seen by now.
    database_ = conn_->currentDatabase();
    place_ = conn_->place();
    severalStatements_ = mayHoldSeveralStatements(prepared_);
    columns_ = stream->columns();
    std::vector<StoreType> types;
    types.reserve(size_t(columns_.size()));
    for (const Column &column : std::as_const(columns_)) {
        types.push_back(storeTypeFor(column));
    }
    store_.reset(types);
    startReading(std::move(stream));
    decideEditing();
    try {
        // Quietly: nobody shows the rows before opened().
        const QSignalBlocker quiet(this);
        fetchMore(firstRows);
    } catch (...) {
        close();
        throw;
    }
    emit opened();
    tellFailedAtEnd();
}

qint64 Query::execSql()
{
    std::unique_ptr<ResultStream> stream = run();
    qint64 count = -1;
    while (stream->nextResult()) {
        if (stream->columns().isEmpty() && stream->rowsAffected() >= 0) {
            count = stream->rowsAffected();
            break;
        }
        while (stream->nextRow()) {
        }
    }
    stream->readToEnd();
    return count;
}

void Query::startReading(std::unique_ptr<ResultStream> stream)
{
    stream_ = std::move(stream);
    state_ = State::Reading;
    failedAtEnd_.clear();
}

void Query::endReading(State how)
{
    state_ = how;
    if (stream_ == nullptr) {
        return;
    }
    // Out of the query before anything is sent: whatever runs meanwhile finds no stream
    // of its own to read or cancel.
    const std::unique_ptr<ResultStream> stream = std::move(stream_);
    if (how == State::AllRead) {
        // What the text returns after this result set is read and dropped, so that the
        // connection is free; a later statement's failure still reaches the user.
        stream->readToEnd();
    } else {
        // dbcancel: the server stops sending; later statements of the text are not run.
        stream->cancelQuietly();
    }
}

void Query::dropResult()
{
    if (stream_ != nullptr) {
        // dbcancel: the rows not read yet are dropped on the wire, not fetched.
        stream_->cancelQuietly();
        stream_.reset();
    }
    state_ = State::NoResult;
    columns_.clear();
    store_.clear();
    target_.clear();
    database_.clear();
    severalStatements_ = false;
    failedAtEnd_.clear();
    holdsChanges_ = false;
    unplaced_.clear();
    readOnlyReason_.clear();
    writeBack_.setTarget({}, {});
}

void Query::close()
{
    if (!isOpen()) {
        return;
    }
    if (stream_ != nullptr && severalStatements_) {
        // The statements after this result have not run yet; a cancel would skip them
        // without a word. Their rows are not kept: the result is going.
        readRestOfBatch(false);
    }
    abandon();
}

void Query::abandon()
{
    if (!isOpen()) {
        return;
    }
    emit aboutToClose();
    dropResult();
    emit closed();
}

void Query::sessionLost()
{
    if (!holdsChanges_ || !isOpen()) {
        abandon();
        return;
    }
    // The rows and what the user typed into them stay; only the dead session's result
    // goes. The rows it still owed will not come: the result says so.
    if (state_ == State::Reading) {
        endReading(State::Failed);
        emit readingFinished();
    }
    severalStatements_ = false;
}

void Query::readRestOfBatch(bool keepRows)
{
    QString failure;
    try {
        if (keepRows) {
            readPendingRows();
        } else if (state_ == State::Reading) {
            // The rows go with the result; the statements after it run.
            endReading(State::AllRead);
        }
    } catch (const DbError &e) {
        // The stream is gone by now, whichever way it failed.
        failure = e.message();
    }
    if (!failure.isEmpty()) {
        emit batchFailed(failure);
    }
}

void Query::readPendingRows()
{
    // Millions of pending rows take seconds: after a moment whoever shows them is told
    // how far it got, a few times a second, and may stop it.
    constexpr int quietMs = 300;
    constexpr int sliceMs = 150;
    QElapsedTimer clock;
    clock.start();
    bool told = false;
    struct Finish
    {
        Query *query;
        const bool &told;
        ~Finish()
        {
            if (told) {
                emit query->readingFinished();
            }
        }
    } finish{this, told};
    while (canFetchMore()) {
        fetchMore(std::numeric_limits<qsizetype>::max(),
                  clock.elapsed() < quietMs ? quietMs : sliceMs);
        if (!canFetchMore() || clock.elapsed() < quietMs) {
            continue;
        }
        told = true;
        emit readingRows(rowCount());
    }
}

void Query::stopReading()
{
    if (state_ == State::Reading) {
        endReading(State::Stopped);
    }
}

qsizetype Query::fetchMore(qsizetype maxRows, int withinMs)
{
    if (!canFetchMore()) {
        return 0;
    }
    qsizetype fetched = 0;
    // A slice of a fetch follows the event loop's work (see clearUpperVectorState).
    clearUpperVectorState();
    QElapsedTimer clock;
    if (withinMs >= 0) {
        clock.start();
    }
    const qsizetype before = store_.rowCount();
    try {
        while (fetched < maxRows) {
            // Runs of up to 256 rows: the clock costs more than a row.
            bool ended = false;
            fetched +=
                stream_->appendRows(store_, std::min<qsizetype>(256, maxRows - fetched), ended);
            if (ended) {
                failedAtEnd_ = stream_->failedAtEnd();
                endReading(State::AllRead);
                break;
            }
            if (withinMs >= 0 && clock.elapsed() >= withinMs) {
                break;
            }
        }
    } catch (...) {
        // The run that failed kept the rows it read before the failure.
        fetched = store_.rowCount() - before;
        // The rows read so far stay, and the result says it is incomplete: a grid that
        // simply ended here would pass for the whole table. A statement after the result
        // that failed once every row was in leaves the result whole.
        if (state_ == State::Reading) {
            endReading(State::Failed);
        }
        if (fetched > 0) {
            emit rowsFetched(fetched);
        }
        emit readingFinished();
        throw;
    }
    if (fetched > 0) {
        emit rowsFetched(fetched);
    }
    tellFailedAtEnd();
    return fetched;
}

void Query::tellFailedAtEnd()
{
    // Told as a later statement's failure is: the rows stay, and the user reads that the
    // statement failed all the same.
    if (!failedAtEnd_.isEmpty() && !signalsBlocked()) {
        emit batchFailed(std::exchange(failedAtEnd_, QString()));
    }
}

void Query::fetchPending()
{
    readRestOfBatch(true);
}

QVariant Query::value(qsizetype row, int column) const
{
    if (column < 0 || column >= columns_.size()) {
        return {};
    }
    return cellValue(columns_[column], store_.cell(row, column));
}

QVariantList Query::rowValues(qsizetype row) const
{
    QVariantList values;
    values.reserve(columns_.size());
    for (int i = 0; i < columns_.size(); ++i) {
        values.append(value(row, i));
    }
    return values;
}

void Query::decideEditing()
{
    target_.clear();
    readOnlyReason_.clear();
    if (!explicitTable_.isEmpty()) {
        target_ = QStringList{explicitTable_};
    } else {
        const SelectSource source = singleTableOf(prepared_);
        target_ = source.table;
        readOnlyReason_ = source.reason;
    }
    if (readOnlyReason_.isEmpty()) {
        QSet<QString> names;
        for (const Column &column : std::as_const(columns_)) {
            const QString name = column.name.toLower();
            if (name.isEmpty()) {
                readOnlyReason_ = QStringLiteral(
                    "The rows of this result cannot be changed: a column has no name.");
                break;
            }
            if (names.contains(name)) {
                readOnlyReason_ = QStringLiteral("The rows of this result cannot be changed: "
                                                 "two columns are named %1.")
                                      .arg(column.name);
                break;
            }
            names.insert(name);
        }
    }
    if (readOnlyReason_.isEmpty()) {
        // The table as the rows' own database knows it: after a USE, the unqualified
        // name would lead to another database's table of the same name.
        if (target_.size() < 3) {
            if (database_.isEmpty()) {
                readOnlyReason_ = QStringLiteral("The rows of this result cannot be changed: "
                                                 "the database they come from is not known.");
            } else {
                target_ = QStringList{database_, target_.size() == 2 ? target_.first() : QString(),
                                      target_.last()};
            }
        }
    }
    if (!readOnlyReason_.isEmpty()) {
        target_.clear();
    }
    // Set at the first write (writeBack()): the key it reads now would make the connection
    // read every row still pending first.
    writeBack_.setTarget({}, {});
}

WriteBack &Query::writeBack()
{
    if (writeBack_.table() != target_) {
        writeBack_.setTarget(target_, columns_);
    }
    return writeBack_;
}

void Query::requireEditable() const
{
    if (!isOpen()) {
        throw DbError(ErrorKind::Tool, QStringLiteral("The query is not open."));
    }
    if (!readOnlyReason_.isEmpty()) {
        throw DbError(ErrorKind::Tool, readOnlyReason_);
    }
    // Rows kept through a lost session (sessionLost) may meet a login elsewhere: a table of
    // the same name there is another table.
    if (conn_ != nullptr && conn_->connected() && conn_->place() != place_) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("These rows were read from another server, database or "
                                     "login than the one now logged in to, so they are not "
                                     "written here. Esc drops the changes (Ctrl+C copies the "
                                     "cells first); show the table again to change its rows "
                                     "here."));
    }
}

void Query::requirePlaced(qsizetype row) const
{
    if (isUnplaced(row)) {
        throw DbError(
            ErrorKind::Tool,
            QStringLiteral(
                "This row cannot be found on the server again: its table has no primary key and "
                "the server could not tell it from other rows. Show the table again to change "
                "it."));
    }
}

void Query::replaceRow(qsizetype row, const QVariantList &values)
{
    RowBuilder &built = store_.builder();
    for (int i = 0; i < columns_.size(); ++i) {
        putValue(built, columns_[i], values.value(i));
    }
    store_.replace(row, built);
}

void Query::shiftUnplaced(qsizetype from, qsizetype by)
{
    for (qsizetype &at : unplaced_) {
        if (at >= from) {
            at += by;
        }
    }
}

void Query::insertRow(qsizetype at, const QVariantList &values, const QList<bool> &given)
{
    requireEditable();
    const std::optional<QVariantList> stored = writeBack().insertRow(values, given);
    QVariantList shown = stored.value_or(QVariantList());
    if (!stored) {
        for (int i = 0; i < columns_.size(); ++i) {
            shown << (given.value(i) ? values.value(i) : QVariant());
        }
    }
    RowBuilder &row = store_.builder();
    for (int i = 0; i < columns_.size(); ++i) {
        putValue(row, columns_[i], shown.value(i));
    }
    store_.insert(at, row);
    shiftUnplaced(at, 1);
    if (!stored) {
        unplaced_.append(at);
    }
}

void Query::updateRow(qsizetype row, const QVariantList &values, const QList<bool> &changed)
{
    requireEditable();
    requirePlaced(row);
    const QVariantList originals = rowValues(row);
    const std::optional<QVariantList> stored = writeBack().updateRow(originals, values, changed);
    if (stored) {
        replaceRow(row, *stored);
        return;
    }
    QVariantList shown;
    for (int i = 0; i < columns_.size(); ++i) {
        shown << (changed.value(i) ? values.value(i) : originals.value(i));
    }
    replaceRow(row, shown);
    unplaced_.append(row);
}

void Query::deleteRow(qsizetype row)
{
    requireEditable();
    requirePlaced(row);
    writeBack().deleteRow(rowValues(row));
}

void Query::dropRow(qsizetype row)
{
    store_.remove(row);
    unplaced_.removeAll(row);
    shiftUnplaced(row + 1, -1);
}

} // namespace db
