#include "db/write_back.h"

#include "db/cell_values.h"
#include "db/connection.h"
#include "db/db_error.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace db {

namespace {

int columnNamed(const QList<Column> &columns, const QString &name)
{
    for (int i = 0; i < columns.size(); ++i) {
        if (columns[i].name == name) {
            return i;
        }
    }
    // The server's default collations compare names without regard to case.
    for (int i = 0; i < columns.size(); ++i) {
        if (columns[i].name.compare(name, Qt::CaseInsensitive) == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

WriteBack::WriteBack(Connection *conn) : conn_(conn) {}

void WriteBack::setTarget(const QStringList &table, const QList<Column> &columns)
{
    table_ = table;
    columns_ = columns;
    keyColumns_.clear();
    outputRefused_ = false;
    if (table_.isEmpty()) {
        return;
    }
    try {
        keyColumns_ = readKey();
    } catch (const DbError &) {
        // No target rather than one without its key: the next setTarget asks again.
        table_.clear();
        throw;
    }
}

QString WriteBack::countMessage(qint64 count)
{
    return QStringLiteral("%1 record(s) updated. Only one record should have been updated.")
        .arg(count);
}

QString WriteBack::tableName() const
{
    QStringList parts;
    for (const QString &part : table_) {
        // An empty part stands for the default, as in db..table.
        parts << (part.isEmpty() ? QString() : quoteIdentifier(part));
    }
    return parts.join(QLatin1Char('.'));
}

QList<int> WriteBack::readKey() const
{
    // The catalog procedure of the table's own database: asked in another database it
    // would look there, or refuse a qualifier that is not the current database.
    QString procedure = QStringLiteral("sp_pkeys");
    if (table_.size() >= 3 && !table_[table_.size() - 3].isEmpty()) {
        procedure = quoteIdentifier(table_[table_.size() - 3]) + QLatin1String("..sp_pkeys");
    }
    QString sql =
        QStringLiteral("exec %1 @table_name = %2").arg(procedure, unicodeLiteral(table_.last()));
    if (table_.size() >= 2 && !table_[table_.size() - 2].isEmpty()) {
        sql += QStringLiteral(", @table_owner = %1").arg(unicodeLiteral(table_[table_.size() - 2]));
    }
    QList<std::pair<qint64, QString>> key;
    std::unique_ptr<ResultStream> results = conn_->execute(sql);
    while (results->nextResult()) {
        const QList<Column> &columns = results->columns();
        const int nameAt = columnNamed(columns, QStringLiteral("COLUMN_NAME"));
        const int seqAt = columnNamed(columns, QStringLiteral("KEY_SEQ"));
        if (nameAt < 0) {
            continue;
        }
        while (results->nextRow()) {
            const qint64 seq = seqAt >= 0 ? results->value(seqAt).toLongLong() : key.size();
            key.append({seq, results->value(nameAt).toString()});
        }
    }
    std::sort(key.begin(), key.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });

    QList<int> found;
    for (const auto &part : std::as_const(key)) {
        const int at = columnNamed(columns_, part.second);
        if (at < 0) {
            found.clear();
            break;
        }
        found.append(at);
    }
    return found;
}

QList<int> WriteBack::rowFinders() const
{
    if (!keyColumns_.isEmpty()) {
        return keyColumns_;
    }
    QList<int> all;
    for (int i = 0; i < columns_.size(); ++i) {
        if (columns_[i].comparable) {
            all.append(i);
        }
    }
    return all;
}

QString WriteBack::condition(int column, const QVariant &value) const
{
    const QString name = quoteIdentifier(columns_[column].name);
    return value.isNull() ? name + QLatin1String(" IS NULL")
                          : name + QLatin1String(" = ") + sqlLiteral(columns_[column], value);
}

QString WriteBack::selectList() const
{
    QStringList names;
    for (const Column &column : columns_) {
        names << quoteIdentifier(column.name);
    }
    return names.join(QLatin1String(", "));
}

QString WriteBack::insertReadBack(const QVariantList &values, const QList<bool> &given) const
{
    QStringList conditions;
    if (!keyColumns_.isEmpty()) {
        int missing = 0;
        for (int i : std::as_const(keyColumns_)) {
            if (given.value(i)) {
                conditions << condition(i, values.value(i));
            } else {
                // A key the user left to the server: an identity column, whose value
                // this batch's insert made.
                conditions << quoteIdentifier(columns_[i].name) +
                                  QLatin1String(" = scope_identity()");
                ++missing;
            }
        }
        if (missing > 1) {
            return {};
        }
        return QStringLiteral("select %1 from %2 where %3")
            .arg(selectList(), tableName(), conditions.join(QLatin1String(" and ")));
    }
    // Without a key the values given are all that tells the new row apart; two rows that
    // match them leave it unplaced.
    for (int i = 0; i < columns_.size(); ++i) {
        if (given.value(i) && columns_[i].comparable) {
            conditions << condition(i, values.value(i));
        }
    }
    if (conditions.isEmpty()) {
        return {};
    }
    return QStringLiteral("select top 2 %1 from %2 where %3")
        .arg(selectList(), tableName(), conditions.join(QLatin1String(" and ")));
}

QString WriteBack::updateReadBack(const QVariantList &originals, const QVariantList &values,
                                  const QList<bool> &changed) const
{
    QStringList conditions;
    for (int i : rowFinders()) {
        conditions << condition(i, changed.value(i) ? values.value(i) : originals.value(i));
    }
    if (conditions.isEmpty()) {
        return {};
    }
    return QStringLiteral("select top 2 %1 from %2 where %3")
        .arg(selectList(), tableName(), conditions.join(QLatin1String(" and ")));
}

QString WriteBack::whereClause(const QVariantList &originals) const
{
    QStringList conditions;
    for (int i : rowFinders()) {
        conditions << condition(i, originals.value(i));
    }
    if (conditions.isEmpty()) {
        throw DbError(ErrorKind::Tool,
                      QStringLiteral("The row cannot be found on the server: none of its columns "
                                     "can be compared."));
    }
    return QStringLiteral(" where ") + conditions.join(QLatin1String(" and "));
}

QString WriteBack::outputClause() const
{
    QStringList names;
    for (const Column &column : columns_) {
        names << QStringLiteral("inserted.") + quoteIdentifier(column.name);
    }
    return QStringLiteral(" output ") + names.join(QLatin1String(", "));
}

QString WriteBack::insertStatement(const QVariantList &values, const QList<bool> &given,
                                   bool output) const
{
    QStringList names;
    QStringList literals;
    for (int i = 0; i < columns_.size(); ++i) {
        if (given.value(i)) {
            names << quoteIdentifier(columns_[i].name);
            literals << sqlLiteral(columns_[i], values.value(i));
        }
    }
    const QString returning = output ? outputClause() : QString();
    if (names.isEmpty()) {
        return QStringLiteral("insert into %1%2 default values").arg(tableName(), returning);
    }
    return QStringLiteral("insert into %1 (%2)%3 values (%4)")
        .arg(tableName(), names.join(QLatin1String(", ")), returning,
             literals.join(QLatin1String(", ")));
}

QString WriteBack::updateStatement(const QVariantList &originals, const QVariantList &values,
                                   const QList<bool> &changed, bool output) const
{
    QStringList sets;
    for (int i = 0; i < columns_.size(); ++i) {
        if (changed.value(i)) {
            sets << quoteIdentifier(columns_[i].name) + QLatin1String(" = ") +
                        sqlLiteral(columns_[i], values.value(i));
        }
    }
    return QStringLiteral("update %1 set %2").arg(tableName(), sets.join(QLatin1String(", "))) +
           (output ? outputClause() : QString()) + whereClause(originals);
}

QString WriteBack::deleteStatement(const QVariantList &originals) const
{
    return QStringLiteral("delete from %1").arg(tableName()) + whereClause(originals);
}

std::optional<QVariantList> WriteBack::insertRow(const QVariantList &values,
                                                 const QList<bool> &given)
{
    return runReturningRow([&] { return insertStatement(values, given, true); },
                           [&] {
                               return run(insertStatement(values, given), Back::ReadBack,
                                          insertReadBack(values, given));
                           });
}

std::optional<QVariantList> WriteBack::updateRow(const QVariantList &originals,
                                                 const QVariantList &values,
                                                 const QList<bool> &changed)
{
    return runReturningRow([&] { return updateStatement(originals, values, changed, true); },
                           [&] {
                               return run(updateStatement(originals, values, changed),
                                          Back::ReadBack,
                                          updateReadBack(originals, values, changed));
                           });
}

void WriteBack::deleteRow(const QVariantList &originals)
{
    run(deleteStatement(originals), Back::Nothing);
}

template <typename WithOutput, typename WithReadBack>
std::optional<QVariantList> WriteBack::runReturningRow(WithOutput withOutput,
                                                       WithReadBack withReadBack)
{
    if (!outputRefused_) {
        const QString statement = withOutput();
        try {
            return run(statement, Back::Output);
        } catch (const DbError &e) {
            const QList<ServerMessage> messages = e.serverMessages();
            const bool refused =
                std::any_of(messages.begin(), messages.end(),
                            [](const ServerMessage &m) { return m.number == 334; });
            if (!refused) {
                throw;
            }
            // Nothing stays written: SQL Server refuses such a batch before it runs, and
            // a server that refuses the statement as it runs had it undone by execute().
            outputRefused_ = true;
        }
    }
    return withReadBack();
}

std::optional<QVariantList> WriteBack::run(const QString &statement, Back back,
                                           const QString &readBack)
{
    const Outcome outcome = execute(guardedBatch(statement, back, readBack), back);
    checkCount(outcome);
    return rowBack(outcome);
}

QString WriteBack::guardedBatch(const QString &statement, Back back, const QString &readBack)
{
    // One round trip. First the session's state, sent back before anything can fail, so
    // that a failure is undone the right way: with a transaction the user opened, the
    // change works under a savepoint, which undoing leaves that transaction and earlier
    // work as they were; otherwise in a transaction of its own. ANSI_WARNINGS (a DB-Library
    // login starts with it off) is on for the change, so that the server refuses a
    // too-long value instead of cutting it, and the session's own setting comes back.
    // Then the statement, its count kept before anything else can reset it, the decision,
    // the count sent back as a row (it arrives even when the session has SET NOCOUNT ON),
    // and the row as the server now holds it, where OUTPUT did not return it already.
    QString batch =
        QStringLiteral("declare @probe_rows int, @probe_level int, @probe_warnings int\n"
                       "select @probe_level = @@trancount, @probe_warnings = @@options & 8\n"
                       "select @probe_level, @probe_warnings\n"
                       "if @probe_warnings = 0 set ansi_warnings on\n"
                       "if @probe_level > 0 save transaction probe_write_back\n"
                       "if @probe_level = 0 begin transaction\n");
    batch += statement + QLatin1Char('\n');
    batch += QStringLiteral(
        "set @probe_rows = @@rowcount\n"
        "if @probe_level > 0 and @probe_rows <> 1 rollback transaction probe_write_back\n"
        "if @probe_level = 0 and @probe_rows = 1 commit transaction\n"
        "if @probe_level = 0 and @probe_rows <> 1 rollback transaction\n"
        "if @probe_warnings = 0 set ansi_warnings off\n"
        "select @probe_rows\n");
    if (back == Back::ReadBack && !readBack.isEmpty()) {
        batch += QStringLiteral("if @probe_rows = 1 ") + readBack;
    }
    return batch;
}

WriteBack::Outcome WriteBack::execute(const QString &batch, Back back) const
{
    Outcome outcome;
    // Known once the batch's first result arrived; before it nothing ran (the server
    // refuses a batch it cannot compile as a whole), so nothing needs undoing.
    std::optional<SessionState> state;
    const int countAt = back == Back::Output ? 3 : 2;
    try {
        std::unique_ptr<ResultStream> results = conn_->execute(batch);
        int resultSets = 0;
        while (results->nextResult()) {
            if (results->columns().isEmpty()) {
                continue;
            }
            ++resultSets;
            while (results->nextRow()) {
                if (resultSets == 1) {
                    state = SessionState{results->value(0).toLongLong(),
                                         results->value(1).toLongLong() != 0};
                } else if (resultSets == countAt) {
                    outcome.count = results->value(0).toLongLong();
                } else {
                    QVariantList row;
                    for (int i = 0; i < results->columns().size(); ++i) {
                        row << results->value(i);
                    }
                    outcome.rowsBack << row;
                }
            }
        }
    } catch (const DbError &) {
        if (state) {
            undoAfterFailure(*state);
        }
        throw;
    }
    if (back == Back::Nothing) {
        outcome.rowsBack.clear();
    }
    return outcome;
}

void WriteBack::undoAfterFailure(const SessionState &state) const
{
    // A failed statement may end the batch before its own undo: whatever it changed
    // must not stay behind, locked and uncommitted, and what the user had done in
    // a transaction of their own must stay as it was.
    try {
        const QString undo =
            (state.userTransactions > 0
                 ? QStringLiteral("if xact_state() = 1 and @@trancount >= %1 "
                                  "rollback transaction probe_write_back\n")
                       .arg(state.userTransactions)
                 : QStringLiteral("if @@trancount > 0 rollback transaction\n")) +
            (state.ansiWarnings ? QString() : QStringLiteral("set ansi_warnings off\n"));
        conn_->executeInSession(undo)->readToEnd();
    } catch (const DbError &) {
        // The statement's own error is the one the user must see.
    }
}

void WriteBack::checkCount(const Outcome &outcome)
{
    // The batch has undone a change of other than one row; the user learns how many.
    if (outcome.count != 1) {
        throw DbError(ErrorKind::Tool, countMessage(outcome.count < 0 ? 0 : outcome.count));
    }
}

std::optional<QVariantList> WriteBack::rowBack(const Outcome &outcome) const
{
    if (outcome.rowsBack.size() != 1 || outcome.rowsBack.first().size() != columns_.size()) {
        return std::nullopt;
    }
    return outcome.rowsBack.first();
}

} // namespace db
