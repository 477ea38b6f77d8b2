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

QString WriteBack::insertStatement(const QVariantList &values, const QList<bool> &given) const
{
    QStringList names;
    QStringList literals;
    for (int i = 0; i < columns_.size(); ++i) {
        if (given.value(i)) {
            names << quoteIdentifier(columns_[i].name);
            literals << sqlLiteral(columns_[i], values.value(i));
        }
    }
    if (names.isEmpty()) {
        return QStringLiteral("insert into %1 default values").arg(tableName());
    }
    return QStringLiteral("insert into %1 (%2) values (%3)")
        .arg(tableName(), names.join(QLatin1String(", ")), literals.join(QLatin1String(", ")));
}

QString WriteBack::updateStatement(const QVariantList &originals, const QVariantList &values,
                                   const QList<bool> &changed) const
{
    QStringList sets;
    for (int i = 0; i < columns_.size(); ++i) {
        if (changed.value(i)) {
            sets << quoteIdentifier(columns_[i].name) + QLatin1String(" = ") +
                        sqlLiteral(columns_[i], values.value(i));
        }
    }
    return QStringLiteral("update %1 set %2").arg(tableName(), sets.join(QLatin1String(", "))) +
           whereClause(originals);
}

QString WriteBack::deleteStatement(const QVariantList &originals) const
{
    return QStringLiteral("delete from %1").arg(tableName()) + whereClause(originals);
}

std::optional<QVariantList> WriteBack::insertRow(const QVariantList &values,
                                                 const QList<bool> &given)
{
    const QString statement = insertStatement(values, given);
    return run(statement, insertReadBack(values, given));
}

std::optional<QVariantList> WriteBack::updateRow(const QVariantList &originals,
                                                 const QVariantList &values,
                                                 const QList<bool> &changed)
{
    const QString statement = updateStatement(originals, values, changed);
    return run(statement, updateReadBack(originals, values, changed));
}

void WriteBack::deleteRow(const QVariantList &originals)
{
    run(deleteStatement(originals), QString());
}

std::optional<QVariantList> WriteBack::run(const QString &statement, const QString &readBack)
{
    const SessionState state = probeState();
    const Outcome outcome = execute(guardedBatch(statement, readBack, state), state);
    checkCount(outcome);
    return rowBack(outcome, readBack);
}

WriteBack::SessionState WriteBack::probeState() const
{
    // Whether the user has a transaction open decides how the change is undone. Whether
    // the session has ANSI_WARNINGS on (a DB-Library login starts with it off) decides
    // whether a too-long value would be cut without a word: the change is made with it
    // on, so the server refuses such a value, and the session's own setting comes back.
    SessionState state;
    std::unique_ptr<ResultStream> results =
        conn_->execute(QStringLiteral("select @@trancount, @@options & 8"));
    if (results->nextResult() && results->nextRow()) {
        state.userTransactions = results->value(0).toLongLong();
        state.ansiWarnings = results->value(1).toLongLong() != 0;
    }
    results->readToEnd();
    return state;
}

QString WriteBack::guardedBatch(const QString &statement, const QString &readBack,
                                const SessionState &state)
{
    const bool nested = state.userTransactions > 0;
    // One round trip: the statement, its count kept before anything else can reset it,
    // the decision, the count sent back as a row (it arrives even when the session has
    // SET NOCOUNT ON), and the row as the server now holds it.
    QString batch = QStringLiteral("declare @probe_rows int\n");
    if (!state.ansiWarnings) {
        batch += QStringLiteral("set ansi_warnings on\n");
    }
    batch += nested ? QStringLiteral("save transaction probe_write_back\n")
                    : QStringLiteral("begin transaction\n");
    batch += statement + QLatin1Char('\n');
    batch += QStringLiteral("set @probe_rows = @@rowcount\n");
    batch += nested ? QStringLiteral("if @probe_rows <> 1 rollback transaction probe_write_back\n")
                    : QStringLiteral("if @probe_rows = 1 commit transaction "
                                     "else rollback transaction\n");
    if (!state.ansiWarnings) {
        batch += QStringLiteral("set ansi_warnings off\n");
    }
    batch += QStringLiteral("select @probe_rows\n");
    if (!readBack.isEmpty()) {
        batch += QStringLiteral("if @probe_rows = 1 ") + readBack;
    }
    return batch;
}

WriteBack::Outcome WriteBack::execute(const QString &batch, const SessionState &state) const
{
    Outcome outcome;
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
                    outcome.count = results->value(0).toLongLong();
                    continue;
                }
                QVariantList row;
                for (int i = 0; i < results->columns().size(); ++i) {
                    row << results->value(i);
                }
                outcome.rowsBack << row;
            }
        }
    } catch (const DbError &) {
        undoAfterFailure(state);
        throw;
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

std::optional<QVariantList> WriteBack::rowBack(const Outcome &outcome,
                                               const QString &readBack) const
{
    if (readBack.isEmpty() || outcome.rowsBack.size() != 1 ||
        outcome.rowsBack.first().size() != columns_.size()) {
        return std::nullopt;
    }
    return outcome.rowsBack.first();
}

} // namespace db
