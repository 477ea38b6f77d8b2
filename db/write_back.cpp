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
    keyColumns_.reset();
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

void WriteBack::readKey()
{
    QString sql =
        QStringLiteral("exec sp_pkeys @table_name = %1").arg(unicodeLiteral(table_.last()));
    if (table_.size() >= 2 && !table_[table_.size() - 2].isEmpty()) {
        sql += QStringLiteral(", @table_owner = %1").arg(unicodeLiteral(table_[table_.size() - 2]));
    }
    if (table_.size() >= 3 && !table_[table_.size() - 3].isEmpty()) {
        sql +=
            QStringLiteral(", @table_qualifier = %1").arg(unicodeLiteral(table_[table_.size() - 3]));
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
    keyColumns_ = found;
}

QList<int> WriteBack::rowFinders()
{
    if (!keyColumns_.has_value()) {
        readKey();
    }
    if (!keyColumns_->isEmpty()) {
        return *keyColumns_;
    }
    QList<int> all;
    for (int i = 0; i < columns_.size(); ++i) {
        if (columns_[i].comparable) {
            all.append(i);
        }
    }
    return all;
}

QString WriteBack::whereClause(const QVariantList &originals)
{
    QStringList conditions;
    for (int i : rowFinders()) {
        const QString name = quoteIdentifier(columns_[i].name);
        const QVariant &value = originals.value(i);
        conditions << (value.isNull()
                           ? name + QLatin1String(" IS NULL")
                           : name + QLatin1String(" = ") + sqlLiteral(columns_[i], value));
    }
    if (conditions.isEmpty()) {
        throw DbError(QStringLiteral("The row cannot be found on the server: none of its columns "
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
                                   const QList<bool> &changed)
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

QString WriteBack::deleteStatement(const QVariantList &originals)
{
    return QStringLiteral("delete from %1").arg(tableName()) + whereClause(originals);
}

void WriteBack::insertRow(const QVariantList &values, const QList<bool> &given)
{
    run(insertStatement(values, given));
}

void WriteBack::updateRow(const QVariantList &originals, const QVariantList &values,
                          const QList<bool> &changed)
{
    run(updateStatement(originals, values, changed));
}

void WriteBack::deleteRow(const QVariantList &originals)
{
    run(deleteStatement(originals));
}

void WriteBack::run(const QString &statement)
{
    // One round trip: the statement, its count kept before anything else can reset it,
    // the decision, and the count sent back as a row, which arrives even when the
    // session has SET NOCOUNT ON.
    const QString batch = QStringLiteral("declare @probe_rows int\n"
                                         "begin transaction\n"
                                         "%1\n"
                                         "set @probe_rows = @@rowcount\n"
                                         "if @probe_rows = 1 commit transaction "
                                         "else rollback transaction\n"
                                         "select @probe_rows")
                              .arg(statement);
    qint64 count = -1;
    try {
        std::unique_ptr<ResultStream> results = conn_->execute(batch);
        while (results->nextResult()) {
            if (results->columns().isEmpty()) {
                continue;
            }
            while (results->nextRow()) {
                count = results->value(0).toLongLong();
            }
        }
    } catch (const DbError &) {
        // A failed statement may end the batch before its rollback: whatever the
        // transaction holds must not stay behind, locked and uncommitted.
        try {
            std::unique_ptr<ResultStream> results =
                conn_->execute(QStringLiteral("if @@trancount > 0 rollback transaction"));
            while (results->nextResult()) {
            }
        } catch (const DbError &) {
            // The statement's own error is the one the user must see.
        }
        throw;
    }
    if (count != 1) {
        throw DbError(countMessage(count < 0 ? 0 : count));
    }
}

} // namespace db
